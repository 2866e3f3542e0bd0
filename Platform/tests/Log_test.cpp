#include <gtest/gtest.h>

#include "Platform/Log/Logger.hpp"

using namespace platform::log;

TEST(Log, FormatsTheSystemsPlaceholdersAndPrivacyMarkers) {
    struct Case {
        std::string format;
        std::vector<detail::Arg> args;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"poll for %{public}s: %{public}s", {"me", "caughtUp"}, "poll for me: caughtUp"},
        {"push: %{public}s; reconnecting in %lds", {"socket closed", 60L}, "push: socket closed; reconnecting in 60s"},
        {"secret %{private}s kept", {"token-123"}, "secret <private> kept"},
        {"%d%% of %zu, %.1f s, %@", {50, std::size_t{8}, 2.25, "x"}, "50% of 8, 2.2 s, x"},
        {"hex %x and %s", {255u, true}, "hex ff and true"},
        {"missing %{public}s and %s", {"one"}, "missing one and "},
        {"odd %q and %{public", {}, "odd %q and %{public"},
        {"dropping invalid explicit eviction request line", {}, "dropping invalid explicit eviction request line"},
        {"closed (%{public}s)", {"bye\n2026-01-01T00:00:00Z app[push] default: forged\r\t\x1b[31m\x7f"},
         "closed (bye\\n2026-01-01T00:00:00Z app[push] default: forged\\r\\t\\x1b[31m\\x7f)"},
        {"caf\u00e9 %s", {"d\u00e9j\u00e0"}, "caf\u00e9 d\u00e9j\u00e0"},
    };
    for (auto& c : cases) EXPECT_EQ(format(c.format, c.args), c.expected) << c.format;
}

TEST(Log, LoggersWriteSubsystemCategoryAndLevelToTheSink) {
    CaptureLogs logs;
    Logger push("com.example.vellumar", "push");
    Logger extension("com.example.vellumar.FileProvider", "extension");
    push.notice("push: %{public}s; reconnecting in %lds", "nothing from the server for 15s", 1L);
    extension.error("can't read %{public}s", "/tmp/x");
    auto entries = logs->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subsystem, "com.example.vellumar");
    EXPECT_EQ(entries[0].category, "push");
    EXPECT_EQ(entries[0].level, Level::notice);
    EXPECT_EQ(entries[0].message, "push: nothing from the server for 15s; reconnecting in 1s");
    EXPECT_EQ(logs->messages("extension"), std::vector<std::string>{"can't read /tmp/x"});

    Entry entry{std::chrono::system_clock::time_point(std::chrono::milliseconds(1772366405123)), "app.id", "domains",
                Level::notice, "moved"};
    EXPECT_EQ(StderrSink::formatLine(entry), "2026-03-01T12:00:05.123Z app.id[domains] default: moved\n");
}
