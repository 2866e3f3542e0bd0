/*
 * Checks how the vl tool is found: which paths are candidates and in what order, when the path
 * announced in cli.json is preferred to them, and how candidates are probed until one responds.
 * The tests work mostly on real files in temporary folders, with the environment and home passed
 * in as arguments. Checks that depend on the user's rights or account run through
 * forked::runUnprivileged, where the returned number tells which check failed: 0 is success and
 * any other value names one condition.
 */
#include "VellumarKit/Setup/CLIDetector.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "Platform/Log/Logger.hpp"
#include "Platform/tests/Forked.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Account/HomeFolder.hpp"

namespace vellumar::kit {
namespace {

using Paths = std::vector<std::string>;

// Creates the missing parent folders and replaces the contents of an existing file. The mode is
// set after writing, so the umask has no influence on it and a mode without write permission would
// not stop the write.
void writeFile(const std::filesystem::path& path, const std::string& text, std::filesystem::perms perms =
                                                                                std::filesystem::perms(0644)) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    std::filesystem::permissions(path, perms);
}

// The home's own fixed folders, as the list ends for a home without version manager or npm configuration.
Paths homeFolders(const std::string& home) {
    return {home + "/.local/bin/vl", home + "/.npm-global/bin/vl", home + "/.volta/bin/vl", home + "/.asdf/shims/vl"};
}

Paths concat(Paths a, const Paths& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The environment's folders come before the fixed ones, and a path that turns up twice keeps its
// first position. With PATH "/usr/bin:/opt/homebrew/bin" the Homebrew path is listed second, from
// PATH, and is not repeated where the fixed list would have it.
TEST(CLIDetectorCandidates, EnvironmentFoldersComeFirstWithoutDuplicatesOrRelativePieces) {
    TempFolder home;
    const std::string h = home.path().string();
    const Paths fixed = concat({"/opt/homebrew/bin/vl", "/usr/local/bin/vl"}, homeFolders(h));
    struct Case {
        const char* name;
        CLIDetector::Environment environment;
        Paths expected;
    };
    // Duplicates are recognised by their text, not by the folder they name, so "/usr/local/bin/"
    // gives "/usr/local/bin//vl" beside the fixed "/usr/local/bin/vl". Only absolute results are
    // kept: an empty npm prefix still gives the absolute "/bin/vl", while the prefix "npm" would
    // give a relative path and adds nothing. "~/bin" in PATH is not expanded and is dropped as
    // relative.
    const Case cases[] = {
        {"no PATH", {}, fixed},
        {"empty pieces around one folder", {{"PATH", "::/usr/bin:"}}, concat({"/usr/bin/vl"}, fixed)},
        {"a fixed folder keeps its place from PATH",
         {{"PATH", "/usr/bin:/opt/homebrew/bin"}},
         concat({"/usr/bin/vl", "/opt/homebrew/bin/vl", "/usr/local/bin/vl"}, homeFolders(h))},
        {"a trailing slash is another string",
         {{"PATH", "/usr/local/bin/"}},
         concat({"/usr/local/bin//vl"}, fixed)},
        {"relative pieces are dropped",
         {{"PATH", ".:bin:/usr/bin:./tools:~/bin"}},
         concat({"/usr/bin/vl"}, fixed)},
        {"the npm prefix", {{"NPM_CONFIG_PREFIX", "/srv/npm"}}, concat({"/srv/npm/bin/vl"}, fixed)},
        {"an empty npm prefix", {{"NPM_CONFIG_PREFIX", ""}}, concat({"/bin/vl"}, fixed)},
        {"a relative npm prefix", {{"NPM_CONFIG_PREFIX", "npm"}}, fixed},
        {"the key is case-sensitive", {{"npm_config_prefix", "/srv/npm"}}, fixed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CLIDetector::candidatePaths(c.environment, h), c.expected) << c.name;
    }
}

TEST(CLIDetectorCandidates, VersionManagerNewestFirstThenNpmConfiguration) {
    TempFolder home;
    const std::string h = home.path().string();
    // Versions compare by number. As text v9.0.0 would sort before v22.1.0, but the expected order
    // is 22, 20, 9. The folders are made in neither order, so a plain listing is unlikely to pass
    // by chance.
    for (const char* version : {"v9.0.0", "v22.1.0", "v20.11.0"}) {
        std::filesystem::create_directories(home.path() / ".nvm/versions/node" / version / "bin");
    }
    // Three outcomes in one file: "~/npm" is expanded to the home, "relative" is dropped, and
    // "/usr/local" leads to a path that is already a candidate.
    writeFile(home.path() / ".npmrc", "prefix=~/npm\nprefix=relative\nprefix=/usr/local\n");
    const std::string nvm = h + "/.nvm/versions/node/";
    // PATH moves /usr/local/bin ahead of the Homebrew folder. The version manager's folders and
    // the npm prefixes follow the home's fixed folders, so they are the last to be tried.
    Paths expected = concat({"/usr/local/bin/vl", "/opt/homebrew/bin/vl"}, homeFolders(h));
    expected = concat(expected, {nvm + "v22.1.0/bin/vl", nvm + "v20.11.0/bin/vl", nvm + "v9.0.0/bin/vl",
                                 h + "/npm/bin/vl"});
    // /usr/local/bin from the npm configuration is the PATH entry already listed.
    EXPECT_EQ(CLIDetector::candidatePaths({{"PATH", "/usr/local/bin"}}, h), expected);
}

TEST(CLIDetectorCandidates, AnUnreadableNpmConfigurationAddsNothing) {
    TempFolder home;
    const std::string h = home.path().string();
    std::filesystem::create_directories(home.path() / ".npmrc");  // a folder: reading it fails
    // Here a file stands where the folder of versions is expected, so it can't be listed. Neither
    // failure may throw or shorten the fixed list.
    writeFile(home.path() / ".nvm/versions/node", "not a folder");
    EXPECT_EQ(CLIDetector::candidatePaths({}, h), concat({"/opt/homebrew/bin/vl", "/usr/local/bin/vl"}, homeFolders(h)));
}

TEST(CLIDetectorNpmrc, PrefixLines) {
    const std::string home = "/home/someone";
    struct Case {
        std::string text;
        Paths expected;
    };
    // The key is matched exactly, with blanks around key and value removed. A tilde is expanded
    // only when it stands alone or before a slash, so "~npm" stays relative and is dropped. Quotes
    // are removed only as a matching pair. A # starts a comment at the beginning of a line but not
    // inside a value, and the value runs from the first equals sign, so "/a=b" survives whole.
    // Repeated prefix lines are all returned, in file order.
    const Case cases[] = {
        {"prefix = '~/npm'", {home + "/npm"}},
        {"prefix=\"${HOME}/.npm-packages\"", {home + "/.npm-packages"}},
        {"prefix=$HOME/lib", {home + "/lib"}},
        {"prefix=~", {home}},
        {"\t prefix =/opt/npm \t", {"/opt/npm"}},
        {"PREFIX=/opt/npm", {}},
        {"# prefix=/opt/npm", {}},
        {"; prefix=/opt/npm", {}},
        {"prefix", {}},
        {"prefix=''", {}},
        {"prefix=\"\"", {}},
        {"prefix=", {}},
        {"prefix=npm", {}},
        {"prefix=~npm", {}},
        {"prefix=/a # not a comment", {"/a # not a comment"}},
        {"prefix=/a=b", {"/a=b"}},
        {"prefix='/a\"", {}},  // mismatched quotes stay: the value is relative
        {"prefix=/a'", {"/a'"}},
        {"prefix=/a\r\nprefix=/b\rprefix=/c\vprefix=/d\fprefix=/e\xC2\x85prefix=/f\xE2\x80\xA8prefix=/g\xE2\x80\xA9"
         "prefix=/h",
         {"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h"}},
        {"cache=/tmp\n\nprefix=/one\nprefix=/two", {"/one", "/two"}},
    };
    for (const auto& c : cases) EXPECT_EQ(CLIDetector::npmrcPrefixes(c.text, home), c.expected) << c.text;
}

// The members depend on their order of declaration: data and legacy are built from root, and
// layout from data.
class CLIDetectorAnnouncement : public ::testing::Test {
protected:
    void announce(const std::filesystem::path& folder, const std::string& path) {
        // The path is put into the JSON text without escaping, so it must contain no quote or
        // backslash.
        writeFile(folder / "cli.json", R"({"path": ")" + path + R"(", "version": "1.0.0"})");
    }
    std::filesystem::path tool(const std::string& name, std::filesystem::perms perms = std::filesystem::perms(0755)) {
        auto path = root.path() / "tools" / name;
        writeFile(path, "#!/bin/sh\n", perms);
        return path;
    }
    TempFolder root;
    std::filesystem::path data = root.path() / "data";
    std::filesystem::path legacy = root.path() / "legacy";
    AppGroupLayout layout{data};
};

TEST_F(CLIDetectorAnnouncement, UnusableAnnouncementsFallBackToTheCandidates) {
    auto candidate = tool("candidate");
    std::filesystem::create_directories(root.path() / "a-folder");
    struct Case {
        const char* name;
        std::string contents;
    };
    // These cover a path that exists but is a folder, one that is not absolute, two that don't
    // exist, a value of the wrong type and text that can't be parsed. "Below a file" uses the
    // candidate itself as a folder, which the system reports as ENOTDIR, not ENOENT. The legacy
    // folder stays empty, so it can't supply a path instead.
    const Case cases[] = {
        {"a folder", R"({"path": ")" + (root.path() / "a-folder").string() + R"("})"},
        {"a relative path", R"({"path": "tools/candidate"})"},
        {"a missing file", R"({"path": ")" + (root.path() / "gone").string() + R"("})"},
        {"below a file", R"({"path": ")" + candidate.string() + R"(/vl"})"},
        {"no string path", R"({"path": 7})"},
        {"not JSON", "path="},
    };
    for (const auto& c : cases) {
        writeFile(data / "cli.json", c.contents);
        EXPECT_EQ(CLIDetector::announced(layout, legacy), std::nullopt) << c.name;
        // The first candidate does not exist, so locate must go on to the second.
        EXPECT_EQ(CLIDetector::locate(layout, legacy, {(root.path() / "none").string(), candidate.string()}),
                  candidate.string())
            << c.name;
    }
}

TEST_F(CLIDetectorAnnouncement, ANonExecutableFileIsAcceptedAndTheDataFolderWins) {
    // An announced file needs no execute permission, unlike a candidate, so this one wins over the
    // runnable tool in the legacy folder and in the candidate list.
    auto plain = tool("plain", std::filesystem::perms(0644));
    auto other = tool("other");
    announce(legacy, other.string());
    EXPECT_EQ(CLIDetector::announced(layout, legacy), other.string());
    EXPECT_EQ(CLIDetector::announced(std::nullopt, legacy), other.string());
    announce(data, plain.string());
    EXPECT_EQ(CLIDetector::announced(layout, legacy), plain.string());
    EXPECT_EQ(CLIDetector::locate(layout, legacy, {other.string()}), plain.string());
    EXPECT_EQ(CLIDetector::announced(layout, std::nullopt), plain.string());
}

TEST_F(CLIDetectorAnnouncement, WithoutAnnouncementTheFirstExecutableCandidate) {
    auto plain = tool("plain", std::filesystem::perms(0644));
    auto runnable = tool("runnable");
    // A folder usually has its execute bits set, so a check of permissions alone would take this
    // one for a runnable tool.
    std::filesystem::create_directories(root.path() / "dir/vl");
    EXPECT_EQ(CLIDetector::locate(std::nullopt, std::nullopt,
                                  {plain.string(), (root.path() / "dir/vl").string(), runnable.string()}),
              runnable.string());
    // With no executable candidate the result is empty; the plain file is not returned as a last
    // resort.
    EXPECT_EQ(CLIDetector::locate(std::nullopt, std::nullopt, {plain.string()}), std::nullopt);
}

TEST_F(CLIDetectorAnnouncement, APathThatCannotBeCheckedIsTrustedWithALogLine) {
    // A folder only its owner (root) may search: to anyone else access() fails with EACCES.
    auto hidden = root.path() / "private";
    writeFile(hidden / "vl", "#!/bin/sh\n", std::filesystem::perms(0755));
    std::filesystem::permissions(hidden, std::filesystem::perms(0700));
    // The temporary folder must be searchable by the other user, so that the refusal comes from
    // "private" alone.
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    const std::string path = (hidden / "vl").string();
    // The child returns 2 if the check gives anything but EACCES, 3 if the path is rejected and 4
    // if the log differs from the one expected line.
    int status = forked::runUnprivileged([&] {
        platform::log::CaptureLogs logs;
        if (CLIDetector::accessExists(path) != EACCES) return 2;
        if (!CLIDetector::isUsableAnnouncement(path)) return 3;
        auto lines = logs->messages("cli-detector");
        return lines == std::vector<std::string>{"announced vl " + path +
                                                 " can't be checked (errno 13); trusting the CLI"}
                   ? 0
                   : 4;
    });
    EXPECT_EQ(status, 0);

    // The same through the probe, for every errno that does not mean "absent".
    platform::log::CaptureLogs logs;
    // Makes a probe that reports a fixed errno for whatever path it is asked about. ENOENT and
    // ENOTDIR mean the file is absent and reject it; EIO leaves the question open and accepts it.
    // The relative path is rejected even with EIO. Only the accepted path leaves a log line, as
    // the single expected message shows.
    auto failing = [](int error) { return [error](const std::string&) { return error; }; };
    EXPECT_TRUE(CLIDetector::isUsableAnnouncement("/x/vl", failing(EIO)));
    EXPECT_FALSE(CLIDetector::isUsableAnnouncement("/x/vl", failing(ENOENT)));
    EXPECT_FALSE(CLIDetector::isUsableAnnouncement("/x/vl", failing(ENOTDIR)));
    EXPECT_FALSE(CLIDetector::isUsableAnnouncement("x/vl", failing(EIO)));
    EXPECT_EQ(logs->messages("cli-detector"),
              std::vector<std::string>{"announced vl /x/vl can't be checked (errno 5); trusting the CLI"});
}

TEST(CLIDetectorRealHome, ThePasswordEntryWinsOverHOME) {
    // As "nobody", with HOME pointing elsewhere: the tool must get the account's own home.
    int status = forked::runUnprivileged([] {
        ::setenv("HOME", "/tmp/not-the-home", 1);
        const passwd* entry = ::getpwuid(::getuid());
        // Without a password entry, or with an empty folder in it, HOME is the expected answer.
        std::string expected = entry && entry->pw_dir && *entry->pw_dir ? entry->pw_dir : "/tmp/not-the-home";
        // Proves that the changed HOME has taken effect; otherwise the next comparison would say
        // nothing about which source wins.
        if (homeDirectory() != "/tmp/not-the-home") return 2;
        return CLIDetector::realHome() == expected ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
}

TEST(CLIDetectorFirstResponding, ProbesEachPathOnceAndRethrowsTheLastError) {
    std::vector<std::string> probed;
    // "/a/vl" is listed twice but probed once, and "/c/vl" is not reached because "/b/vl" has
    // already answered.
    auto found = CLIDetector::firstResponding(Paths{"/a/vl", "/a/vl", "/b/vl", "/c/vl"}, [&](const std::string& path) {
        probed.push_back(path);
        if (path != "/b/vl") throw std::runtime_error("no " + path);
        return 42;
    });
    EXPECT_EQ(found, std::make_pair(std::string("/b/vl"), 42));
    EXPECT_EQ(probed, (Paths{"/a/vl", "/b/vl"}));

    probed.clear();
    // The return type is spelled out because a body that only throws would be deduced as void,
    // leaving no value to return with the path.
    auto failing = [&](const std::string& path) -> int {
        probed.push_back(path);
        throw std::runtime_error("no " + path);
    };
    try {
        // The repeated "/a/vl" is skipped, so the last probe that ran, and the error that comes
        // out, belong to "/b/vl".
        CLIDetector::firstResponding(Paths{"/a/vl", "/b/vl", "/a/vl"}, failing);
        FAIL() << "no probe succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no /b/vl");
    }
    EXPECT_EQ(probed, (Paths{"/a/vl", "/b/vl"}));

    try {
        // With no path there is no probe error to pass on, so the not-found error is thrown
        // instead.
        CLIDetector::firstResponding(Paths{}, failing);
        FAIL() << "nothing to probe";
    } catch (const CLINotFoundError& error) {
        EXPECT_STREQ(error.what(), "vl CLI not found");
        EXPECT_EQ(CLINotFoundError::domain, "Vellumar.CLI");
        EXPECT_EQ(CLINotFoundError::code, 1);
    }
}

}  // namespace
}  // namespace vellumar::kit
