/*
 * Checks the file helpers against a real file system, then the fixed text forms of dates and JSON.
 * Where one process isn't enough, a test forks: the child competes for a lock or runs under a file
 * size limit, and its exit status carries the result back through waitpid. Tests that touch files
 * work in a TempFolder of their own and often count its entries at the end, which exposes
 * temporaries left behind.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Files/Iso8601.hpp"
#include "Platform/Files/Json.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "TempFolder.hpp"

using namespace platform::files;
namespace fs = std::filesystem;

namespace {
// Keeps the permission, set-id and sticky bits and drops the file type. If stat fails, the zeroed
// struct gives 0, which matches none of the modes expected here.
mode_t modeOf(const fs::path& p) {
    struct stat info {};
    ::stat(p.c_str(), &info);
    return info.st_mode & 07777;
}

// Counts direct entries, hidden ones included, so a leftover dot-named temporary shows up.
int entriesIn(const fs::path& folder) {
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(folder)) ++n;
    return n;
}
}  // namespace

TEST(SharedFile, TwoProcessesLoseNoUpdateInConcurrentReadModifyWrites) {
    TempFolder tmp;
    fs::path counter = tmp / "counter.json";
    fs::path lock = tmp / "counter.lock";
    writeAtomically(counter, "0");
    constexpr int perProcess = 500;
    auto work = [&] {
        for (int i = 0; i < perProcess; ++i) {
            // The lock has to span both the read and the write. Otherwise both processes could
            // read 7 and both write 8, losing one update.
            withLock(lock, [&] {
                int value = std::stoi(readFile(counter).value());
                writeAtomically(counter, std::to_string(value + 1));
            });
        }
    };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on every path, so it neither runs the destructors of objects
    // copied from the parent nor goes on into the remaining tests.
    if (child == 0) {
        try {
            work();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    work();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readFile(counter).value(), std::to_string(2 * perProcess));
    EXPECT_EQ(modeOf(lock), 0600u);
    // The two entries are counter.json and counter.lock.
    EXPECT_EQ(entriesIn(tmp.path()), 2);  // no temporary file left behind
}

TEST(SharedFile, AWriteThatFailsHalfWayLeavesTheOldFile) {
    TempFolder tmp;
    fs::path file = tmp / "status.json";
    writeAtomically(file, "old contents");
    // The child may write at most 4 KiB per file, so the 1 MiB write fails part-way with EFBIG.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The limit and the ignored signal apply to the child alone. With SIGXFSZ at its default,
    // crossing the limit would kill the child before the write could return EFBIG.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Exit status 0 means EFBIG was reported, 2 another file error, and 3 that the write went
        // through.
        try {
            writeAtomically(file, std::string(1 << 20, 'x'));
        } catch (const FileError& e) {
            ::_exit(e.code() == EFBIG ? 0 : 2);
        }
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(file).value(), "old contents");
    // Only status.json is left: the part-written temporary was removed on failure.
    EXPECT_EQ(entriesIn(tmp.path()), 1);
}

TEST(SharedFile, WritesReplaceWholeFilesWithTheirModeAndReportFailuresInOneLine) {
    TempFolder tmp;
    fs::path secret = tmp / "credentials.json";
    writeAtomically(secret, "a", 0600);
    writeAtomically(secret, "bb", 0600);
    EXPECT_EQ(readFile(secret).value(), "bb");
    EXPECT_EQ(modeOf(secret), 0600u);
    EXPECT_EQ(readFile(tmp / "missing"), std::nullopt);
    try {
        // The missing parent isn't created; the error names the target path, not a temporary.
        writeAtomically(tmp / "no-such-folder" / "x.json", "{}");
        FAIL();
    } catch (const FileError& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_EQ(std::string(e.what()),
                  "can't write " + (tmp / "no-such-folder" / "x.json").string() + ": No such file or directory");
    }
    // Only a missing file reads as nullopt; a path that exists but can't be read as a file throws.
    EXPECT_THROW(readFile(tmp.path()), FileError);  // a folder
}

TEST(SharedFile, ANamedTemporaryIsNeverWrittenThrough) {
    TempFolder tmp;
    writeAtomically(tmp / "credentials.json", "new", 0600, ".credentials.A");
    EXPECT_EQ(readFile(tmp / "credentials.json").value(), "new");
    EXPECT_EQ(readFile(tmp / ".credentials.A"), std::nullopt);
    // A file already at the temporary's name makes the write fail, leaving both that file and the
    // target as they were.
    writeAtomically(tmp / ".credentials.B", "someone's", 0644);
    EXPECT_THROW(writeAtomically(tmp / "credentials.json", "newer", 0600, ".credentials.B"), FileError);
    EXPECT_EQ(readFile(tmp / ".credentials.B").value(), "someone's");
    EXPECT_EQ(readFile(tmp / "credentials.json").value(), "new");
}

TEST(SharedFile, MoveItemNeverReplaces) {
    TempFolder tmp;
    writeAtomically(tmp / "a", "a");
    writeAtomically(tmp / "b", "b");
    fs::create_directories(tmp / "empty");
    fs::create_directories(tmp / "folder");
    // A plain rename would succeed in both cases, since it replaces an existing file and also an
    // empty folder.
    for (const auto& [from, to] : {std::pair{"a", "b"}, std::pair{"folder", "empty"}}) {
        try {
            moveItem(tmp / from, tmp / to);
            ADD_FAILURE() << from;
        } catch (const FileError& e) {
            EXPECT_EQ(e.code(), EEXIST);
            EXPECT_EQ(std::string(e.what()), "can't move " + (tmp / from).string() + " to " + (tmp / to).string() +
                                                 ": File exists");
        }
    }
    EXPECT_EQ(readFile(tmp / "b").value(), "b");
    moveItem(tmp / "a", tmp / "c");
    EXPECT_EQ(readFile(tmp / "c").value(), "a");
    EXPECT_EQ(readFile(tmp / "a"), std::nullopt);
}

TEST(SharedFile, InAnOpenFolderEveryOperationStaysInThatFolder) {
    TempFolder tmp;
    fs::create_directories(tmp / "checked");
    fs::create_directories(tmp / "other");
    const int folder = ::open((tmp / "checked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // The checked folder's path is now a link to another one; the descriptor still names the checked folder.
    fs::rename(tmp / "checked", tmp / "moved");
    // From here on, anything resolved by path would land in "other", which is checked to be empty
    // at the end.
    fs::create_directory_symlink(tmp / "other", tmp / "checked");

    writeAtomically(folder, "a", "a", 0600, ".a.tmp");
    EXPECT_EQ(readFile(tmp / "moved" / "a").value(), "a");
    EXPECT_EQ(modeOf(tmp / "moved" / "a"), 0600u);
    EXPECT_EQ(readRegularFile(folder, "a", 16), "a");
    // One byte exceeds a limit of 0, and the result is nullopt rather than a shortened read.
    EXPECT_EQ(readRegularFile(folder, "a", 0), std::nullopt);  // larger than allowed
    moveItem(folder, "a", "b");
    EXPECT_EQ(readFile(tmp / "moved" / "b").value(), "a");
    writeAtomically(folder, "c", "c", 0600, ".c.tmp");
    EXPECT_THROW(moveItem(folder, "b", "c"), FileError);  // never replaces
    EXPECT_EQ(readFile(tmp / "moved" / "c").value(), "c");
    // The target is a readable file in the same folder, so only the link itself can be the reason
    // for nullopt.
    fs::create_symlink(tmp / "moved" / "c", tmp / "moved" / "link");
    EXPECT_EQ(readRegularFile(folder, "link", 16), std::nullopt);  // not followed
    EXPECT_TRUE(fs::is_empty(tmp / "other"));
    ::close(folder);
}

TEST(SharedFile, CreateDirectoriesMakesParentsWithTheModeAndLeavesExistingFolders) {
    TempFolder tmp;
    ::chmod(tmp.path().c_str(), 0755);
    createDirectories(tmp / "data/fileprovider/status", 0700);
    EXPECT_EQ(modeOf(tmp / "data"), 0700u);
    EXPECT_EQ(modeOf(tmp / "data/fileprovider/status"), 0700u);
    EXPECT_EQ(modeOf(tmp.path()), 0755u);
    createDirectories(tmp / "data/fileprovider/status", 0700);  // existing: fine
    // The umask belongs to the whole process. Fixing it at 022 makes the default mode predictable,
    // and it's put back before the checks.
    mode_t mask = ::umask(022);
    createDirectories(tmp / "plain/a");
    ::umask(mask);
    EXPECT_EQ(modeOf(tmp / "plain/a"), 0755u);
    writeAtomically(tmp / "file", "x");
    EXPECT_THROW(createDirectories(tmp / "file/sub"), FileError);
}

TEST(Iso8601, FormatsWholeSecondsInUtcAndParsesZonesAndFractions) {
    Date date = Date(std::chrono::seconds(1772366405)) + std::chrono::milliseconds(750);
    EXPECT_EQ(formatIso8601(date), "2026-03-01T12:00:05Z");
    EXPECT_EQ(parseIso8601("2026-03-01T12:00:05Z"), Date(std::chrono::seconds(1772366405)));
    EXPECT_EQ(parseIso8601("2026-03-01T12:00:05.750Z"), date);
    // Offsets are taken off to reach UTC: 14:00:05 minus 2 hours and 11:30:05 plus 30 minutes are
    // both 12:00:05. The colon in the offset is optional.
    EXPECT_EQ(parseIso8601("2026-03-01T14:00:05+02:00"), Date(std::chrono::seconds(1772366405)));
    EXPECT_EQ(parseIso8601("2026-03-01T11:30:05-0030"), Date(std::chrono::seconds(1772366405)));
    // Refused are a missing time or zone, a day or hour out of range, trailing text, a space for
    // the T, and a dot without digits.
    for (const char* bad : {"", "2026-03-01", "2026-03-01T12:00:05", "2026-02-30T12:00:05Z", "2026-03-01T24:00:00Z",
                            "2026-03-01T12:00:05Zjunk", "2026-03-01 12:00:05Z", "2026-03-01T12:00:05.Z"})
        EXPECT_EQ(parseIso8601(bad), std::nullopt) << bad;
    EXPECT_EQ(formatIso8601(Date(std::chrono::seconds(0))), "1970-01-01T00:00:00Z");
}

TEST(Iso8601, TheStrictFormTakesOnlyWholeSecondsInUtcWithZ) {
    EXPECT_EQ(parseIso8601Strict("2026-03-01T12:00:05Z"), Date(std::chrono::seconds(1772366405)));
    // Some of these name valid moments, even the very same one as +00:00 does, yet any spelling
    // other than the one formatIso8601 writes is refused.
    for (const char* other : {"2026-03-01T12:00:05.750Z", "2026-03-01T12:00:05+00:00", "2026-03-01t12:00:05Z",
                              "2026-03-01T12:00:05z", "2026-03-01T12:00:05", "2026-02-30T12:00:05Z", " 2026-03-01T12:00:05Z"})
        EXPECT_EQ(parseIso8601Strict(other), std::nullopt) << other;
}

TEST(Json, SortedKeysGiveTheSameBytesWhateverTheInsertionOrder) {
    nlohmann::json a, b;
    a["zeta"] = 1;
    a["alpha"] = {{"y", "a/b"}, {"x", true}};
    b["alpha"] = {{"x", true}, {"y", "a/b"}};
    b["zeta"] = 1;
    // Keys are sorted at every level, with no whitespace and the slash left unescaped.
    EXPECT_EQ(sortedJson(a), R"({"alpha":{"x":true,"y":"a/b"},"zeta":1})");
    EXPECT_EQ(sortedJson(a), sortedJson(b));
    TempFolder tmp;
    writeJsonAtomically(tmp / "anchor.json", b);
    // The file holds exactly these bytes, without a trailing newline.
    EXPECT_EQ(readFile(tmp / "anchor.json").value(), sortedJson(a));
}
