/*
 * Calls time_based_uuid a thousand times in a row and requires the version 1 layout without a
 * repeat, so even calls close together in time must give different values.
 */
#include "quarvel/box/time_uuid.h"

#include <gtest/gtest.h>

#include <set>

#include "quarvel/core/regex.h"

namespace quarvel {
namespace {

TEST(TimeBasedUuid, IsAVersionOneUuidInLowerCaseNewAtEveryCall) {
    Regex shape("\\A[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\z");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string uuid = time_based_uuid();
        ASSERT_TRUE(shape.search(uuid)) << uuid;
        ASSERT_TRUE(seen.insert(uuid).second) << uuid << " came twice";
    }
}

}  // namespace
}  // namespace quarvel
