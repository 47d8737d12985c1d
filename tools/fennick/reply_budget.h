// How many bytes of discovery answers each source address may still be sent: a token bucket per
// address, so that a forged Probe (UDP has no handshake: anyone can claim any source) cannot turn
// the cameras into a flood aimed at somebody else. A budget fills at `bytes_per_second` up to
// `burst_bytes`; whatever the rate of Probes, an address gets no more than that.
//
// Memory is fixed whatever the number of sources: addresses share a small table of budgets by a
// keyed hash. Two addresses on one slot share its budget, which keeps the bound per address
// strict (a flood from forged sources can only use up budgets, never make new ones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fennick {

struct ReplyLimits {
    std::int64_t bytes_per_second = 0;
    std::int64_t burst_bytes = 0;
};

struct SourceBudget {
    // Bytes that may still be sent, in byte-nanoseconds per second (bytes * 10^9), so that refills
    // of a few nanoseconds at a time add up exactly.
    std::int64_t credit = 0;
    std::int64_t refilled_ns = 0;
    bool used = false;
    // The camera the next answer starts with: a budget that ran out mid-answer goes on from
    // there with the next Probe, so that every camera is found in turn.
    int next_camera = 1;
};

class ReplyBudgets {
public:
    static constexpr std::size_t SLOTS = 1024;

    ReplyBudgets(ReplyLimits limits, std::uint64_t hash_key);

    // The budget of `address` (an IPv4 address as it comes, any byte order), filled up to
    // `now_ns` of the monotonic clock.
    SourceBudget& of(std::uint32_t address, std::int64_t now_ns);
    // Takes `bytes` from the budget when it holds that many.
    bool take(SourceBudget& budget, std::size_t bytes) const;

private:
    ReplyLimits _limits;
    std::uint64_t _hash_key;
    std::vector<SourceBudget> _slots;
};

}  // namespace fennick
