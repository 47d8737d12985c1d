#pragma once
// Routes of the server's API that most tests need, scripted on the local HTTPS server.

#include <string>

#include "quarvel/api/server_api.h"
#include "support/lib/https_test_server.h"

namespace quarvel::testkit {

// "api/moduleInformation" answering with the given version text.
void script_server_version(HttpsTestServer& server, const std::string& version);

// The login of the versioned API ("rest/v2" unless `prefix` says otherwise) answering with
// the given token.
void script_login(HttpsTestServer& server, const std::string& token,
                  const std::string& prefix = "rest/v2");

// A 5.1 server that gives the token "tok", and `api` logged in to it as admin.
void sign_in(HttpsTestServer& server, ServerApi& api);

}  // namespace quarvel::testkit
