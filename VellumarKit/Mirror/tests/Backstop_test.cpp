// The backstop: its matching order in both kinds of namespace, refusals that record, and forgetting records
// whose ".syncignore" line has gone, on a real mirror.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"
#include "VellumarKit/Mirror/Backstop.hpp"

using namespace vellumar::kit;
namespace fs = std::filesystem;
using Reason = Exclusion::Reason;
using platform::fileprovider::ProviderError;

namespace {


// A fixed moment for the records made by hand, so that they don't depend on the clock.
const auto kAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'780'000'000));

// One row of a matching table; a reason of nullopt expects that nothing excludes the path.
struct MatchCase {
    std::string path;
    bool isDir;
    bool isLink;
    std::optional<Reason> reason;
};

// EXPECT lets the loop go on after a mismatch, so the message names the namespace, path and flags
// to tell the failing rows apart.
void expectMatches(const Backstop& backstop, const std::vector<MatchCase>& cases) {
    for (const MatchCase& c : cases) {
        EXPECT_EQ(backstop.match(c.path, c.isDir, c.isLink), c.reason)
            << backstop.namespaceName() << ": " << c.path << (c.isDir ? " (folder)" : "") << (c.isLink ? " (link)" : "");
    }
}

class BackstopTest : public ::testing::Test {
protected:
    // Declared before the exclusions because their file path is built from it; it is also
    // destroyed after them.
    TempFolder temp;
    // Shared, so that several backstops built in one test see the same records.
    std::shared_ptr<Exclusion> exclusions = std::make_shared<Exclusion>(temp / "exclusions" / "ns.jsonl");
};

TEST_F(BackstopTest, MatchesInAnOrganisationNamespace) {
    // These two records test the order of the steps: "stamped/.git/config" and "repos/marked/x"
    // would also fit the gitDir and repos reasons, yet the rows expect the stamped record above
    // them to win.
    exclusions->record("stamped", Reason::stamped, kAt);
    exclusions->record("repos/marked", Reason::stamped, kAt);
    // Negated lines can't bring back what the earlier steps exclude.
    Backstop backstop("acme", "!.git/\n!repos/\n!repos/**\n!worktrees/\n*.log", exclusions);
    // Several paths come more than once with other flags, since the kind of item decides: "repos"
    // is excluded as a folder or a link but not as a plain file, and "a/.git" as a folder but not
    // as a file.
    expectMatches(backstop, {
        {"", true, false, std::nullopt},
        {"repos", true, false, Reason::repos},
        {"repos/x/y.txt", false, false, Reason::repos},
        {"repos", false, false, std::nullopt},
        {"repos", false, true, Reason::repos},
        {"repos/marked/x", false, false, Reason::stamped},
        {"a/repos", true, false, std::nullopt},
        {".git/config", false, false, Reason::gitDir},
        {"a/.git", false, false, std::nullopt},
        {"a/.git", true, false, Reason::gitDir},
        {".gitignore", true, false, std::nullopt},
        {"worktrees/x", false, false, Reason::syncignore},
        {"worktrees", true, false, Reason::syncignore},
        {"worktrees", false, false, std::nullopt},
        {"stamped/.git/config", false, false, Reason::stamped},
        {"stamped", true, false, Reason::stamped},
        {"a//b/x.log", false, false, Reason::syncignore},
        {"node_modules", true, false, Reason::syncignore},
        {"src/main.c", false, false, std::nullopt},
    });
}

// Here the excluded repos folder is the one inside an organisation's folder, so a top-level
// "repos" is ordinary, the reverse of the organisation namespace. The row with a doubled and a
// trailing slash expects the same answer as the tidy path.
TEST_F(BackstopTest, MatchesInThePersonalNamespace) {
    Backstop backstop("me", std::nullopt, exclusions);  // no .syncignore: the built-in lines still apply
    EXPECT_FALSE(backstop.rulesKnown());
    expectMatches(backstop, {
        {"organizations/acme/repos", true, false, Reason::repos},
        {"organizations/acme/repos/x/y", false, false, Reason::repos},
        {"organizations/acme/repos", false, true, Reason::repos},
        {"organizations/acme/repos", false, false, std::nullopt},
        {"organizations//acme/repos/", true, false, Reason::repos},
        {"repos", true, false, std::nullopt},
        {"repos/x", false, false, std::nullopt},
        {"organizations/acme/.git/HEAD", false, false, Reason::gitDir},
        {"worktrees/x", false, false, Reason::syncignore},
        {"x/.DS_Store", false, false, Reason::syncignore},
        {"organizations/acme/src", true, false, std::nullopt},
    });
}

// True just for a ProviderError of this domain and code. No refusal gives false, and an exception
// of another type passes through and fails the test.
bool throwsExcluded(const Backstop& backstop, const std::string& path, bool isDir) {
    try {
        backstop.refuseIfExcluded(path, isDir);
    } catch (const ProviderError& e) {
        return e.is(ProviderError::fileProviderDomain, ProviderError::excludedFromSync);
    }
    return false;
}

// Whether a backstop built as nobody, with the ".syncignore" file unreadable, forgets nothing.
bool forgetsNothingAsNobody(const Mirror& mirror, const std::shared_ptr<Exclusion>& exclusions) {
    // Without this account the check can't be made, and false makes the caller's expectation fail
    // instead of passing untested.
    struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return false;
    // The identity is dropped in a child because giving up all three user ids can't be undone, and
    // the test itself still has to change and read the files afterwards.
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user ids are dropped, the process may no longer change
        // its group. Both calls need the privilege to switch accounts, so an ordinary user running
        // the test gets exit status 2 and a failed check.
        if (::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
            ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
            ::_exit(2);
        }
        // Each way out is _exit, so the child never returns into the test runner or runs the
        // fixture's destructors, which belong to the parent. Status 0 means the rules were unknown
        // and nothing was forgotten, 1 that one of these failed, 3 that something was thrown.
        try {
            auto backstop = Backstop::forMirror("me", mirror, exclusions);
            ::_exit(!backstop.rulesKnown() && backstop.forgetStaleRecords().empty() ? 0 : 1);
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    // A failed fork (-1) and a child ended by a signal count as failure too.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(BackstopTest, RefusalsRecordAndRecordsOfRemovedLinesAreForgotten) {
    Mirror mirror(temp / "mirror");
    mirror.prepare();
    writeFile(temp / "mirror" / ".syncignore", "logs/\n");
    const fs::path file = exclusions->file();

    auto backstop = Backstop::forMirror("me", mirror, exclusions);
    EXPECT_TRUE(backstop.rulesKnown());
    EXPECT_TRUE(throwsExcluded(backstop, "logs", true));
    // The refusal itself made this record; nothing was recorded by hand before it.
    EXPECT_EQ(exclusions->covering("logs")->reason, Reason::syncignore);
    const std::string afterFolder = readFile(file);
    EXPECT_TRUE(throwsExcluded(backstop, "logs/today.txt", false));
    EXPECT_EQ(readFile(file), afterFolder);  // the folder covers it: nothing new
    EXPECT_NO_THROW(backstop.refuseIfExcluded("notes.txt", false));
    EXPECT_TRUE(throwsExcluded(backstop, "worktrees/w", true));
    EXPECT_TRUE(throwsExcluded(backstop, "a/worktrees", true));
    // Recorded by hand to show later that the "me" namespace keeps it while "acme" forgets it.
    exclusions->record("organizations/odd", Reason::syncignore, kAt);
    exclusions->record("kept", Reason::stamped, kAt);
    EXPECT_TRUE(backstop.forgetStaleRecords().empty());  // every rule still applies

    // The line goes, but the file can't be read: nothing is forgotten.
    writeFile(temp / "mirror" / ".syncignore", "");
    const std::string before = readFile(file);
    // No text means the rules are unknown, which must not be taken for a file without lines;
    // otherwise the "logs" record would go here.
    EXPECT_TRUE(Backstop("me", std::nullopt, exclusions).forgetStaleRecords().empty());
    // Lets the other account pass through the temporary folder, so that what stops it is the mode
    // of ".syncignore" itself.
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(temp / "mirror" / ".syncignore", fs::perms::none);
    EXPECT_TRUE(forgetsNothingAsNobody(mirror, exclusions));
    EXPECT_EQ(readFile(file), before);
    fs::permissions(temp / "mirror" / ".syncignore", fs::perms::owner_read | fs::perms::owner_write);

    // Readable again: removal lines for the syncignore records no rule matches, except under "worktrees" and,
    // in "me", under "organizations".
    auto next = Backstop::forMirror("me", mirror, exclusions);
    // "logs" is now matched by no line. "kept" stays as well, because its reason is stamped and no
    // ignore line ever stood behind it.
    auto removed = next.forgetStaleRecords();
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].path, "logs");
    EXPECT_FALSE(exclusions->covers("logs/today.txt"));
    for (const char* stays : {"worktrees/w", "a/worktrees", "organizations/odd", "kept"}) {
        EXPECT_TRUE(exclusions->covers(stays)) << stays;
    }
    EXPECT_NE(readFile(file).find("{\"path\":\"logs\",\"recordedAt\":"), std::string::npos);
    // The removal has taken effect, so a second pass finds nothing more to forget.
    EXPECT_TRUE(next.forgetStaleRecords().empty());

    // In an organisation namespace "organizations" is an ordinary folder.
    exclusions->record("organizations/odd2", Reason::syncignore, kAt);
    // The empty text, unlike nullopt, is a known set of rules with no lines of its own, so records
    // may be forgotten.
    auto org = Backstop("acme", "", exclusions).forgetStaleRecords();
    std::vector<std::string> orgPaths;
    for (const auto& r : org) orgPaths.push_back(r.path);
    // "organizations/odd" outlived the pass in "me" and goes only now; the records under
    // "worktrees" stay in this namespace too.
    EXPECT_EQ(orgPaths, (std::vector<std::string>{"organizations/odd", "organizations/odd2"}));
}

}  // namespace
