#pragma once
// Removing the virtual cameras that earlier runs left on the server.

#include "quarvel/api/server_api.h"

namespace quarvel {

void _remove_cameras(ServerApi& api);

}  // namespace quarvel
