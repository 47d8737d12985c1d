/*
 * Scripts the version and login routes on the test server and signs a ServerApi in with them.
 */
#include "support/lib/fake_server_routes.h"

namespace quarvel::testkit {

void script_server_version(HttpsTestServer& server, const std::string& version) {
    server.on("GET", "/api/moduleInformation",
              ScriptedReply::json({{"error", "0"}, {"reply", {{"version", version}}}}));
}

void script_login(HttpsTestServer& server, const std::string& token, const std::string& prefix) {
    server.on("POST", "/" + prefix + "/login/sessions",
              ScriptedReply::json({{"token", token}, {"username", "admin"}}));
}

void sign_in(HttpsTestServer& server, ServerApi& api) {
    // Both routes must stand before start_session runs, since a request without a route gets the
    // server's fallback.
    script_server_version(server, "5.1.0.1");
    script_login(server, "tok");
    api.start_session("admin", "pw");
}

}  // namespace quarvel::testkit
