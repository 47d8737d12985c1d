#include "support/lib/fake_server_routes.h"

namespace quarvel::testing {

void script_server_version(HttpsTestServer& server, const std::string& version) {
    server.on("GET", "/api/moduleInformation",
              ScriptedReply::json({{"error", "0"}, {"reply", {{"version", version}}}}));
}

void script_login(HttpsTestServer& server, const std::string& token, const std::string& prefix) {
    server.on("POST", "/" + prefix + "/login/sessions",
              ScriptedReply::json({{"token", token}, {"username", "admin"}}));
}

}  // namespace quarvel::testing
