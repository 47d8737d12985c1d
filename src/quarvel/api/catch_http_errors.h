#pragma once
// Turns an HTTP error status of a server operation into the program's ServerApiError.

#include <utility>

#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"

namespace quarvel {

// The ServerApiError for an HTTP error status; `error` is kept as its cause except for the
// statuses without a message of their own.
ServerApiError server_api_error_for(const HttpError& error, std::exception_ptr error_ptr);

// Runs the operation; an HttpError leaving it becomes ServerApiError, every other failure
// (a ServerApiError of an inner wrapped operation among them) passes unchanged.
template <typename Operation>
decltype(auto) catch_http_errors(Operation&& operation) {
    try {
        return std::forward<Operation>(operation)();
    } catch (const HttpError& error) {
        throw server_api_error_for(error, std::current_exception());
    }
}

}  // namespace quarvel
