/*
 * Defines which options the two configuration files may contain, each with its type, its allowed
 * range and its default, in that order inside the braces. load_configs hands one table to each
 * ConfigParser, which rejects names outside the table, converts the file's text by type and range,
 * and falls back to the default. Type names are plain text, so a misspelt one compiles and fails
 * only when the parser validates the table. Both tables are built on first use and do not change
 * afterwards.
 */
#include "quarvel/config/option_catalogue.h"

namespace quarvel {

// boxHostnameOrIp, vmsUser and vmsPassword have no default, which makes them mandatory: leaving
// one out, or leaving its value empty, stops the load. boxLogin, boxPassword and boxSshKey default
// to an empty text instead, so they may be omitted. Both ports are limited to 1 through 65535. The
// password names are repeated in is_secret_option, which decides what the report masks, so a
// rename must be made in both places.
const ConfigDefinition& conf_definition() {
    static const ConfigDefinition definition = {
        {"boxHostnameOrIp", {"str", std::nullopt, std::nullopt}},
        {"boxLogin", {"str", std::nullopt, OptionValue{std::string()}}},
        {"boxPassword", {"str", std::nullopt, OptionValue{std::string()}}},
        {"boxSshPort", {"int", OptionRange{RangeBound{1LL}, RangeBound{65535LL}}, OptionValue{22LL}}},
        {"boxTelnetPort", {"int", OptionRange{RangeBound{1LL}, RangeBound{65535LL}}, OptionValue{23LL}}},
        {"boxSshKey", {"str", std::nullopt, OptionValue{std::string()}}},
        {"boxConnectByTelnet", {"bool", std::nullopt, OptionValue{false}}},
        {"vmsUser", {"str", std::nullopt, std::nullopt}},
        {"vmsPassword", {"str", std::nullopt, std::nullopt}},
        {"archiveDeletingTimeoutSeconds", {"int", OptionRange{RangeBound{0LL}, std::nullopt}, OptionValue{60LL}}},
    };
    // The static table is built once, even with several threads calling, and lives until the
    // program ends, so the reference stays valid for callers.
    return definition;
}

// A range without an upper bound has none here; "none" means no range at all. The default of
// timeDiffThresholdSeconds is deliberately the whole number 3: messages show it as "3".
const ConfigDefinition& ini_definition() {
    // Every entry here has a default, which is what allows the ini file to be missing; one entry
    // without it would make each run without that file fail with ConfigOptionNotFound.
    // _hand_settings reads many of these options by name and type, so a rename or a changed type
    // shows up there only at run time, as a KeyError or a failed assertion. A default must hold
    // the type that its accessor reads: long long for integer(), and either long long or double
    // for number().
    static const ConfigDefinition definition = {
        {"virtualCameraCount", {"intList", OptionRange{RangeBound{1LL}, RangeBound{999LL}}, OptionValue{std::vector<long long>{4}}}},
        {"liveStreamsPerCameraRatio", {"float", OptionRange{RangeBound{0.0}, RangeBound{999.0}}, OptionValue{1.0}}},
        {"archiveStreamsPerCameraRatio", {"float", OptionRange{RangeBound{0.0}, RangeBound{999.0}}, OptionValue{0.2}}},
        {"streamingTestDurationMinutes", {"int", OptionRange{RangeBound{1LL}, std::nullopt}, OptionValue{240LL}}},
        {"cameraDiscoveryTimeoutSeconds", {"int", OptionRange{RangeBound{0LL}, std::nullopt}, OptionValue{180LL}}},
        {"fennickBin", {"str", std::nullopt, OptionValue{std::string("./tools/bin/fennick")}}},
        {"dorvikBin", {"str", std::nullopt, OptionValue{std::string("./tools/bin/dorvik")}}},
        {"plinkBin", {"str", std::nullopt, OptionValue{std::string("./tools/bin/plink")}}},
        {"testFileHighResolution", {"str", std::nullopt, OptionValue{std::string("./high.ts")}}},
        {"testFileHighPeriodUs", {"int", OptionRange{RangeBound{1LL}, std::nullopt}, OptionValue{10033334LL}}},
        {"testFileLowResolution", {"str", std::nullopt, OptionValue{std::string("./low.ts")}}},
        {"testFileLowPeriodUs", {"int", OptionRange{RangeBound{1LL}, std::nullopt}, OptionValue{10000000LL}}},
        {"testStreamFpsHigh", {"int", OptionRange{RangeBound{1LL}, RangeBound{999LL}}, OptionValue{30LL}}},
        {"testStreamFpsLow", {"int", OptionRange{RangeBound{1LL}, RangeBound{999LL}}, OptionValue{7LL}}},
        {"enableSecondaryStream", {"bool", std::nullopt, OptionValue{true}}},
        {"fennickOutputFile", {"str", std::nullopt, OptionValue{std::string()}}},
        {"fennickFrameLogFile", {"str", std::nullopt, OptionValue{std::string()}}},
        {"fennickExtraArgs", {"str", std::nullopt, OptionValue{std::string()}}},
        {"fennickLocalInterface", {"str", std::nullopt, OptionValue{std::string()}}},
        {"cpuUsageThreshold", {"float", OptionRange{RangeBound{0.0}, RangeBound{1.0}}, OptionValue{0.5}}},
        {"archiveBitratePerCameraMbps", {"int", OptionRange{RangeBound{1LL}, RangeBound{999LL}}, OptionValue{10LL}}},
        {"minimumArchiveFreeSpacePerCameraSeconds", {"int", OptionRange{RangeBound{1LL}, std::nullopt}, OptionValue{240LL}}},
        {"timeDiffThresholdSeconds", {"float", OptionRange{RangeBound{0.0}, std::nullopt}, OptionValue{3LL}}},
        {"swapThresholdKilobytes", {"int", OptionRange{RangeBound{0LL}, std::nullopt}, OptionValue{0LL}}},
        {"enableSwapThreshold", {"bool", std::nullopt, OptionValue{false}}},
        {"sleepBeforeCheckingArchiveSeconds", {"int", OptionRange{RangeBound{0LL}, std::nullopt}, OptionValue{100LL}}},
        {"maxAllowedFrameDrops", {"int", OptionRange{RangeBound{0LL}, std::nullopt}, OptionValue{0LL}}},
        {"ramPerCameraMegabytes", {"int", OptionRange{RangeBound{1LL}, std::nullopt}, OptionValue{40LL}}},
        {"boxCommandTimeoutS", {"int", OptionRange{RangeBound{1LL}, std::nullopt}, OptionValue{15LL}}},
        {"boxServiceStartCommandTimeoutS", {"int", OptionRange{RangeBound{1LL}, std::nullopt}, OptionValue{30LL}}},
        {"boxServiceStopCommandTimeoutS", {"int", OptionRange{RangeBound{1LL}, std::nullopt}, OptionValue{135LL}}},
        {"boxGetFileContentTimeoutS", {"int", OptionRange{RangeBound{1LL}, std::nullopt}, OptionValue{30LL}}},
        {"boxGetProcMeminfoTimeoutS", {"int", OptionRange{RangeBound{1LL}, std::nullopt}, OptionValue{10LL}}},
        {"dorvikLinesOutputFile", {"str", std::nullopt, OptionValue{std::string()}}},
        {"dorvikMaxTimeBetweenValidLinesS", {"int", std::nullopt, OptionValue{60LL}}},
        {"dorvikStderrFile", {"str", std::nullopt, OptionValue{std::string()}}},
        {"archiveReadingPosS", {"int", OptionRange{RangeBound{0LL}, std::nullopt}, OptionValue{15LL}}},
        {"apiReadinessTimeoutSeconds", {"int", OptionRange{RangeBound{1LL}, std::nullopt}, OptionValue{30LL}}},
        {"worstAllowedStreamLagUs", {"int", OptionRange{RangeBound{0LL}, std::nullopt}, OptionValue{5000000LL}}},
        {"maxAllowedPtsDiffDeviationUs", {"int", OptionRange{RangeBound{0LL}, std::nullopt}, OptionValue{2000LL}}},
        {"unloopViaFennick", {"bool", std::nullopt, OptionValue{true}}},
        {"reportingPeriodSeconds", {"int", std::nullopt, OptionValue{60LL}}},
        {"addCamerasManually", {"bool", std::nullopt, OptionValue{false}}},
        {"getStoragesMaxAttempts", {"int", std::nullopt, OptionValue{10LL}}},
        {"getStoragesAttemptIntervalSeconds", {"int", std::nullopt, OptionValue{3LL}}},
        {"boxTelnetConnectionWarningThresholdMs", {"int", std::nullopt, OptionValue{1000LL}}},
        {"plinkConnectionTimeoutS", {"int", std::nullopt, OptionValue{21LL}}},
        {"streamReadyTimeoutS", {"int", std::nullopt, OptionValue{25LL}}},
    };
    // Entries that the file does not set keep this table's order in the parser's list, after those
    // that it does set. Moving an entry therefore changes the order of options() but no value.
    return definition;
}

}  // namespace quarvel
