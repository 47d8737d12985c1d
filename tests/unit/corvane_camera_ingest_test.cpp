// The stand-in's ingest against a camera served on loopback (a tiny HTTP server playing a real
// MPEG-TS file): the streams it asks for, the frames it records, the camera's status while frames
// arrive and after they stop, retries, and a removed camera that is no longer pulled.
#include "archive_writer.h"
#include "camera_ingest.h"
#include "camera_registry.h"
#include "event_log.h"
#include "ids.h"
#include "log.h"
#include "storage_model.h"
#include "support/lib/corvane_schedule.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// Used as the request path, the camera's physical id and the name of its archive directory, so the
// three have to stay the same.
constexpr const char* MAC = "92-61-00-00-00-01";

// Serves GET /MAC with the sample file (then closes), answers 404 to anything else, and closes
// at once while `gone`. On a random loopback address, port 4985, so that tests of other trees on
// this machine do not collide.
class LoopbackCamera {
public:
    // bind() reports an address in use through the error code, and the acceptor is closed so that
    // the next attempt can open it again. If all 20 attempts fail, listen() throws on the closed
    // acceptor. The thread starts last, when the acceptor listens and the members that serve()
    // uses are constructed.
    LoopbackCamera() : _acceptor(_io) {
        std::random_device random;
        for (int attempt = 0; attempt < 20; ++attempt) {
            _address = "127." + std::to_string(random() % 250 + 2) + "." +
                       std::to_string(random() % 256) + "." + std::to_string(random() % 250 + 2);
            std::error_code error;
            const tcp::endpoint endpoint(asio::ip::make_address(_address), 4985);
            _acceptor.open(tcp::v4());
            _acceptor.bind(endpoint, error);
            if (!error) {
                break;
            }
            _acceptor.close();
        }
        _acceptor.listen();
        _thread = std::thread([this] { serve(); });
    }

    // The server thread blocks in accept(), which the flag alone does not end. The flag is set
    // first and then a connection wakes the thread, so that it sees the flag and leaves the loop;
    // without that connection, join() could wait forever.
    ~LoopbackCamera() {
        _stopping = true;
        std::error_code ignored;
        tcp::socket wake(_io);
        wake.connect(_acceptor.local_endpoint(), ignored);
        _thread.join();
    }

    const std::string& address() const { return _address; }
    // Atomic because the test thread and the server thread both use them.
    std::atomic<bool> gone{false};
    std::atomic<int> primary_connections{0};

    // Returns a copy made under the lock, since the server thread may add a request while the test
    // looks through the list.
    std::vector<std::string> requests() {
        std::lock_guard lock(_mutex);
        return _requests;
    }

private:
    void serve() {
        const std::string ts = quarvel::testkit::read_file(
            std::string(QUARVEL_SOURCE_DIR) + "/tests/support/media/testsrc_64x48_25f_gop10.ts");
        while (!_stopping) {
            // The socket lives for one turn of the loop, so every way out of the turn closes the
            // connection. The reply has no Content-Length, and this close is what marks its end.
            tcp::socket socket(_io);
            std::error_code error;
            _acceptor.accept(socket, error);
            // Checked only after an accept: a play already under way is still sent to its end when
            // `gone` is set, and a connection refused this way leaves no entry in the request
            // list.
            if (error || _stopping || gone) {
                continue;
            }
            asio::streambuf head;
            asio::read_until(socket, head, "\r\n\r\n", error);
            if (error) {
                continue;
            }
            std::string line;
            std::istream(&head) >> std::ws;
            std::getline(std::istream(&head), line);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            {
                std::lock_guard lock(_mutex);
                _requests.push_back(line);
            }
            // The whole line is compared, so the request with ?stream=1 gets a 404 and is not
            // counted as a primary connection.
            if (line == std::string("GET /") + MAC + " HTTP/1.1") {
                // Counted before the reply is written, so a count of 2 means that the second play
                // has begun, not that it has arrived.
                ++primary_connections;
                const std::string reply =
                    "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n" + ts;
                asio::write(socket, asio::buffer(reply), error);
            } else {
                asio::write(socket, asio::buffer(std::string("HTTP/1.1 404 Not Found\r\n\r\n")),
                            error);
            }
        }
    }

    asio::io_context _io;
    tcp::acceptor _acceptor;
    std::string _address;
    std::atomic<bool> _stopping{false};
    std::thread _thread;
    std::mutex _mutex;
    std::vector<std::string> _requests;
};

class CorvaneCameraIngest : public ::testing::Test {
protected:
    CorvaneCameraIngest() { storages.advance(std::chrono::steady_clock::now(), false); }

    // Static because it runs as a member initializer, before the rest of the fixture exists. That
    // also turns the log off before the storage model and the ingest are built.
    static standin::ServerSettings settings_in(const fs::path& dir) {
        standin::set_log_enabled(false);
        standin::ServerSettings settings;
        settings.storages = {{(dir / "storage").string(), true}};
        settings.storage_check_seconds = 0;
        settings.reserved_space_bytes = 0;
        return settings;
    }

    // Runs the event loop until `done` or 10 s.
    template <typename Done>
    bool run_until(Done done) {
        // Handlers on `io` run on the test's own thread, in slices of 20 ms. The statuses are
        // updated after each slice, because a camera's status changes in update_statuses() and a
        // `done` that waits for one would otherwise never hold.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            io.run_for(20ms);
            ingest.update_statuses(std::chrono::steady_clock::now());
        }
        return true;
    }

    std::string status() const { return cameras.cameras().at(0).status; }

    quarvel::testkit::ScratchDir scratch;
    standin::ServerSettings settings = settings_in(scratch.path());
    standin::StorageModel storages{settings, scratch.path() / "storages.json",
                                   "{5e7e0000-0000-4000-8000-000000000002}",
                                   std::chrono::steady_clock::now()};
    standin::CameraRegistry cameras{scratch.path() / "cameras.json",
                                    "{5e7e0000-0000-4000-8000-000000000002}"};
    standin::EventLog events;
    standin::ArchiveWriter archive{cameras, storages, events};
    asio::io_context io;
    // Built from the members above it, so it must stay below them. The 30 ms is the retry period
    // that the 100 ms wait at the end of the test counts on; a longer one needs a longer wait
    // there.
    standin::CameraIngest ingest{
        io, cameras, archive, 0,
        standin::IngestTimings{100ms, {1000ms, 1000ms, 1000ms, 30ms, 10'000ms}}};
    LoopbackCamera camera;
};

TEST_F(CorvaneCameraIngest, PullsRecordsAndFollowsTheCamerasLife) {
    const std::string id = cameras
                               .save(json{{"physicalId", MAC},
                                          {"mac", MAC},
                                          {"status", "Online"},
                                          {"url", "tcp://" + camera.address() + ":4985/" + MAC}})
                               .id;
    cameras.save_user_attributes(quarvel::testkit::always_recording(id));
    ingest.sync();
    // Saved "Online", but nothing arrived yet.
    ingest.update_statuses(std::chrono::steady_clock::now());
    EXPECT_EQ(status(), "Offline");

    ASSERT_TRUE(run_until([&] { return status() == "Online"; }));
    // The camera closes after each play of its file: the puller comes back for more.
    ASSERT_TRUE(run_until([&] { return camera.primary_connections >= 2; }));
    const auto requests = camera.requests();
    // This stream only ever gets a 404, yet the camera went Online above: the primary stream alone
    // is enough for that.
    EXPECT_NE(std::find(requests.begin(), requests.end(),
                        std::string("GET /") + MAC + "?stream=1 HTTP/1.1"),
              requests.end());

    camera.gone = true;
    ASSERT_TRUE(run_until([&] { return status() == "Offline"; }));
    archive.tick(standin::now_ms());
    const fs::path dir =
        scratch.path() / "storage" / "5e7e0000-0000-4000-8000-000000000002" / "hi_quality" / MAC;
    std::vector<fs::path> indexes;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".index") {
            indexes.push_back(entry.path());
        }
    }
    // The waits above are limited to 10 s each, so the recording stays under the minute after
    // which a new chunk starts.
    ASSERT_EQ(indexes.size(), 1u);
    std::ifstream index(indexes[0]);
    std::vector<std::string> lines;
    for (std::string line; std::getline(index, line);) {
        lines.push_back(line);
    }
    // Every frame of at least two plays of the file, the first a key frame.
    ASSERT_GE(lines.size(), 50u);
    EXPECT_TRUE(lines[0].ends_with(" K"));
    EXPECT_TRUE(lines[25].ends_with(" K"));
    EXPECT_TRUE(events.since(0).empty());

    // A removed camera is no longer pulled.
    camera.gone = false;
    // The camera answers again before it is removed; if it were still gone, the connection count
    // could not rise and the last check would prove nothing. The removal reaches the ingest
    // through sync().
    cameras.remove(id);
    ingest.sync();
    EXPECT_EQ(ingest.pulled_count(), 0u);
    const int connections = camera.primary_connections;
    io.run_for(100ms);  // more than three retry periods
    EXPECT_EQ(camera.primary_connections, connections);
}

}  // namespace
