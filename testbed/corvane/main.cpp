// corvane: the server stand-in of the simulated box. Started by its init script with the working
// directory in bin/ of its installation; serves the REST API over TLS on the port of
// etc/corvane.conf, discovers cameras, pulls and records their streams and serves them live and
// from the archive over RTSP on the same port, until SIGTERM.
//
//   corvane [--install-dir DIR]   run the server (default: the parent of the binary's directory)
//   corvane --hash-password       read a password on standard input, print its stored form
#include "camera_ingest.h"
#include "ids.h"
#include "log.h"
#include "password_hash.h"
#include "pts_unlooper.h"
#include "readiness.h"
#include "router.h"
#include "rtsp_server.h"
#include "server_context.h"
#include "settings_dir.h"
#include "tls_listener.h"
#include "ws_discovery_prober.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

namespace {

using namespace standin;

int usage(int status) {
    (status == 0 ? std::cout : std::cerr)
        << "usage: corvane [--install-dir DIR]\n"
           "       corvane --hash-password   (password on standard input)\n";
    return status;
}

int hash_password_command() {
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    if (password.empty()) {
        std::cerr << "corvane: empty password\n";
        return 1;
    }
    std::cout << hash_password(password) << "\n";
    return 0;
}

// Hundreds of stream sessions need more descriptors than the usual soft limit of 1024.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Twice a second: the storage check, the cameras' statuses and the archive's flushes.
asio::awaitable<void> recorder(ServerContext& context, CameraIngest& ingest) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        timer.expires_after(std::chrono::milliseconds(500));
        co_await timer.async_wait(asio::use_awaitable);
        try {
            context.advance();
            ingest.update_statuses(std::chrono::steady_clock::now());
            context.archive.set_paused(context.faults.current().recording_paused);
            context.archive.tick(now_ms());
        } catch (const std::exception& e) {
            log_line(std::string("archive: ") + e.what());
        }
    }
}

int run(const std::filesystem::path& install_dir) {
    raise_open_file_limit();
    ServerContext context(load_server_settings(install_dir), std::chrono::steady_clock::now());
    Readiness readiness(context.settings.data_dir() / "corvane.ready");
    readiness.clear();
    const auto ini_dir = own_settings_dir();
    context.ini_settings = read_settings_dir(ini_dir);
    log_line("corvane " + context.settings.version + " of '" + context.settings.customization +
             "' starting: uid " + std::to_string(::getuid()) + ", server id " + context.server_id +
             ", settings dir " + ini_dir.string());
    for (const auto& [key, value] : context.ini_settings) {
        log_line("setting " + key + "=" + value);
    }
    const std::int64_t unloop_period = unloop_period_us(context.ini_settings);
    log_line(unloop_period > 0 ? "unlooping camera timestamps with a period of " +
                                     std::to_string(unloop_period) + " us"
                               : std::string("camera timestamps are recorded as they come"));

    asio::io_context io;
    asio::ssl::context tls =
        make_tls_context(context.settings.cert_file(), context.settings.key_file());
    Router router(context);
    add_all_routes(router, context);
    LiveStreams live;
    RtspAuthorizer authorizer(context.sessions, context.settings.users);
    RtspServer streams({context.cameras, context.archive, live, authorizer});
    TlsListener listener(
        io, tls, [&router](const HttpRequest& request) { return router.handle(request); },
        [&streams](RtspLink link) { return streams.serve(std::move(link)); });
    listener.start(static_cast<unsigned short>(context.settings.port));
    log_line("listening on port " + std::to_string(listener.port()));

    CameraIngest ingest(io, context.cameras, context.archive, unloop_period);
    ingest.publish_to(live);
    context.cameras.on_api_change([&ingest] { ingest.sync(); });
    ingest.sync();
    WsDiscoveryProber prober(
        io, [&ingest](const std::vector<CameraEndpoint>& found) { ingest.discovered(found); });
    try {
        prober.start();
    } catch (const std::system_error& e) {
        log_line(std::string("discovery off: ") + e.what());  // cameras saved by url still work
    }

    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const std::error_code& error, int signal) {
        if (error) {
            return;
        }
        log_line(std::string("stopping on ") + strsignal(signal));
        listener.stop();
        prober.stop();
        ingest.stop();
        io.stop();
    });
    asio::co_spawn(io, recorder(context, ingest), asio::detached);
    readiness.mark_ready();
    io.run();
    context.cameras.on_api_change({});
    log_line("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::path install_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--hash-password" && argc == 2) {
            return hash_password_command();
        }
        if (arg == "--install-dir" && i + 1 < argc) {
            install_dir = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            return usage(0);
        } else {
            return usage(2);
        }
    }
    try {
        if (install_dir.empty()) {
            install_dir = install_dir_of_executable();
        }
        return run(install_dir);
    } catch (const std::exception& e) {
        log_line(std::string("corvane cannot run: ") + e.what());
        return 1;
    }
}
