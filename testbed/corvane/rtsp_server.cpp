/*
 * Gives each link its own numbered connection, held by shared_ptr as enable_shared_from_this
 * requires, and awaits its run.
 */
#include "rtsp_server.h"

#include "rtsp_connection.h"

namespace standin {

asio::awaitable<void> RtspServer::serve(RtspLink link) {
    ++_connections;
    auto connection = std::make_shared<RtspConnection>(std::move(link), _services, _timings,
                                                       _queue_limits, _next_id++);
    co_await connection->run();
    --_connections;
}

}  // namespace standin
