/*
 * Chooses the wording of a ServerApiError by HTTP status: one text for refused permissions, one
 * for statuses treated as server errors, and the reply's own reason phrase for the rest.
 */
#include "quarvel/api/catch_http_errors.h"

#include <string>

namespace quarvel {

ServerApiError server_api_error_for(const HttpError& error, std::exception_ptr error_ptr) {
    int code = error.code();
    std::string code_text = std::to_string(code);
    if (code == 401 || code == 403) {
        return ServerApiError(
            "Server failed to execute API request: insufficient VMS user permissions (HTTP code " +
                code_text + ").",
            error_ptr);
    }
    if (code == 400 || code == 404 || code == 406 || (code >= 500 && code <= 599)) {
        return ServerApiError(
            "Server failed to execute API request: Server internal error (HTTP code " + code_text +
                ").",
            error_ptr);
    }
    // A 409 with the reason Conflict becomes "HTTP Error 409: Conflict"; this constructor call
    // takes no cause.
    return ServerApiError("HTTP Error " + code_text + ": " + error.reason());
}

}  // namespace quarvel
