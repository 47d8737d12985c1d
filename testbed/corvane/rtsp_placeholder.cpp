/*
 * Builds a 501 response without a content type, copying CSeq only when the request has one, and
 * logs the method.
 */
#include "rtsp_placeholder.h"

#include "log.h"

namespace standin {

HttpResponse rtsp_not_implemented(const HttpRequest& request) {
    HttpResponse response;
    response.status = 501;
    response.content_type.clear();
    if (const std::string* cseq = request.header("CSeq")) {
        response.headers.emplace_back("CSeq", *cseq);
    }
    log_line(request.method + " (RTSP) 501");
    return response;
}

}  // namespace standin
