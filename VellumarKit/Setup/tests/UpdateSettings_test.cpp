/*
 * Checks how a bundle's info values become an update status and a list of problems, and what texts
 * and actions each status offers. Most cases start from one valid release info and change a single
 * value, so a different result can be traced to that value. The status and the problems are tested
 * apart, since a build with updates off still lists its problems. Tests that change the feed's
 * environment variable do so in child processes, which leaves the other tests with the environment
 * they started with.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/tests/Forked.hpp"
#include "VellumarKit/Setup/UpdateSettings.hpp"

using namespace vellumar::kit;
using nlohmann::json;

namespace {

const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

// The feed is asked for at each call, so inside a child that has set the variable this info
// carries the overridden feed and still counts as a release.
json release() {
    return {{"VLUpdatesEnabled", true},
            {"VLUpdateFeedURL", UpdateSettings::feed()},
            {"VLUpdatePublicKey", key32},
            {"VLUpdateAutomaticChecks", true},
            {"VLUpdateCheckInterval", 86400},
            {"VLUpdateAutomaticallyUpdate", "YES"}};
}

// Takes the info by value, so the caller's copy is untouched and calls can be nested. A null value
// removes the key, which means a stored JSON null can't be tested through this helper.
json with(json info, const std::string& key, json value) {
    if (value.is_null()) {
        info.erase(key);
    } else {
        info[key] = std::move(value);
    }
    return info;
}

// The expected texts are spelled out here, so a change of wording in the settings makes the tests
// fail.
const std::string development = "Updates are off in development builds.";
const std::string otherFeed = "Updates are off: this build has another feed.";
const std::string noKey = "Updates are off: this build has no update key.";

}  // namespace

TEST(UpdateSettings, StatusDecision) {
    struct Case {
        const char* name;
        json info;
        UpdateStatus status;
    };
    // The empty info lacks the flag, the feed and the key, yet gets the development text: the flag
    // is decided first. It counts as on for true and for exactly "YES", but not for "yes" or 1.
    // The key must decode to exactly 32 bytes, so 31 and 33 both fail, as does a leading space.
    const std::vector<Case> cases{
        {"empty", json::object(), UpdateStatus::off(development)},
        {"release", release(), UpdateStatus::idle()},
        {"enabled as YES", with(release(), "VLUpdatesEnabled", "YES"), UpdateStatus::idle()},
        {"enabled as yes", with(release(), "VLUpdatesEnabled", "yes"), UpdateStatus::off(development)},
        {"enabled as 1", with(release(), "VLUpdatesEnabled", 1), UpdateStatus::off(development)},
        {"disabled", with(release(), "VLUpdatesEnabled", false), UpdateStatus::off(development)},
        {"no feed, valid key", with(release(), "VLUpdateFeedURL", nullptr), UpdateStatus::off(otherFeed)},
        {"another feed", with(release(), "VLUpdateFeedURL", "https://example.com/macos/appcast.xml"),
         UpdateStatus::off(otherFeed)},
        {"key of 31 bytes", with(release(), "VLUpdatePublicKey", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="),
         UpdateStatus::off(noKey)},
        {"key of 33 bytes",
         with(release(), "VLUpdatePublicKey", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"),
         UpdateStatus::off(noKey)},
        {"key not Base64", with(release(), "VLUpdatePublicKey", "not base64 at all, not at all, no no no no"),
         UpdateStatus::off(noKey)},
        {"key with white space", with(release(), "VLUpdatePublicKey", " " + key32), UpdateStatus::off(noKey)},
        {"key as a number", with(release(), "VLUpdatePublicKey", 32), UpdateStatus::off(noKey)},
        {"no key", with(release(), "VLUpdatePublicKey", nullptr), UpdateStatus::off(noKey)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UpdateSettings(c.info).status, c.status) << c.name;
    }
    // Holds only if the feed variable is unset or empty in the environment the tests are started
    // with.
    EXPECT_EQ(UpdateSettings::feed(), "https://updates.vellumar.invalid/macos/appcast.xml");
}

TEST(UpdateSettings, TheFeedIsASettingWithTheBuiltInDefault) {
    // In a child: the environment is the process's.
    const int status = forked::runTogether(1, [](int) {
        ::setenv(UpdateSettings::feedVariable, "https://127.0.0.1:4443/macos/appcast.xml", 1);
        // Each check returns its own number, so the status seen by the parent tells which one
        // failed.
        if (UpdateSettings::feed() != "https://127.0.0.1:4443/macos/appcast.xml") return 1;
        if (!(UpdateSettings(release()).status == UpdateStatus::idle())) return 2;
        // A bundle made for the built-in feed is one for another feed now.
        json builtIn = with(release(), "VLUpdateFeedURL", "https://updates.vellumar.invalid/macos/appcast.xml");
        // The flag and the key are still valid here, so the feed alone turns updates off.
        if (!(UpdateSettings(builtIn).status == UpdateStatus::off(otherFeed))) return 3;
        return 0;
    })[0];
    EXPECT_EQ(status, 0);
    // A second child, so the address set in the first one is not there to begin with.
    const int unset = forked::runTogether(1, [](int) {
        ::setenv(UpdateSettings::feedVariable, "", 1);
        return UpdateSettings::feed() == "https://updates.vellumar.invalid/macos/appcast.xml" ? 0 : 1;
    })[0];
    EXPECT_EQ(unset, 0) << "an empty setting is the built-in feed";
}

TEST(UpdateSettings, ProblemsAreListedWhateverTheStatus) {
    // Compared as a vector, so the order of the problems counts too.
    const std::vector<std::string> all{"VLUpdateAutomaticChecks is not true", "VLUpdateCheckInterval is not 86400",
                                       "VLUpdateAutomaticallyUpdate is not true"};
    // A missing value is reported in the same words as a wrong one.
    EXPECT_EQ(UpdateSettings(json::object()).problems, all);
    EXPECT_TRUE(UpdateSettings(release()).problems.empty());
    // The interval has to be a number. The same digits as a string are a problem, although "YES"
    // passes for a flag.
    EXPECT_EQ(UpdateSettings(with(release(), "VLUpdateCheckInterval", "86400")).problems,
              std::vector<std::string>{"VLUpdateCheckInterval is not 86400"});
    EXPECT_EQ(UpdateSettings(with(release(), "VLUpdateCheckInterval", 3600)).problems,
              std::vector<std::string>{"VLUpdateCheckInterval is not 86400"});
    // Two changes at once: the missing flag turns updates off, and the lower-case "yes" is still
    // listed as a problem.
    auto offWithProblem = UpdateSettings(with(with(release(), "VLUpdatesEnabled", nullptr), "VLUpdateAutomaticChecks",
                                              "yes"));
    EXPECT_EQ(offWithProblem.status, UpdateStatus::off(development));
    EXPECT_EQ(offWithProblem.problems, std::vector<std::string>{"VLUpdateAutomaticChecks is not true"});
}

TEST(UpdateStatus, TextsAndTransitions) {
    const auto off = UpdateStatus::off("Updates are off in development builds.");
    const auto ready = UpdateStatus::ready("2.1");
    const auto idle = UpdateStatus::idle();

    EXPECT_EQ(off.note(), "Updates are off in development builds.");
    EXPECT_EQ(ready.note(), "Vellumar 2.1 is ready. It installs when Vellumar quits.");
    // Idle has nothing to tell, which is no value and not an empty text.
    EXPECT_EQ(idle.note(), std::nullopt);
    EXPECT_EQ(ready.installTitle(), "Restart to Update");
    EXPECT_EQ(off.installTitle(), std::nullopt);
    EXPECT_EQ(idle.installTitle(), std::nullopt);

    // Aborting an install takes ready back to idle. The other two states have no install pending
    // and stay as they are, and off keeps its reason.
    EXPECT_EQ(ready.aborted(), idle);
    EXPECT_EQ(off.aborted(), off);
    EXPECT_EQ(idle.aborted(), idle);

    // Off refuses a check whatever the argument says, while idle follows the argument.
    EXPECT_FALSE(off.canCheck(true));
    EXPECT_FALSE(off.canCheck(false));
    EXPECT_TRUE(idle.canCheck(true));
    EXPECT_TRUE(ready.canCheck(true));
    EXPECT_FALSE(idle.canCheck(false));
    // The reason is part of the comparison. The table of status cases depends on this to tell one
    // kind of off from another.
    EXPECT_NE(UpdateStatus::off("a"), UpdateStatus::off("b"));
}
