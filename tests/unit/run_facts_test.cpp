// The settings, box and server facts as the run's results keep them.

#include "quarvel/run/run_facts.h"

#include <gtest/gtest.h>

#include "quarvel/config/option_catalogue.h"
#include "support/test_support.h"

namespace quarvel {
namespace {

using quarvel::testkit::ScratchDir;

TEST(RunFacts, SettingsAreTypedWithPasswordsMaskedAsInTheReport) {
    ScratchDir dir;
    auto conf_path = dir.write("quarvel.conf",
                               "boxHostnameOrIp=box\nvmsUser=admin\nvmsPassword=s3cret\n"
                               "boxPassword=''\n");
    auto ini_path = dir.write("quarvel.ini", "virtualCameraCount=1, 4\ncpuUsageThreshold=0.75\n");
    ConfigParser conf(conf_path.string(), conf_definition());
    ConfigParser ini(ini_path.string(), ini_definition(), true);
    // The expected values below come from two places: what the two files say, and the defaults of
    // options that neither file names.
    auto facts = _settings_facts(conf, ini);
    EXPECT_EQ(facts["conf"]["vmsPassword"], "********");
    // An empty password stays empty instead of turning into asterisks, so the facts still show
    // that none was set.
    EXPECT_EQ(facts["conf"]["boxPassword"], "");
    EXPECT_EQ(facts["conf"]["boxHostnameOrIp"], "box");
    // The conf text names neither the SSH port nor telnet, so these are defaults, kept as a number
    // and a boolean.
    EXPECT_EQ(facts["conf"]["boxSshPort"], 22);
    EXPECT_EQ(facts["conf"]["boxConnectByTelnet"], false);
    EXPECT_EQ(facts["ini"]["virtualCameraCount"], nlohmann::json::array({1, 4}));
    EXPECT_DOUBLE_EQ(facts["ini"]["cpuUsageThreshold"].get<double>(), 0.75);
    // Searching the whole dump finds the password under any key, not just under vmsPassword.
    EXPECT_FALSE(quarvel::testkit::contains(facts.dump(), "s3cret"));

    ThresholdsRecord thresholds = _thresholds_record(ini);
    EXPECT_DOUBLE_EQ(thresholds.cpu_usage_threshold, 0.75);
    // Not set in the ini, so this is the default: 5,000,000 us, or 5 seconds.
    EXPECT_EQ(thresholds.worst_allowed_stream_lag_us, 5000000);
}

}  // namespace
}  // namespace quarvel
