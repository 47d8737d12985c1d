/*
 * Checks that _writable_free_bytes adds up freeSpace over the storages whose isUsedForWriting is
 * true. It takes a JSON number or decimal text, holds the sum within the long long range and
 * throws ValueError for text that is no number.
 */
#include "quarvel/loadtest/storage_free_space.h"

#include <gtest/gtest.h>

#include <limits>

#include "quarvel/core/platform_errors.h"

namespace quarvel {
namespace {

TEST(StorageFreeSpace, SumsTheStoragesUsedForWriting) {
    constexpr long long MAX = std::numeric_limits<long long>::max();
    constexpr long long MIN = std::numeric_limits<long long>::min();
    auto storage = [](const nlohmann::json& free_space, bool writing) {
        return nlohmann::json{
            {"serverId", "{s}"}, {"freeSpace", free_space}, {"isUsedForWriting", writing}};
    };
    // "1000" as text plus 500 as a number makes 1500; the 7000 is left out because its storage is
    // not used for writing.
    EXPECT_EQ(_writable_free_bytes(nlohmann::json::array(
                  {storage("1000", true), storage(500, true), storage("7000", false)})),
              1500);
    // The server's numbers: a sum beyond the range stays at its end.
    EXPECT_EQ(_writable_free_bytes(nlohmann::json::array(
                  {storage(std::to_string(MAX), true), storage(std::to_string(MAX), true)})),
              MAX);
    EXPECT_EQ(_writable_free_bytes(
                  nlohmann::json::array({storage(std::to_string(MIN), true), storage("-1", true)})),
              MIN);
    EXPECT_THROW(_writable_free_bytes(nlohmann::json::array({storage("x", true)})), ValueError);
}

}  // namespace
}  // namespace quarvel
