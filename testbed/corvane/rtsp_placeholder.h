// RTSP requests on the API port: the streams are not served yet, so every RTSP request gets "501
// Not Implemented" with its CSeq echoed, which an RTSP client reports cleanly.
#pragma once

#include "http_request_parser.h"
#include "http_response.h"

namespace standin {

HttpResponse rtsp_not_implemented(const HttpRequest& request);

}  // namespace standin
