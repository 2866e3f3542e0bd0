/*
 * Starts the unavailable crash reporter twice and checks that the configure callback runs on both
 * starts, while the log under "crash" holds the message just once.
 */
#include <gtest/gtest.h>

#include "Platform/CrashReport/CrashReporter.hpp"
#include "Platform/Log/Logger.hpp"

using namespace platform;

TEST(CrashReport, TheLinuxReporterAppliesTheOptionsAndSaysOnceThatItCannotSend) {
    log::CaptureLogs logs;
    crashreport::UnavailableCrashReporter reporter("test");
    int configured = 0;
    auto configure = [&](crashreport::Options& options) {
        options.dsn = "https://key@example.invalid/1";
        ++configured;
    };
    reporter.start(configure);
    reporter.start(configure);
    EXPECT_EQ(configured, 2);
    EXPECT_EQ(logs->messages("crash"), std::vector<std::string>{"crash reporting is not available in this build"});
}
