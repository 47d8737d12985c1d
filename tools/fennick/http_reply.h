// The replies of the cameras' HTTP port: the stream's head and the short error replies.
#pragma once

#include <string>

namespace fennick {

std::string stream_reply_head();

// "HTTP/1.1 404 Not Found" and so on, with a one-line text body; the connection closes after it.
std::string error_reply(int status);

}  // namespace fennick
