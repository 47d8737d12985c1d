/*
 * Collects decoded Telnet data in pending_ and lets callers wait for a marker or a pattern in it.
 * Bytes go from the socket through protocol_, which appends data to pending_ and produces replies
 * that are sent back at once. Both waits search pending_ before they receive more, and what
 * follows a match stays for the next call. When a wait fails, read_until empties the buffer, while
 * expect itself leaves it alone.
 */
#include "quarvel/box/telnet_client.h"

namespace quarvel {
namespace {

constexpr size_t RECEIVE_CHUNK = 16384;

}  // namespace

TelnetClient::TelnetClient(const std::string& host, int port, double timeout_s)
    : socket_(host, port, deadline_after(timeout_s)) {}

// A chunk may hold nothing but option negotiation, so the loop goes on until pending_ has really
// grown.
bool TelnetClient::receive_more(Deadline deadline) {
    for (;;) {
        char buffer[RECEIVE_CHUNK];
        std::optional<size_t> n = socket_.receive(buffer, sizeof buffer, deadline);
        if (!n) {
            return false;
        }
        std::string replies;
        size_t before = pending_.size();
        protocol_.receive(std::string_view(buffer, *n), pending_, replies);
        if (!replies.empty()) {
            send_raw(replies, deadline);
        }
        if (pending_.size() > MAX_TELNET_PENDING_BYTES) {
            pending_.clear();
            throw TelnetDataTooLarge();
        }
        if (pending_.size() > before) {
            return true;
        }
    }
}

TelnetClient::ReadOutcome TelnetClient::read_until(std::string_view marker, Deadline deadline) {
    size_t searched = 0;
    for (;;) {
        // Goes back marker.size() - 1 bytes, so a marker split between two chunks is found: with
        // 100 bytes searched and a marker of 5, the search resumes at 96.
        size_t from = searched >= marker.size() ? searched - marker.size() + 1 : 0;
        size_t at = pending_.find(marker, from);
        if (at != std::string::npos) {
            pending_.erase(0, at + marker.size());
            return ReadOutcome::Found;
        }
        searched = pending_.size();
        try {
            if (!receive_more(deadline)) {
                pending_.clear();
                return ReadOutcome::Timeout;
            }
        } catch (const TelnetConnectionClosed&) {
            pending_.clear();
            return ReadOutcome::Closed;
        }
    }
}

std::string TelnetClient::expect(const Regex& pattern, Deadline deadline) {
    for (;;) {
        // Searches the whole buffer each time, since new bytes can complete a match that starts in
        // old ones.
        if (auto match = pattern.search(pending_)) {
            std::string consumed = pending_.substr(0, match->whole.end);
            pending_.erase(0, match->whole.end);
            return consumed;
        }
        if (!receive_more(deadline)) {
            throw TelnetTimeout();
        }
    }
}

void TelnetClient::write(std::string_view data, Deadline deadline) {
    send_raw(TelnetProtocol::escape(data), deadline);
}

// Sends bytes as they are. Protocol replies must take this way, because escaping would double
// their IAC and turn the command into data.
void TelnetClient::send_raw(std::string_view bytes, Deadline deadline) {
    socket_.send(bytes, deadline);
}

std::string TelnetClient::peer_address() const {
    return socket_.peer_address();
}

std::string TelnetClient::local_address() const {
    return socket_.local_address();
}

}  // namespace quarvel
