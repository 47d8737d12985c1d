#include "fennick/reply_budget.h"

#include <algorithm>

namespace fennick {

namespace {
constexpr std::int64_t NS_PER_S = 1'000'000'000;
}

ReplyBudgets::ReplyBudgets(ReplyLimits limits, std::uint64_t hash_key)
    : _limits(limits), _hash_key(hash_key), _slots(SLOTS) {}

SourceBudget& ReplyBudgets::of(std::uint32_t address, std::int64_t now_ns) {
    // A multiplicative hash of the keyed address: its top bits pick the slot.
    const std::uint64_t mixed = (address ^ _hash_key) * 0x9E3779B97F4A7C15ULL;
    SourceBudget& budget = _slots[static_cast<std::size_t>(mixed >> 54) % SLOTS];
    const std::int64_t full = _limits.burst_bytes * NS_PER_S;
    if (!budget.used) {
        budget.used = true;
        budget.credit = full;
    } else if (_limits.bytes_per_second > 0) {
        // Clamped first, so that the product cannot overflow after a long quiet time.
        const std::int64_t to_fill = full / _limits.bytes_per_second + 1;
        const std::int64_t elapsed =
            std::clamp<std::int64_t>(now_ns - budget.refilled_ns, 0, to_fill);
        budget.credit = std::min(full, budget.credit + elapsed * _limits.bytes_per_second);
    }
    budget.refilled_ns = now_ns;
    return budget;
}

bool ReplyBudgets::take(SourceBudget& budget, std::size_t bytes) const {
    const auto cost = static_cast<std::int64_t>(bytes) * NS_PER_S;
    if (budget.credit < cost) {
        return false;
    }
    budget.credit -= cost;
    return true;
}

}  // namespace fennick
