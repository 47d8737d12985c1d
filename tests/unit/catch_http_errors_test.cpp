/*
 * Checks how a wrapper around API calls turns an HttpError into a ServerApiError and leaves other
 * outcomes alone. The status code picks the message and decides whether the HttpError is kept as
 * the cause, which a later error report can use for a more precise text.
 */
#include "quarvel/api/catch_http_errors.h"

#include <gtest/gtest.h>

#include "quarvel/core/error_report.h"
#include "quarvel/core/interruption.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

TEST(CatchHttpErrors, MapsStatusesToServerApiErrors) {
    const std::string permissions =
        "Server failed to execute API request: insufficient VMS user permissions (HTTP code ";
    const std::string internal =
        "Server failed to execute API request: Server internal error (HTTP code ";
    struct Case {
        int code;
        std::string reason;
        std::string message;
        bool keeps_cause;
    };
    // The 4xx codes are not treated as one group: 406 counts as an internal error while 405 and
    // 409 keep the plain HTTP text. 599 and 600 mark the upper edge of the server errors.
    const Case cases[] = {
        {401, "Unauthorized", permissions + "401).", true},
        {403, "Forbidden", permissions + "403).", true},
        {400, "Bad Request", internal + "400).", true},
        {404, "Not Found", internal + "404).", true},
        {406, "Not Acceptable", internal + "406).", true},
        {500, "Internal Server Error", internal + "500).", true},
        {503, "Service Unavailable", internal + "503).", true},
        {599, "", internal + "599).", true},
        {409, "Conflict", "HTTP Error 409: Conflict", false},
        {405, "Method Not Allowed", "HTTP Error 405: Method Not Allowed", false},
        {600, "Odd", "HTTP Error 600: Odd", false},
        {302, "Found", "HTTP Error 302: Found", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto error = testkit::thrown<ServerApiError>([&] {
            catch_http_errors([&] { throw HttpError(c.code, c.reason, "https://box/x"); });
        });
        EXPECT_EQ(error->message(), c.message);
        // This must stop the test on a mismatch, because the next check indexes the first cause.
        ASSERT_EQ(error->original_exception().size(), c.keeps_cause ? 1u : 0u) << c.code;
        if (c.keeps_cause) {
            EXPECT_EQ(error_type_name(error->original_exception()[0]), "HttpError");
        }
    }
}

TEST(CatchHttpErrors, ReturnsResultsAndLetsOtherFailuresPass) {
    EXPECT_EQ(catch_http_errors([] { return 42; }), 42);
    // The return type is spelled out because a lambda that only throws would otherwise return
    // void.
    EXPECT_THROW(catch_http_errors([]() -> int { throw ValueError("bad"); }), ValueError);
    EXPECT_THROW(catch_http_errors([]() -> int { throw Interrupted{2}; }), Interrupted);
    // Nested wrappers: the inner one converts, the outer one lets the result through.
    auto error = testkit::thrown<ServerApiError>([] {
        catch_http_errors([] {
            catch_http_errors([] { throw HttpError(401, "Unauthorized", "https://box/login"); });
        });
    });
    // One cause of type HttpError shows that the outer wrapper did not wrap the ServerApiError
    // again; the credentials hint is derived from that 401.
    ASSERT_EQ(error->original_exception().size(), 1u);
    EXPECT_EQ(_format_exception(error->original_exception()[0]),
              "Server refuses passed credentials: check .conf options vmsUser and "
              "vmsPassword.");
}

}  // namespace
}  // namespace quarvel
