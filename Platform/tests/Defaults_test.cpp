/*
 * Exercises UserDefaults on JSON files in temporary folders: how the standard path is picked, how
 * stored values convert when read, and how instances and processes share one file. Two instances
 * on the same path see each other's changes without being reopened, and a forked writer checks
 * that no keys get lost.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Defaults/UserDefaults.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "TempFolder.hpp"

using platform::defaults::UserDefaults;

TEST(UserDefaults, StandardPathFollowsXdgConfigHomeWithInjectableFolders) {
    EXPECT_EQ(UserDefaults::standardPath(std::filesystem::path("/cfg")), "/cfg/Vellumar/defaults.json");
    ::setenv("XDG_CONFIG_HOME", "relative/not/used", 1);
    // A relative XDG_CONFIG_HOME is ignored, so the path falls back to .config under the home
    // folder.
    EXPECT_EQ(UserDefaults::standardPath(std::nullopt, std::filesystem::path("/home/u")),
              "/home/u/.config/Vellumar/defaults.json");
    ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
    EXPECT_EQ(UserDefaults::standardPath(std::nullopt, std::filesystem::path("/home/u")), "/xdg/Vellumar/defaults.json");
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST(UserDefaults, StoresReadsAndRemovesValuesAcrossInstances) {
    TempFolder tmp;
    auto path = UserDefaults::standardPath(tmp.path());
    UserDefaults a(path);
    EXPECT_FALSE(a.boolean("onboardingComplete"));
    EXPECT_EQ(a.string("loginItem.renamed"), std::nullopt);
    a.set("onboardingComplete", true);
    a.set("loginItem.renamed", "1");
    a.set("PoolsTmuxPath", "/usr/local/bin/tmux");
    UserDefaults b(path);  // another process's view of the same file
    EXPECT_TRUE(b.boolean("onboardingComplete"));
    EXPECT_EQ(b.string("loginItem.renamed"), "1");
    EXPECT_TRUE(b.boolean("loginItem.renamed"));
    b.remove("loginItem.renamed");
    // The key was removed through b, so a must not answer from what it last wrote itself.
    EXPECT_EQ(a.string("loginItem.renamed"), std::nullopt);
    EXPECT_EQ(a.string("PoolsTmuxPath"), "/usr/local/bin/tmux");
    EXPECT_EQ(a.string("onboardingComplete"), std::nullopt);  // not a string

    struct Case {
        nlohmann::json value;
        bool expected;
    };
    // Of the strings, "YES", "true" and "1" read as true; numbers go by being non-zero, so 2 is
    // true; an array reads as false.
    for (auto& c : std::vector<Case>{{"YES", true}, {"true", true}, {"1", true}, {"NO", false}, {"0", false},
                                     {"", false}, {0, false}, {2, true}, {nlohmann::json::array(), false}}) {
        a.set("k", c.value);
        EXPECT_EQ(a.boolean("k"), c.expected) << c.value.dump();
    }
}

TEST(UserDefaults, AMalformedFileReadsAsEmptyAndConcurrentWritersKeepEachOthersKeys) {
    TempFolder tmp;
    auto path = UserDefaults::standardPath(tmp.path());
    std::filesystem::create_directories(path.parent_path());
    platform::files::writeAtomically(path, "{not json");
    UserDefaults d(path);
    EXPECT_EQ(d.object("x"), std::nullopt);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child opens its own instance and leaves by _exit, so it does not run the temporary
    // folder's destructor, which would delete the file under the parent.
    if (child == 0) {
        UserDefaults other(path);
        for (int i = 0; i < 50; ++i) other.set("child." + std::to_string(i), i);
        ::_exit(0);
    }
    for (int i = 0; i < 50; ++i) d.set("parent." + std::to_string(i), i);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Both processes rewrite the same file; a set that wrote back a stale copy would lose some of
    // the 50 + 50 keys.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(d.object("child." + std::to_string(i)), nlohmann::json(i));
        EXPECT_EQ(d.object("parent." + std::to_string(i)), nlohmann::json(i));
    }
}
