// What a connection needs from the server that owns it.
#pragma once

#include "fennick/frame_log.h"
#include "fennick/http_request.h"

namespace fennick {

class Connection;

class ConnectionHost {
public:
    virtual ~ConnectionHost() = default;
    // The connection asked for a stream: it will be offered that kind's frames. Returns how many
    // frames (about 2 s) it may keep queued.
    virtual std::size_t subscribe(Connection& connection, StreamKind kind) = 0;
    // The connection is done: it goes after the current batch of events.
    virtual void retire(Connection& connection) = 0;
    virtual FrameLog& frame_log() = 0;
    virtual int camera_count() const = 0;
    virtual bool has_secondary() const = 0;
};

}  // namespace fennick
