/*
 * Fixes the text form of a server version: four dot-separated numbers survive parse and to_string
 * unchanged, while a missing, extra, empty or non-numeric part raises ValueError instead of giving
 * a partial version.
 */
#include "quarvel/api/server_version.h"

#include <gtest/gtest.h>

#include "quarvel/core/platform_errors.h"

namespace quarvel {
namespace {

TEST(ServerVersion, ParsesFourNumbersAndPrintsThem) {
    ServerVersion version = ServerVersion::parse("5.1.0.123");
    EXPECT_EQ(version, (ServerVersion{5, 1, 0, 123}));
    EXPECT_EQ(version.to_string(), "5.1.0.123");
    EXPECT_EQ(ServerVersion::parse("6.0.10.40000").to_string(), "6.0.10.40000");
}

TEST(ServerVersion, RefusesOtherShapes) {
    for (const char* text : {"5.1.0", "5.1.0.1.2", "", "5.x.0.1", "5..0.1", "5.1.0.1-beta"}) {
        EXPECT_THROW(ServerVersion::parse(text), ValueError) << text;
    }
}

}  // namespace
}  // namespace quarvel
