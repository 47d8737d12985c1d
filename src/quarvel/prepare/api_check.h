#pragma once
// The first contact with the server's API: readiness, version, login.

#include "quarvel/api/server_api.h"
#include "quarvel/config/config_parser.h"

namespace quarvel {

// True once a ping was answered as ready, false when apiReadinessTimeoutSeconds passed
// first. Pings go out one second apart; each ping's own time counts.
bool _wait_for_api(ServerApi& api, const ConfigParser& ini);

// Raises when the API does not answer, the server is older than 5.0 or the login fails;
// leaves `api` logged in.
void _test_api(ServerApi& api, const ConfigParser& ini, const ConfigParser& conf);

}  // namespace quarvel
