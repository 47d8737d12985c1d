/*
 * Values live in a vector of entries, and a separate slot table holds each key's full hash with
 * its entry number. A lookup starts at the slot picked by the low bits of the hash and walks on
 * until it meets the key or an empty slot. Insertion first grows the table if needed, then appends
 * the entry, then places its slot. Nothing is removed, so entry numbers stay right and no probe
 * chain gets a hole.
 */
#pragma once
// A map from short texts (stream ids) to values, for lookups on every frame: one flat table
// of hashes probed linearly, the entries in insertion order beside it. Looking up never
// allocates and touches about two cache lines.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel {

template <class Value>
class FlatStringMap {
public:
    using Entry = std::pair<std::string, Value>;

    // Nothing for an absent key. Pointers stay valid until the next insertion.
    Value* find(std::string_view key) {
        // Before the first insertion there are no slots, and mask() would wrap around to a huge
        // value.
        if (entries_.empty()) {
            return nullptr;
        }
        const std::uint64_t hash = hash_of(key);
        // Ends because at least half of the slots are empty.
        for (size_t at = hash & mask();; at = (at + 1) & mask()) {
            const Slot& slot = slots_[at];
            if (slot.entry == 0) {
                return nullptr;
            }
            // Comparing the full hash first spares most visits to the entry and its text.
            if (slot.hash == hash && entries_[slot.entry - 1].first == key) {
                return &entries_[slot.entry - 1].second;
            }
        }
    }
    const Value* find(std::string_view key) const {
        return const_cast<FlatStringMap*>(this)->find(key);
    }

    // The key must be absent.
    Value& insert(std::string_view key, Value value) {
        // Keeps the table at most half full, the new entry included: with 16 slots the eighth
        // entry still fits, the ninth (18 > 16) doubles the table. Growing comes before the
        // append, or grow() would place the new entry and the code below would place it again.
        if (2 * (entries_.size() + 1) > slots_.size()) {
            grow();
        }
        entries_.emplace_back(std::string(key), std::move(value));
        place(hash_of(key), static_cast<std::uint32_t>(entries_.size()));
        return entries_.back().second;
    }

    bool contains(std::string_view key) const { return find(key) != nullptr; }
    size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t entry = 0;  // index + 1; 0 for an empty slot
    };

    static std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
        std::uint64_t h = (a ^ 0x9E3779B97F4A7C15ULL) * 0xBF58476D1CE4E5B9ULL;
        h ^= (b + 0x94D049BB133111EBULL) * 0xD6E8FEB86659FD93ULL;
        h ^= h >> 31;
        h *= 0x9E3779B97F4A7C15ULL;
        return h ^ (h >> 29);
    }

    // Short keys are read with two fixed-size loads that may overlap: of "archive012" (10 bytes),
    // a takes bytes 0-7 and b bytes 2-9, so every byte counts.
    static std::uint64_t hash_of(std::string_view key) {
        const size_t n = key.size();
        const char* p = key.data();
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        if (n >= 8 && n <= 16) {
            std::memcpy(&a, p, 8);
            std::memcpy(&b, p + n - 8, 8);
        } else if (n >= 4 && n < 8) {
            std::uint32_t x, y;
            std::memcpy(&x, p, 4);
            std::memcpy(&y, p + n - 4, 4);
            a = x;
            b = y;
        } else if (n > 0 && n < 4) {
            // Covers one to three bytes without a loop; for two bytes the last one is read twice.
            a = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) << 8 |
                static_cast<unsigned char>(p[n - 1]) << 16;
        } else if (n > 16) {
            a = std::hash<std::string_view>{}(key);
        }
        // The length tells apart keys that load the same bytes, such as "a" and "aa".
        return mix(a ^ n, b);
    }

    // Works as a mask only because the slot count is a power of two: 16, then doubled. Needs a
    // table that is not empty.
    size_t mask() const { return slots_.size() - 1; }

    void place(std::uint64_t hash, std::uint32_t entry) {
        size_t at = hash & mask();
        while (slots_[at].entry != 0) {
            at = (at + 1) & mask();
        }
        slots_[at] = {hash, entry};
    }

    // Slots are rebuilt from the entries, which stay where they are.
    void grow() {
        slots_.assign(slots_.empty() ? 16 : 2 * slots_.size(), Slot{});
        for (size_t i = 0; i < entries_.size(); ++i) {
            place(hash_of(entries_[i].first), static_cast<std::uint32_t>(i + 1));
        }
    }

    std::vector<Slot> slots_;
    std::vector<Entry> entries_;
};

}  // namespace quarvel
