#pragma once
// Failures that are no program errors; the top-level handler renders them by category.

#include <stdexcept>
#include <string>

namespace quarvel {

// A malformed value: text that is no number, unparsable JSON, undecodable text.
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A key missing from a parsed reply or a map.
class KeyError : public std::runtime_error {
public:
    explicit KeyError(const std::string& key)
        : std::runtime_error("Missing key: " + key), key_(key) {}
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

// A final HTTP reply status outside 200-299.
class HttpError : public std::runtime_error {
public:
    HttpError(int code, std::string reason, std::string url)
        : std::runtime_error(std::to_string(code) + " " + reason + " for url: " + url),
          code_(code),
          reason_(std::move(reason)),
          url_(std::move(url)) {}
    int code() const { return code_; }
    const std::string& reason() const { return reason_; }
    const std::string& url() const { return url_; }

private:
    int code_;
    std::string reason_;
    std::string url_;
};

// A failed internal invariant.
class AssertionError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// A system call that failed, with errno's text (or the host's own description of its code).
class SystemError : public std::runtime_error {
public:
    SystemError(const std::string& what, int error_number);
    SystemError(const std::string& what, int error_number, const std::string& description);
    int error_number() const { return error_number_; }

private:
    int error_number_;
};

}  // namespace quarvel

#define QUARVEL_ASSERT(condition)                                                        \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            throw ::quarvel::AssertionError(std::string(__FILE__) + ":" +                \
                                            std::to_string(__LINE__) + ": " #condition); \
        }                                                                                \
    } while (false)
