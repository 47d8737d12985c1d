// The HTTPS peer of the Windows tests of the HTTP client. Those run under Wine and cannot
// host the local HTTPS test server (no OpenSSL for mingw-w64), so this Linux program hosts it
// and runs the test command beside it, with the ports in the environment:
//   https_peer COMMAND [ARG...]      ends with COMMAND's exit status
//   QUARVEL_HTTPS_PEER_PORT          the routes below
//   QUARVEL_HTTPS_PEER_SILENT_PORT   accepts connections, never answers the TLS handshake
//   QUARVEL_HTTPS_PEER_CLOSED_PORT   nothing listens there
//   QUARVEL_HTTPS_PEER_ELSEWHERE_PORT   HTTP in the clear on 127.0.0.2, where /to-plain redirects
//   QUARVEL_HTTPS_PEER_OTHER_PORT    HTTPS on 127.0.0.1, where /to-other-port redirects

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/lib/https_test_server.h"

using quarvel::testkit::HttpsTestServer;
using quarvel::testkit::RecordedRequest;
using quarvel::testkit::ScriptedReply;

namespace {

// What the server saw of a request, for the test to check.
ScriptedReply echo(const RecordedRequest& request) {
    return ScriptedReply::json({{"method", request.method},
                                {"target", request.target},
                                {"authorization", request.header("Authorization").value_or("")},
                                {"content_type", request.header("Content-Type").value_or("")},
                                {"expect", request.header("Expect").value_or("")},
                                {"body", request.body}},
                               201, "Created");
}

// The places that a request must never be redirected to, and what reached them.
struct Elsewhere {
    HttpsTestServer plain{{"127.0.0.2", false}};
    HttpsTestServer other_port;

    ScriptedReply seen(const RecordedRequest&) const {
        return ScriptedReply::json(
            {{"requests", plain.requests().size() + other_port.requests().size()}});
    }
};

void add_routes(HttpsTestServer& server, const Elsewhere& elsewhere) {
    server.on("GET", "/api/ping", ScriptedReply::json({{"error", "0"}}));
    server.on("POST", "/echo", echo);
    server.on("GET", "/old", ScriptedReply::redirect("/older", 301, "Moved Permanently"));
    server.on("GET", "/older", ScriptedReply::redirect(server.url("/new?x=1")));
    server.on("GET", "/new", echo);
    server.on("GET", "/gone", ScriptedReply::redirect("/conflict", 307, "Temporary Redirect"));
    server.on("GET", "/conflict", ScriptedReply::error(409, "Conflict"));
    server.on("GET", "/teapot", ScriptedReply::error(418, "I'm a teapot"));
    server.on("GET", "/bare", ScriptedReply::error(503, ""));
    server.on("GET", "/loop", ScriptedReply::redirect("/loop"));
    server.on("POST", "/to-plain",
              ScriptedReply::redirect(elsewhere.plain.url("/collect"), 307, "Temporary Redirect"));
    server.on(
        "POST", "/to-other-port",
        ScriptedReply::redirect(elsewhere.other_port.url("/collect"), 308, "Permanent Redirect"));
    server.on("GET", "/elsewhere-seen",
              [&elsewhere](const RecordedRequest& request) { return elsewhere.seen(request); });
    server.on("POST", "/keep", ScriptedReply::redirect("/echo", 307, "Temporary Redirect"));
    server.on("POST", "/see-other", ScriptedReply::redirect("new?x=2", 303, "See Other"));
    server.on("GET", "/stall", ScriptedReply::stall());
    server.on("GET", "/close", ScriptedReply::close());
    // One byte beyond the 1 MiB cap that the test gives.
    server.on("GET", "/huge", ScriptedReply::text(std::string(1024 * 1024 + 1, 'x')));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: https_peer COMMAND [ARG...]\n");
        return 2;
    }
    HttpsTestServer server;
    Elsewhere elsewhere;
    add_routes(server, elsewhere);
    HttpsTestServer silent;
    silent.stall_handshakes(true);
    int closed_port = 0;
    {
        HttpsTestServer gone;
        closed_port = gone.port();
    }
    setenv("QUARVEL_HTTPS_PEER_PORT", std::to_string(server.port()).c_str(), 1);
    setenv("QUARVEL_HTTPS_PEER_SILENT_PORT", std::to_string(silent.port()).c_str(), 1);
    setenv("QUARVEL_HTTPS_PEER_CLOSED_PORT", std::to_string(closed_port).c_str(), 1);
    setenv("QUARVEL_HTTPS_PEER_ELSEWHERE_PORT", std::to_string(elsewhere.plain.port()).c_str(), 1);
    setenv("QUARVEL_HTTPS_PEER_OTHER_PORT", std::to_string(elsewhere.other_port.port()).c_str(), 1);

    pid_t child = fork();
    if (child < 0) {
        std::perror("https_peer: fork");
        return 2;
    }
    if (child == 0) {
        // The command does not outlive the servers it talks to.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execvp(argv[1], argv + 1);
        std::perror("https_peer: exec");
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("https_peer: waitpid");
            return 2;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
