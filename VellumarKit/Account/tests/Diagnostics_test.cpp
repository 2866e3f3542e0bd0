#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "VellumarKit/Account/CrashReporting.hpp"
#include "VellumarKit/Account/Scrubber.hpp"

using namespace vellumar::kit;
using Config = CrashReporting::Config;

TEST(CrashReporting, Config) {
    const std::string key(CrashReporting::endpointKey);
    const nlohmann::json versions = {
        {"CFBundleIdentifier", "dev.vellumar.app"}, {"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "34"}};
    auto with = [&](nlohmann::json info, nlohmann::json dsn) {
        info[key] = dsn;
        return info;
    };
    struct Case {
        nlohmann::json info;
        bool debug;
        std::optional<Config> expected;
    };
    const Case cases[] = {
        {versions, false, std::nullopt},
        {with(versions, 12), false, std::nullopt},
        {with(versions, ""), false, std::nullopt},
        {with(versions, "   "), false, std::nullopt},
        {with(versions, " \n\t\u00a0\u3000"), false, std::nullopt},
        {with(versions, " https://k@r.example/1 "), false,
         Config{" https://k@r.example/1 ", "production", "dev.vellumar.app@1.2+34"}},
        {with(versions, "https://r"), true, Config{"https://r", "development", "dev.vellumar.app@1.2+34"}},
        {with({{"CFBundleIdentifier", "dev.vellumar.app"}}, "https://r"), false,
         Config{"https://r", "production", "dev.vellumar.app@unknown+unknown"}},
        {with({{"CFBundleIdentifier", "id"}, {"CFBundleVersion", 34}}, "https://r"), false,
         Config{"https://r", "production", "id@unknown+unknown"}},
    };
    for (const auto& c : cases) EXPECT_EQ(CrashReporting::config(c.info, c.debug), c.expected) << c.info.dump();
}

TEST(CrashReporting, FailureTransition) {
    using Steps = std::vector<std::pair<std::optional<std::string>, bool>>;
    const Steps cases[] = {
        {{"e", true}, {"e", false}},
        {{"e", true}, {std::nullopt, false}, {"e", true}},
        {{"a", true}, {"b", true}, {"a", true}, {"a", false}},
        {{std::nullopt, false}, {std::nullopt, false}},
    };
    for (const auto& steps : cases) {
        CrashReporting::FailureTransition transition;
        for (const auto& [error, expected] : steps) EXPECT_EQ(transition.shouldCapture(error), expected);
    }
}

TEST(CrashReporting, FailureTransitionFromEightThreads) {
    CrashReporting::FailureTransition transition;
    std::atomic<int> captured{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) captured += transition.shouldCapture("disk full") ? 1 : 0;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(captured, 1);  // one failure that never changed is reported once
}

TEST(Scrubber, RedactsTokens) {
    const std::pair<std::string, std::string> cases[] = {
        {"login vlc_AbC-12_z done", "login <redacted> done"},
        {"vls_x", "<redacted>"},
        {"key=vlk_0", "key=<redacted>"},
        {"ghp_abcDEF123", "<redacted>"},
        {"ghs_abc", "<redacted>"},
        {"gho_abc", "<redacted>"},
        {"github_pat_11AB_cd", "<redacted>"},
        {"AKIAIOSFODNN7EXAMPLE:", "<redacted>:"},
        {"GOCSPX-abc_12", "<redacted>"},
        {"Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_Q done", "Bearer <redacted> done"},
        {"a vlc_1 and ghp_2.", "a <redacted> and <redacted>."},
        // Not tokens: a prefix alone, other prefixes, another letter case, two pieces.
        {"vlc_ ghx_abc akiaabc Ghp_abc eyJabc.def", "vlc_ ghx_abc akiaabc Ghp_abc eyJabc.def"},
        {"bytes \xff vlc_a \xfe", "bytes \xff <redacted> \xfe"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(Scrubber::scrub(text, ""), expected) << text;
}

TEST(Scrubber, ReplacesTheHomePath) {
    const std::string home = "/home/a.n+n";  // regular-expression characters are plain
    const std::pair<std::string, std::string> cases[] = {
        {home + "/notes.txt", "~/notes.txt"},
        {"in " + home, "in ~"},
        {home + "2/x " + home + "/y", home + "2/x ~/y"},
        {home + home + "/z", "~~/z"},  // the first is followed by "/" as well
        {"/home/aXn+n/x", "/home/aXn+n/x"},
        {home + "/vlc_tok", "~/<redacted>"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Scrubber::scrub(text, home), expected) << text;
        EXPECT_EQ(Scrubber::scrub(text, home + "/"), expected) << text;
    }
    EXPECT_EQ(Scrubber::scrub("/etc/x", "/"), "/etc/x");
    EXPECT_EQ(Scrubber::scrub("/etc/x", ""), "/etc/x");
}

TEST(Scrubber, AOneMebibyteLine) {
    std::string token = "vlc_" + std::string(1 << 20, 'a');
    EXPECT_EQ(Scrubber::scrub("[" + token + "]", "/h"), "[<redacted>]");
    std::string paths;
    for (int i = 0; i < 1 << 16; ++i) paths += "/h/x /hx ";
    std::string expected;
    for (int i = 0; i < 1 << 16; ++i) expected += "~/x /hx ";
    EXPECT_EQ(Scrubber::scrub(paths, "/h"), expected);
    std::string jwtish = "eyJ" + std::string(1 << 20, 'b') + ".";  // no second dot: left as it is
    EXPECT_EQ(Scrubber::scrub(jwtish, "/h"), jwtish);
}
