// Recovering items from folders of removed domain locations, on real folders in a temporary folder that
// stands in for the home folder; the marker is the real extended attribute, cross-checked with getfattr.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/tests/Forked.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "Vellumar/RecoveryMoveBack.hpp"
#include "VellumarKit/Mirror/Exclusion.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"

using namespace vellumar::kit;
using namespace vellumar::app;
using Entry = RecoveryMoveBack::Entry;
using Folder = RecoveryMoveBack::Folder;
using Move = RecoveryMoveBack::Move;
using Plan = RecoveryMoveBack::Plan;
namespace fs = std::filesystem;

namespace {

// What getfattr reads of the marker: its value, or none when the item has no such attribute.
std::optional<std::string> getfattr(const fs::path& item) {
    // The -h flag reads the item itself and does not follow a link, and --only-values prints the
    // bare value without a name or newline, so callers can compare the result with exactly "1".
    // The single quotes keep the shell from touching the # in the attribute name or spaces in the
    // path.
    std::string command = "getfattr -h --only-values -n 'user.com.apple.fileprovider.ignore#P' '" + item.string() +
                          "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[64];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // The exit status decides between the two results: a failing getfattr (no such attribute, no
    // such item) gives none, while an attribute with an empty value still gives an empty string.
    return ::pclose(pipe) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

// Writes the value "x", not the "1" that stamp writes, so a test can tell a marker that was there
// before from one written by a run. It returns void because ASSERT_EQ needs that; a failure leaves
// this helper but not the test that called it.
void mark(const fs::path& folder) {
    fs::create_directories(folder);
    ASSERT_EQ(::setxattr(folder.c_str(), RecoveryMoveBack::marker, "x", 1, 0), 0) << folder;
}

// Three shapes of organization: slug with a display name, slug alone, and a slug with a space in
// it. A folder named after the last one is recognized but gets no destination.
const std::vector<Org> orgs = {{"acme", "Acme"}, {"initech", std::nullopt}, {"Bad Slug", "Gone"}};

TEST(RecoveryNames, FolderNamesClassify) {
    // The UTF-8 bytes of an en dash; folder names are accepted with this dash as well as with a
    // plain hyphen.
    const std::string dash = "\xE2\x80\x93";
    struct Case {
        std::string name;
        std::optional<Folder> expected;
    };
    // Three outcomes are kept apart: mapped gives the place below the root, unmapped means a
    // recognized folder without a known place, and nullopt means the name is no candidate at all.
    // The name has to end in brackets holding a number: "(2)" and "(copy 4)" pass, while "(old)"
    // fails even after a "(2)". An organization matches by display name, by slug, or by both, as
    // in "-Acme (acme) (2)".
    const std::vector<Case> cases = {
        {"Vellumar-Vellumar (2)", Folder::mapped("")},
        {"VL-Vellumar " + dash + " Personal (3)", Folder::mapped("")},
        {"Vellumar-Vellumar " + dash + " Acme (2)", Folder::mapped("organizations/acme")},
        {"Vellumar-Vellumar - acme (2)", Folder::mapped("organizations/acme")},
        {"Vellumar-Vellumar -Acme (acme) (2)", Folder::mapped("organizations/acme")},
        {"Vellumar-Vellumar " + dash + " initech (copy 4)", Folder::mapped("organizations/initech")},
        {"Vellumar-Vellumar " + dash + " Acme (\xD9\xA3)", Folder::mapped("organizations/acme")},  // Arabic-Indic 3
        {"Vellumar-Vellumar " + dash + " Gone (2)", Folder::unmapped()},
        {"VL-Vellumar (2) (old)", std::nullopt},
        {"Vellumar-Vellumar (old)", std::nullopt},
        {"Vellumar-Vellumar", std::nullopt},
        {"Vellumar-VellumarX (2)", std::nullopt},
        {"Other (2)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(RecoveryMoveBack::folder(c.name, orgs), c.expected) << c.name;
}

TEST(RecoveryNames, CandidatesBesideTheDomainRootAndPreservedLocations) {
    TempFolder temp;
    for (const char* name : {"Vellumar-Vellumar", "Vellumar-Vellumar (2)", "Other (2)", "VL-Vellumar - Gone (1)"}) {
        fs::create_directories(temp / name);
    }
    const fs::path root = temp / "Vellumar-Vellumar";
    auto listed = RecoveryMoveBack::folders(root, orgs);
    // The domain root itself and "Other (2)" are left out. The list is ordered by path, not by
    // creation: "VL-" sorts before "Ve" because capital L comes before small e.
    const std::vector<RecoveryMoveBack::Located> expected = {{temp / "VL-Vellumar - Gone (1)", Folder::unmapped()},
                                                             {temp / "Vellumar-Vellumar (2)", Folder::mapped("")}};
    EXPECT_EQ(listed, expected);
    // A parent folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(RecoveryMoveBack::folders(temp / "missing" / "Vellumar-Vellumar", orgs).empty());

    // Preserved locations are merged by normalized path. "x/../VL-Vellumar - Gone (1)/" is the
    // folder already listed, so it adds no second entry but turns its unmapped place into
    // organizations/acme. The other two paths are new and follow the listed ones; the key "Not
    // Valid" leaves its folder unmapped.
    auto merged = RecoveryMoveBack::folders(listed, {{"acme", temp / "x" / ".." / "VL-Vellumar - Gone (1)/"},
                                                     {"VL-Vellumar", temp / "kept"},
                                                     {"Not Valid", temp / "odd"}});
    const std::vector<RecoveryMoveBack::Located> after = {
        {temp / "VL-Vellumar - Gone (1)", Folder::mapped("organizations/acme")},
        {temp / "Vellumar-Vellumar (2)", Folder::mapped("")},
        {temp / "kept", Folder::mapped("")},
        {temp / "odd", Folder::unmapped()}};
    EXPECT_EQ(merged, after);
    // The personal namespace "me" has the empty prefix, so its items go straight below the root.
    EXPECT_EQ(RecoveryMoveBack::folderForNamespace("me"), Folder::mapped(""));
}

// Only the root exists when a test starts. Each test builds the source it needs, and one relies on
// the source being absent.
class Recovery : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(root); }
    // The hook is handed each move before it is carried out, which lets a test change the
    // destination at that moment.
    Plan run(const std::string& prefix = "", std::function<void(const Move&)> hook = {}) {
        return RecoveryMoveBack::run(source, prefix, root, layout, hook);
    }
    // Flattens each scanned entry to one string, for example "docs/private/ stamped", so that
    // path, kind, marker and order are all compared at once.
    std::vector<std::string> paths(const std::string& prefix = "") {
        std::vector<std::string> out;
        for (const auto& e : RecoveryMoveBack::scan(source, prefix)) {
            out.push_back(e.path + (e.isDir ? "/" : "") + (e.stamped ? " stamped" : ""));
        }
        return out;
    }
    // Opens the namespace's exclusions file anew on each call, so the checks see what a run has
    // stored.
    Exclusion exclusions(const std::string& ns) { return Exclusion(layout.exclusions(ns)); }

    // Must stay the first member: source, root and layout are initialized from it in declaration
    // order, and it is destroyed after them.
    TempFolder temp;
    const fs::path source = temp / "Vellumar-Vellumar (2)";
    const fs::path root = temp / "Vellumar-Vellumar";
    AppGroupLayout layout{temp / "data"};
    platform::log::CaptureLogs logs;
};

TEST_F(Recovery, ScanStopsAtMovedKindsAndKeepsLinksAsLinks) {
    mark(source / "docs" / "private");
    writeFile(source / "docs" / "private" / "inner.txt", "");
    writeFile(source / "docs" / "a.txt", "");
    writeFile(source / "repos" / "r" / "x", "");
    mark(source / ".vl" / "session");
    writeFile(source / ".vl" / "session" / "s", "");
    fs::create_directories(temp / "outside" / "deep");
    fs::create_directory_symlink(temp / "outside", source / "link");
    // docs/private and repos are listed without their contents, since each would move as a whole.
    // Below .vl a marked folder does not stop the scan, so .vl/session/s appears. The link has no
    // trailing slash and nothing from "outside" follows it, so it was not entered.
    EXPECT_EQ(paths(), (std::vector<std::string>{".vl/", ".vl/session/ stamped", ".vl/session/s", "docs/", "docs/a.txt",
                                                 "docs/private/ stamped", "link", "repos/"}));
}

TEST_F(Recovery, ScanReachesThirteenLevels) {
    fs::path deep = source;
    std::string expectedDeepest;
    for (int level = 1; level <= 14; ++level) {
        deep /= "d";
        // Fourteen levels are made on disk but only thirteen go into the expected path; the
        // deepest entry sorts last because every shorter path is a prefix of it.
        if (level <= 13) expectedDeepest += (level > 1 ? "/d" : "d");
    }
    fs::create_directories(deep);
    auto found = paths();
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back(), expectedDeepest + "/");
}

TEST_F(Recovery, PlanMovesMarkedFoldersTopLevelKindsAndTheSessionFile) {
    // The entries are path, folder flag and marker flag, so the plan is tested without touching
    // the disk. They are deliberately out of order, while the expected moves and leftovers are
    // sorted. "repos" is a plain file here and still moves, because top-level kinds go by name.
    const std::vector<Entry> entries = {
        {"docs", true, false},           {"docs/private", true, true}, {"docs/a.txt", false, false},
        {"repos", false, false},         {"credentials", true, false}, {"x", true, false},
        {"x/repos", true, false},        {"x/marked", true, true},     {".vl", true, false},
        {".vl/session", false, false},   {"organizations", true, false},
        {"organizations/acme", true, false}, {"organizations/acme/.vl", true, false},
        {"organizations/acme/.vl/session", true, true},
    };
    // A move holds the path in the source, the path below the root, the namespace, and the path
    // within that namespace. For the personal prefix the paths are all equal.
    const std::vector<Move> moves = {{".vl/session", ".vl/session", "me", ".vl/session"},
                                     {"credentials", "credentials", "me", "credentials"},
                                     {"docs/private", "docs/private", "me", "docs/private"},
                                     {"repos", "repos", "me", "repos"},
                                     {"x/marked", "x/marked", "me", "x/marked"}};
    // A folder from which nothing moves is reported once, by its topmost path: "organizations"
    // stands for everything below it. "docs" and "x" each lose a marked folder, so only their
    // remaining children are named. "x/repos" stays because it is not at the top level, and the
    // marked folder at organizations/acme/.vl/session is not taken for a session file.
    EXPECT_EQ(RecoveryMoveBack::plan(entries, ""),
              (Plan{moves, {"docs/a.txt", "organizations", "x/repos"}}));

    // With a prefix, the destination becomes organizations/acme/repos, but the record uses
    // namespace "acme" and plain "repos". Leftovers stay relative to the source, hence "notes".
    const Plan org = RecoveryMoveBack::plan({{"repos", true, false}, {"notes", false, false}}, "organizations/acme");
    EXPECT_EQ(org, (Plan{{{"repos", "organizations/acme/repos", "acme", "repos"}}, {"notes"}}));
    EXPECT_EQ(RecoveryMoveBack::plan({}, ""), Plan{});
}

TEST_F(Recovery, RunMovesBackRecordsAndStamps) {
    mark(source / "docs" / "private");
    writeFile(source / "docs" / "private" / "key.txt", "secret");
    writeFile(source / "docs" / "a.txt", "a");
    writeFile(source / "repos" / "r.txt", "r");
    writeFile(source / ".vl" / "session", "s");
    const Plan done = run();
    EXPECT_EQ(done.leftovers, std::vector<std::string>{"docs/a.txt"});
    ASSERT_EQ(done.moves.size(), 3u);
    EXPECT_EQ(readFile(root / "docs" / "private" / "key.txt"), "secret");
    EXPECT_EQ(readFile(root / "repos" / "r.txt"), "r");
    EXPECT_EQ(readFile(root / ".vl" / "session"), "s");
    EXPECT_FALSE(fs::exists(source / "docs" / "private"));
    for (const char* path : {"docs/private", "repos", ".vl/session"}) {
        EXPECT_TRUE(RecoveryMoveBack::isStamped(root / path)) << path;
        // The run writes its own value on everything it moves: docs/private arrived with "x" and
        // now reads "1", and the other two had no marker before.
        EXPECT_EQ(getfattr(root / path), "1") << path;
        auto record = exclusions("me").covering(path);
        ASSERT_TRUE(record) << path;
        EXPECT_EQ(record->reason, Exclusion::Reason::stamped);
    }
    // The parent folder made at the destination is not stamped; only the moved item below it is.
    EXPECT_EQ(getfattr(root / "docs"), std::nullopt);
    const std::string moved = "moved " + (source / "repos").string() + " back to " + (root / "repos").string();
    auto lines = logs->messages("domains");
    EXPECT_NE(std::find(lines.begin(), lines.end(), moved), lines.end());

    // The source still holds docs/a.txt and an empty .vl. As nothing moves out of either folder
    // any more, the leftovers now name the whole folders, where the first run named docs/a.txt.
    EXPECT_EQ(run(), (Plan{{}, {".vl", "docs"}})) << "a second run finds nothing more to move";
}

TEST_F(Recovery, OccupiedDestinationIsNeverReplaced) {
    writeFile(source / "repos" / "mine.txt", "old");
    writeFile(root / "repos" / "theirs.txt", "new");
    // An item that could not be moved is listed as a leftover, not as a move.
    EXPECT_EQ(run(), (Plan{{}, {"repos"}}));
    EXPECT_EQ(readFile(source / "repos" / "mine.txt"), "old");
    EXPECT_FALSE(fs::exists(root / "repos" / "mine.txt"));
    // An occupied destination is noticed before anything is recorded, so not even the exclusions
    // file is created.
    EXPECT_FALSE(fs::exists(layout.exclusions("me"))) << "nothing recorded";
    EXPECT_EQ(logs->messages("domains"), std::vector<std::string>{"not moving " + (source / "repos").string() + ": " +
                                                                  (root / "repos").string() + " exists"});
}

TEST_F(Recovery, DestinationMadeDuringTheMoveIsNotReplacedAndTheRecordIsWithdrawn) {
    writeFile(source / "credentials" / "key", "k");
    writeFile(source / "organizations" / "acme" / "repos" / "r", "r");
    // This record exists before the run, while "credentials" has none. The pair shows that a
    // failed move takes back only a record it added itself.
    exclusions("acme").record("repos", Exclusion::Reason::repos, std::chrono::system_clock::now());
    // Each destination is empty when the run starts and filled just before the move, so an earlier
    // existence check cannot catch it; the move itself has to refuse.
    const Plan done = run("", [&](const Move& move) {
        fs::create_directories(root / move.to);
        writeFile(root / move.to / "raced", "x");
    });
    EXPECT_EQ(done, (Plan{{}, {"credentials", "organizations/acme/repos"}}));
    EXPECT_EQ(readFile(source / "credentials" / "key"), "k");
    EXPECT_FALSE(fs::exists(root / "credentials" / "key"));
    EXPECT_FALSE(exclusions("me").covers("credentials")) << "the record this run wrote is withdrawn";
    EXPECT_TRUE(exclusions("acme").covers("repos")) << "an earlier record stays";
}

TEST_F(Recovery, DestinationFolderSwappedForALinkReceivesNothing) {
    mark(source / "docs" / "private");
    writeFile(source / "docs" / "private" / "key", "k");
    fs::create_directories(temp / "outside");
    // Followed as an ordinary path, root/docs/private would land in "outside", where nothing is in
    // the way. The move has to fail on the link, not merely on an occupied name.
    fs::create_directory_symlink(temp / "outside", root / "docs");
    EXPECT_EQ(run(), (Plan{{}, {"docs/private"}}));
    EXPECT_TRUE(fs::is_empty(temp / "outside"));
    EXPECT_EQ(readFile(source / "docs" / "private" / "key"), "k");
    EXPECT_FALSE(exclusions("me").covers("docs/private"));
    auto lines = logs->messages("domains");
    ASSERT_EQ(lines.size(), 1u);
    // This failure is logged as "can't move", unlike the "not moving" line for a destination that
    // is already occupied.
    EXPECT_TRUE(lines[0].starts_with("can't move " + (source / "docs" / "private").string() + " back: ")) << lines[0];
}

TEST_F(Recovery, MovedSessionLinkStaysALinkAndItsTargetUnmarked) {
    writeFile(temp / "target", "t");
    fs::create_directories(source / ".vl");
    fs::create_symlink(temp / "target", source / ".vl" / "session");
    EXPECT_EQ(run().moves.size(), 1u);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / ".vl" / "session")));
    // Linux allows user attributes on files and folders but not on symbolic links, and setting one
    // through the link would mark the target. The moved link is therefore covered by its exclusion
    // record alone.
    EXPECT_FALSE(RecoveryMoveBack::isStamped(temp / "target"));
    EXPECT_TRUE(exclusions("me").covers(".vl/session"));
}

TEST_F(Recovery, UnreadableSourceIsOneEmptyLeftover) {
    // The source was never created. The empty path among the leftovers stands for the source
    // itself, which separates a failed scan from a source with nothing to move, whose plan is
    // empty.
    EXPECT_EQ(run(), (Plan{{}, {""}}));
    auto entries = logs->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, platform::log::Level::error);
    EXPECT_TRUE(entries[0].message.starts_with("can't read " + source.string() + ": ")) << entries[0].message;
}

TEST_F(Recovery, UnreadableFolderBelowTheSourceMovesNothing) {
    writeFile(source / "repos" / "r", "r");
    fs::create_directories(source / "docs" / "closed");
    // Opens everything on the way to the child process, so that docs/closed, set to mode 0 next,
    // is the only folder it cannot read.
    for (const fs::path& open : {temp.path(), source, source / "docs", root}) ::chmod(open.c_str(), 0777);
    ::chmod((source / "docs" / "closed").c_str(), 0);
    // Root ignores permission bits, so the run happens in an unprivileged process whose verdict
    // comes back as its status: 0 for the expected plan, 1 for another plan, 2 when repos was not
    // readable and the setup proves nothing.
    int status = forked::runUnprivileged([&] {
        if (::access((source / "repos").c_str(), R_OK | X_OK) != 0) return 2;  // the source itself is readable
        return RecoveryMoveBack::run(source, "", root, layout) == Plan{{}, {""}} ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(source / "repos" / "r"), "r");
    // repos was readable and would have moved, but one unreadable folder stops the whole run; a
    // partial scan is not acted on.
    EXPECT_FALSE(fs::exists(root / "repos"));
}

TEST_F(Recovery, MoveAcrossFileSystemsCopiesAndStamps) {
    // mkdtemp overwrites the six X characters in this string with the real name, which is why it
    // needs a writable buffer and the path is taken from it afterwards.
    std::string pattern = "/dev/shm/vl-recovery-XXXXXX";
    if (!fs::is_directory("/dev/shm") || !::mkdtemp(pattern.data())) GTEST_SKIP() << "no tmpfs at /dev/shm";
    const fs::path other = pattern;
    struct ::stat a {}, b {};
    ::stat(other.c_str(), &a);
    ::stat(root.c_str(), &b);
    // A rename works only within one file system. Equal device numbers would mean the copying path
    // is not exercised, so the test cleans up and skips.
    if (a.st_dev == b.st_dev) {
        fs::remove_all(other);
        GTEST_SKIP() << "/dev/shm is on the same file system as the temporary folder";
    }
    writeFile(other / "repos" / "r" / "x.txt", "x");
    const Plan done = RecoveryMoveBack::run(other, "", root, layout);
    // Removed before the checks, so what they read must be a full copy, and a failing check leaves
    // nothing behind in /dev/shm.
    fs::remove_all(other);
    EXPECT_EQ(done.moves, (std::vector<Move>{{"repos", "repos", "me", "repos"}}));
    EXPECT_EQ(readFile(root / "repos" / "r" / "x.txt"), "x");
    EXPECT_EQ(getfattr(root / "repos"), "1");
}

TEST(RecoveryMarker, StampAndReadBack) {
    TempFolder temp;
    fs::create_directories(temp / "f");
    EXPECT_FALSE(RecoveryMoveBack::isStamped(temp / "f"));
    RecoveryMoveBack::stamp(temp / "f");
    EXPECT_TRUE(RecoveryMoveBack::isStamped(temp / "f"));
    EXPECT_EQ(getfattr(temp / "f"), "1");
    // A missing item reads as not stamped and does not throw.
    EXPECT_FALSE(RecoveryMoveBack::isStamped(temp / "missing"));
}

TEST(RecoveryMarker, FileSystemWithoutUserAttributesFailsLoudly) {
    const fs::path sys = "/sys/kernel";
    if (!fs::is_directory(sys)) GTEST_SKIP() << "no sysfs at /sys/kernel";
    // Reading is lenient where writing is strict: without attribute support isStamped answers
    // false, while stamp throws, so an item cannot silently stay unmarked.
    EXPECT_FALSE(RecoveryMoveBack::isStamped(sys));
    try {
        RecoveryMoveBack::stamp(sys);
        ADD_FAILURE() << "no error";
    } catch (const platform::fileprovider::ProviderError& e) {
        EXPECT_TRUE(e.is(platform::fileprovider::ProviderError::cocoaDomain, 512));
        EXPECT_EQ(e.message(), "can't set the do-not-sync marker on /sys/kernel: Operation not supported");
    }
    EXPECT_FALSE(RecoveryMoveBack::isStamped(sys));
}

}  // namespace
