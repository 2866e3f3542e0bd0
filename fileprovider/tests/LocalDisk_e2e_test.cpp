// The mounted folder behaves like a local disk under what shells, editors and git do to it: every byte kept,
// nothing sent that must stay here, and the other device of the account ends with the same files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

#include "fileprovider/tests/MountFixture.hpp"

using namespace mounttest;

namespace {

class LocalDiskE2E : public MountFixture {
protected:
    void SetUp() override {
        if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
        served = start();
        me = device("me");
    }
    // Runs a shell command line in the mounted folder; fails the test when it fails.
    std::string sh(const std::string& script) {
        auto result = run("bash", {"-c", "cd \"$1\" && " + script, "bash", folder.string()});
        EXPECT_TRUE(result.succeeded()) << script << ": " << result.standardError;
        // As on a local disk, no step of it fails (a loop's status is only its last step's).
        EXPECT_EQ(result.standardError, "") << script;
        return result.standardOutput;
    }
    // Names of conflict copies in a folder tree.
    static std::vector<std::string> conflictCopies(const fs::path& top) {
        std::vector<std::string> found;
        if (!fs::is_directory(top)) return found;
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            if (entry.path().filename().string().find("conflicted copy") != std::string::npos) {
                found.push_back(entry.path().filename().string());
            }
        }
        return found;
    }
    // The regular files of the other device's "me" with their bytes (its state folder is elsewhere).
    std::map<std::string, std::string> otherFiles() {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(other("me"))) {
            if (entry.is_regular_file() && !entry.is_symlink()) {
                out[fs::relative(entry.path(), other("me")).string()] = readAll(entry.path());
            }
        }
        return out;
    }
    // The other device's files with their sizes, for failure messages.
    std::string otherListing() {
        std::string out;
        for (const auto& [path, bytes] : otherFiles()) out += path + " (" + std::to_string(bytes.size()) + " bytes) ";
        return out;
    }
    // Until the other device, after a pass, holds exactly these files below `under`.
    bool otherHolds(const std::map<std::string, std::string>& expected, const std::string& under = "") {
        if (me->runOnce().error) return false;
        std::map<std::string, std::string> below;
        for (const auto& [path, bytes] : otherFiles()) {
            if (under.empty() || path.starts_with(under)) below[path] = bytes;
        }
        return below == expected;
    }

    std::unique_ptr<Server> served;
    SyncEngine::Ptr me;
};

TEST_F(LocalDiskE2E, RedirectionsAndConcurrentWritersKeepEveryByte) {
    // `cmd > new` (bash opens, dup2s and closes the first descriptor before it writes), twenty in a row.
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 20; ++i) {
        sh("echo line " + std::to_string(i) + " > r" + std::to_string(i) + ".txt");
        expected["r" + std::to_string(i) + ".txt"] = "line " + std::to_string(i) + "\n";
    }
    // Two saves of one new file with no gap between them: as on a local disk, one file of the two writes (the
    // longer one's last byte stays when the shorter one writes last).
    sh("(echo first save > twice.txt & echo second save > twice.txt & wait)");
    const std::string twice = readAll(folder / "twice.txt");
    EXPECT_TRUE(twice == "first save\n" || twice == "second save\n" || twice == "first save\n\n") << twice;
    expected["twice.txt"] = twice;
    // dd into a new file without truncating, as when a tool writes blocks in place.
    writeBytes(temp / "blocks.bin", randomBytes(300 << 10, 7));
    sh("dd if=\"" + (temp / "blocks.bin").string() + "\" of=blocks.bin bs=64k conv=notrunc status=none");
    expected["blocks.bin"] = readAll(temp / "blocks.bin");

    for (const auto& [name, bytes] : expected) EXPECT_EQ(readAll(folder / name), bytes) << name;
    EXPECT_TRUE(eventually([&] { return otherHolds(expected); })) << otherListing();
    EXPECT_TRUE(conflictCopies(folder).empty()) << conflictCopies(folder).front();
    EXPECT_TRUE(conflictCopies(other("me")).empty());
}

TEST_F(LocalDiskE2E, TwoAppendersKeepEveryLine) {
    sh("(for i in $(seq 150); do echo a$i >> log.txt; done & for i in $(seq 150); do echo b$i >> log.txt; done & wait)");
    const std::string log = readAll(folder / "log.txt");
    EXPECT_EQ(log.find('\0'), std::string::npos);
    std::multiset<std::string> lines;
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) lines.insert(log.substr(at, end - at));
    EXPECT_EQ(lines.size(), 300u);
    for (int i = 1; i <= 150; ++i) {
        EXPECT_EQ(lines.count("a" + std::to_string(i)), 1u) << i;
        EXPECT_EQ(lines.count("b" + std::to_string(i)), 1u) << i;
    }
    EXPECT_TRUE(eventually([&] { return !me->runOnce().error && readAll(other("me") / "log.txt") == log; }));
    EXPECT_TRUE(conflictCopies(folder).empty()) << conflictCopies(folder).front();
    EXPECT_TRUE(conflictCopies(other("me")).empty());
}

TEST_F(LocalDiskE2E, OpenFilesHaveTheirItemAtOnce) {
    // Stat'ed and renamed by name before it is closed; it ends at its new name with what was written.
    const int fd = ::open((folder / "draft.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "draft\n", 6), 6);
    struct stat st {};
    EXPECT_EQ(::stat((folder / "draft.txt").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 6);
    EXPECT_TRUE(run("mv", {(folder / "draft.txt").string(), (folder / "final.txt").string()}).succeeded());
    ASSERT_EQ(::write(fd, "more\n", 5), 5);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    EXPECT_FALSE(fs::exists(folder / "draft.txt"));
    EXPECT_EQ(readAll(folder / "final.txt"), "draft\nmore\n");

    // Grown by truncate: size and bytes at once.
    sh("printf abc > grown.bin && truncate -s 10000 grown.bin");
    EXPECT_EQ(fs::file_size(folder / "grown.bin"), 10000u);
    const std::string grown = readAll(folder / "grown.bin");
    EXPECT_EQ(grown.size(), 10000u);
    EXPECT_EQ(grown.substr(0, 3), "abc");

    // Removed while open: it stays gone.
    const int held = ::open((folder / "gone.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::write(held, "x", 1), 1);
    EXPECT_EQ(::unlink((folder / "gone.txt").c_str()), 0);
    ASSERT_EQ(::write(held, "y", 1), 1);
    EXPECT_EQ(::close(held), 0);
    // A name used again right after its removal keeps its new file.
    sh("echo one > again.txt && rm again.txt && echo two > again.txt && mkdir d && rmdir d && mkdir d && echo in > d/f");

    std::map<std::string, std::string> expected{{"final.txt", "draft\nmore\n"}, {"grown.bin", grown},
                                                {"again.txt", "two\n"}, {"d/f", "in\n"}};
    EXPECT_TRUE(eventually([&] { return otherHolds(expected); })) << otherListing();
    EXPECT_FALSE(fs::exists(folder / "gone.txt"));
    EXPECT_EQ(readAll(folder / "again.txt"), "two\n");
    EXPECT_TRUE(conflictCopies(folder).empty());
}

TEST_F(LocalDiskE2E, IgnoredNamesAreLocalFilesAndSavesThroughThemSync) {
    shared(*me, "doc.txt", "old\n");
    // An editor's save: the new content written under a temporary name, then renamed over the file.
    sh("printf 'new\\n' > doc.txt.tmp && mv doc.txt.tmp doc.txt");
    EXPECT_EQ(readAll(folder / "doc.txt"), "new\n");
    EXPECT_FALSE(fs::exists(folder / "doc.txt.tmp"));
    // Ignored files are created, listed, read, written and renamed like any file, and never uploaded.
    sh("echo backup > notes~ && echo more >> notes~ && echo swap > .x.swp && mv .x.swp .y.swp");
    EXPECT_EQ(readAll(folder / "notes~"), "backup\nmore\n");
    EXPECT_NE(sh("ls -a").find(".y.swp"), std::string::npos);
    // A rename to an ignored name happens whole: the file stays here and leaves the server.
    shared(*me, "keep.txt", "keep\n");
    sh("mv keep.txt keep.txt~");
    EXPECT_EQ(readAll(folder / "keep.txt~"), "keep\n");
    EXPECT_FALSE(fs::exists(folder / "keep.txt"));
    // And back to a synced name: a synced file again.
    sh("mv keep.txt~ kept.txt");
    // A name that is not UTF-8 can never sync: it stays a local file, listed and readable.
    const std::string latin1 = std::string("caf") + char(0xE9) + ".txt";
    writeBytes(folder / latin1, "latin\n");
    EXPECT_EQ(readAll(folder / latin1), "latin\n");
    EXPECT_NE(sh("ls").find(latin1), std::string::npos);
    // A file where the folder keeps local items (organizations/ of an organisation the account isn't in).
    sh("mkdir -p organizations/other && echo local > organizations/other/note.txt");
    EXPECT_EQ(readAll(folder / "organizations" / "other" / "note.txt"), "local\n");

    EXPECT_TRUE(eventually([&] { return otherHolds({{"doc.txt", "new\n"}, {"kept.txt", "keep\n"}}); }))
        << otherListing();
    EXPECT_EQ(readAll(folder / "notes~"), "backup\nmore\n");
    EXPECT_TRUE(conflictCopies(folder).empty());
}

TEST_F(LocalDiskE2E, RenamesAreWholeOrNothing) {
    shared(*me, "a.txt", "aaaa\n");
    shared(*me, "b.txt", "bbbb\n");
    // A refused rename over a file (into another namespace) leaves the target in place.
    sh("echo plan > organizations/acme/plan.txt");
    EXPECT_EQ(::rename((folder / "a.txt").c_str(), (folder / "organizations" / "acme" / "plan.txt").c_str()), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(readAll(folder / "organizations" / "acme" / "plan.txt"), "plan\n");
    EXPECT_EQ(readAll(folder / "a.txt"), "aaaa\n");
    // A folder can't move into itself.
    sh("mkdir -p top/inner");
    EXPECT_EQ(::rename((folder / "top").c_str(), (folder / "top" / "inner" / "top").c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    // A replacing rename: the other device ends with only the target, with the source's bytes.
    sh("mv a.txt b.txt");
    EXPECT_TRUE(eventually([&] { return otherHolds({}, "a.txt") && otherHolds({{"b.txt", "aaaa\n"}}, "b.txt"); }));
    // Two files of one size written within a second, swapped by renames.
    sh("printf 1111 > p.txt && printf 2222 > q.txt");
    EXPECT_TRUE(eventually([&] { return otherHolds({{"p.txt", "1111"}}, "p.txt") && otherHolds({{"q.txt", "2222"}}, "q.txt"); }));
    sh("mv p.txt t.txt && mv q.txt p.txt && mv t.txt q.txt");
    EXPECT_TRUE(eventually([&] { return otherHolds({{"p.txt", "2222"}}, "p.txt") && otherHolds({{"q.txt", "1111"}}, "q.txt"); }));
    // Nothing comes back later.
    for (int pass = 0; pass < 3; ++pass) ASSERT_FALSE(me->runOnce().error);
    EXPECT_FALSE(fs::exists(other("me") / "a.txt"));
    EXPECT_FALSE(fs::exists(folder / "a.txt"));
    EXPECT_EQ(readAll(other("me") / "b.txt"), "aaaa\n");
}

TEST_F(LocalDiskE2E, TimesModesAndSparseFiles) {
    sh("echo t > times.txt && touch -d '2020-01-02 03:04:05 UTC' times.txt");
    struct stat st {};
    ASSERT_EQ(::stat((folder / "times.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1577934245);
    // Permission bits are kept (on this machine), never dropped with success; set-id bits are refused.
    sh("chmod +x times.txt && chmod 640 grown.txt 2>/dev/null; echo > grown.txt && chmod 640 grown.txt");
    ASSERT_EQ(::stat((folder / "times.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((folder / "grown.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(sh("echo 'echo ran' > run.sh && chmod +x run.sh && ./run.sh"), "ran\n");
    EXPECT_FALSE(run("chmod", {"u+s", (folder / "times.txt").string()}).succeeded());
    // A sparse file keeps its holes in the system's store.
    sh("truncate -s 1G sparse.bin && printf end >> sparse.bin");
    EXPECT_EQ(fs::file_size(folder / "sparse.bin"), (1ull << 30) + 3);
    // Holes stay holes in the system's store and in the namespace's mirror.
    for (const fs::path& where : {manager->systemFolder(domainId), data}) {
        auto du = run("du", {"-s", "-k", where.string()});
        ASSERT_TRUE(du.succeeded()) << du.standardError;
        EXPECT_LT(std::stoull(du.standardOutput), 64u * 1024) << where << ": " << du.standardOutput;
    }
}

TEST_F(LocalDiskE2E, AFileWrittenWhileTheServerIsDownArrivesOnce) {
    server.control("POST", "faults", {{"path", "/v1/sync/*"}, {"status", 503}, {"times", 100000}});
    sh("echo draft > draft.txt && echo more >> draft.txt");
    sh("echo offline > other.txt && mv other.txt renamed.txt");
    EXPECT_EQ(readAll(folder / "draft.txt"), "draft\nmore\n");
    server.control("DELETE", "faults", nlohmann::json::object());
    EXPECT_TRUE(eventually([&] { return otherHolds({{"draft.txt", "draft\nmore\n"}, {"renamed.txt", "offline\n"}}); }))
        << otherListing();
    EXPECT_TRUE(conflictCopies(folder).empty());
}

TEST_F(LocalDiskE2E, SyncedFilesAreRenamedAndMovedWhileTheServerIsUnreachable) {
    auto other = device("me");
    shared(*other, "notes.txt", "notes\n");
    sh("mkdir -p docs && echo kept > docs/kept.txt");
    ASSERT_TRUE(eventually([&] { return otherHolds({{"notes.txt", "notes\n"}, {"docs/kept.txt", "kept\n"}}); }))
        << otherListing();
    server.stop();
    sh("mv notes.txt renamed.txt && mv docs/kept.txt kept.txt && mv docs papers");
    EXPECT_EQ(sh("cat renamed.txt kept.txt && ls -A papers && test ! -e notes.txt && test ! -e docs"), "notes\nkept\n");
    sh("touch -m -d @1700000000 renamed.txt && echo more >> kept.txt");
    server.restart(true);
    EXPECT_TRUE(eventually([&] { return otherHolds({{"renamed.txt", "notes\n"}, {"kept.txt", "kept\nmore\n"}}); }))
        << otherListing();
    EXPECT_TRUE(fs::is_directory(this->other("me") / "papers"));
    EXPECT_TRUE(conflictCopies(folder).empty());
}

TEST_F(LocalDiskE2E, LinksFromAnotherDeviceAreLinks) {
    // A link another device committed to a file that is private here.
    const fs::path secret = temp / "secret.txt";
    writeBytes(secret, "private\n");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(secret, other("me") / "link");
    writeBytes(other("me") / "beside.txt", "beside\n");
    commit(*me);
    hint();
    ASSERT_TRUE(eventually([&] { return fs::exists(folder / "beside.txt"); }));
    struct stat st {};
    ASSERT_TRUE(eventually([&] { return ::lstat((folder / "link").c_str(), &st) == 0; }));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << std::oct << st.st_mode;
    EXPECT_EQ(fs::read_symlink(folder / "link"), secret);
    // Writing through it writes where it points, as any link does; the server's link stays a link.
    sh("echo appended >> link");
    EXPECT_EQ(readAll(secret), "private\nappended\n");
    for (int pass = 0; pass < 2; ++pass) ASSERT_FALSE(me->runOnce().error);
    EXPECT_TRUE(fs::is_symlink(other("me") / "link"));
    EXPECT_EQ(fs::read_symlink(other("me") / "link"), secret);
    // No byte of the file it points to reached the system's store.
    for (const auto& entry : fs::recursive_directory_iterator(manager->systemFolder(domainId))) {
        if (entry.is_regular_file() && !entry.is_symlink() && entry.path().extension() != ".sqlite" &&
            entry.path().string().find("sqlite") == std::string::npos) {
            EXPECT_EQ(readAll(entry.path()).find("private"), std::string::npos) << entry.path();
        }
    }
}

TEST_F(LocalDiskE2E, AFileChangedOnTheServerDuringItsDownloadKeepsTheNewerVersion) {
    const std::string v1 = randomBytes(4 << 20, 11), v2 = randomBytes(4 << 20, 12);
    // Downloads are slow, so the other device's next version lands while the first one downloads here.
    server.control("POST", "faults", {{"method", "GET"}, {"path", "/storage/*"}, {"delayMs", 2000}, {"times", 4}});
    writeBytes(other("me") / "big.bin", v1);
    commit(*me);
    hint();
    ASSERT_TRUE(eventually([&] { return fs::exists(folder / "big.bin"); }));
    writeBytes(other("me") / "big.bin", v2);
    commit(*me);
    hint();
    const std::string read = run("cat", {(folder / "big.bin").string()}).standardOutput;
    EXPECT_TRUE(read == v1 || read == v2);
    sh("printf tail >> big.bin");
    // The newer version is never overwritten unseen, and the append is kept: on the file, or beside it as a
    // conflict copy.
    EXPECT_TRUE(eventually([&] {
        if (me->runOnce().error) return false;
        bool newer = false, appended = false;
        for (const auto& [path, bytes] : otherFiles()) {
            newer = newer || bytes == v2 || bytes == v2 + "tail";
            appended = appended || (bytes.size() == v1.size() + 4 && bytes.ends_with("tail"));
        }
        return newer && appended;
    })) << "the other device's file has " << readAll(other("me") / "big.bin").size() << " bytes";
}

// A shell sitting in a folder it just made keeps its working directory while the folder syncs: the folder's
// commit and the other device's file coming back through enumeration never take its entry from under it.
TEST_F(LocalDiskE2E, AShellInANewFolderKeepsItsWorkingDirectoryWhileTheFolderSyncs) {
    const fs::path go = temp / "go";
    std::thread shell([&] {
        auto result = run("bash", {"-c",
                                   "cd \"$1\" && mkdir kept && cd kept && until [ -e \"$2\" ]; do sleep 0.05; done && "
                                   "/bin/pwd -P && cat theirs.txt && echo mine > mine.txt",
                                   "bash", folder.string(), go.string()});
        EXPECT_TRUE(result.succeeded()) << result.standardError;
        EXPECT_EQ(result.standardOutput, (folder / "kept").string() + "\ntheirs\n") << result.standardError;
    });
    EXPECT_TRUE(eventually([&] { return !me->runOnce().error && fs::is_directory(other("me") / "kept"); }));
    shared(*me, "kept/theirs.txt", "theirs\n");
    writeBytes(go, "");
    shell.join();
    EXPECT_TRUE(eventually([&] { return !me->runOnce().error && readAll(other("me") / "kept" / "mine.txt") == "mine\n"; }));
}

// fsync of a file still open hands its bytes over as a close would: the other device gets them while the writer
// keeps its descriptor.
TEST_F(LocalDiskE2E, AnFsyncedFileReachesTheOtherDeviceWhileItStaysOpen) {
    const int fd = ::open((folder / "synced.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string bytes = "kept on fsync\n";
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(::fdatasync(fd), 0) << std::strerror(errno);
    EXPECT_TRUE(eventually([&] { return otherHolds({{"synced.txt", bytes}}, "synced"); })) << otherListing();
    EXPECT_EQ(::close(fd), 0);
}

TEST_F(LocalDiskE2E, GitWorksInTheFolder) {
    sh("mkdir repo && cd repo && git init -q && git config user.email t@e && git config user.name T && "
       "echo hello > hello.txt && mkdir src && echo 'int main(){}' > src/main.c && git add -A && "
       "git commit -q -m first && echo again >> hello.txt && git commit -q -am second && git fsck --strict && "
       "git log --oneline | wc -l");
    EXPECT_EQ(sh("cd repo && git log --oneline | wc -l"), "2\n");
    EXPECT_TRUE(eventually([&] {
        if (me->runOnce().error) return false;
        return readAll(other("me") / "repo" / "hello.txt") == "hello\nagain\n" &&
               readAll(other("me") / "repo" / "src" / "main.c") == "int main(){}\n";
    }));
    EXPECT_TRUE(conflictCopies(folder).empty());
}

}  // namespace
