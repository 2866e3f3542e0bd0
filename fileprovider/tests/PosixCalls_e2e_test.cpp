// The same file-system calls in the mounted folder and in a plain local folder give the same results and
// errors: open (O_CREAT|O_EXCL, O_TRUNC, O_APPEND), rename (over files and folders, into itself), unlink,
// mkdir, rmdir, truncate, ftruncate and utimensat; and a descriptor that writes after another one closed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "fileprovider/tests/MountFixture.hpp"

using namespace mounttest;

namespace {

// Records each call's outcome: its result or its errno's name.
class Calls {
public:
    explicit Calls(fs::path root) : root_(std::move(root)) {}
    std::string p(const std::string& name) const { return (root_ / name).string(); }
    // A negative result is looked up in errno at this point, so the caller must pass the call's
    // result straight on, before anything else can overwrite errno.
    void note(const std::string& what, long result) {
        out_ << what << " = " << (result < 0 ? std::string(strerrorname_np(errno)) : std::to_string(result)) << "\n";
    }
    // Logs 0 instead of the descriptor's number, which may differ between the two runs though the
    // behaviour is the same. The caller owns the returned descriptor, and gets -1 on failure.
    int open(const std::string& name, int flags) {
        const int fd = ::open(p(name).c_str(), flags | O_CLOEXEC, 0644);
        note("open " + name, fd < 0 ? -1 : 0);
        return fd;
    }
    void write(int fd, const std::string& bytes) { note("write", ::write(fd, bytes.data(), bytes.size())); }
    // A descriptor from a failed open is logged as 0 and not closed, so the log shows the open's
    // error without an EBADF after it.
    void close(int fd) { note("close", fd < 0 ? 0 : ::close(fd)); }
    // Replaces what the file held. A failed open skips the write line, so success and failure
    // leave logs of different lengths.
    void put(const std::string& name, const std::string& bytes) {
        const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC);
        if (fd >= 0) write(fd, bytes);
        close(fd);
    }
    void read(const std::string& name) {
        std::ifstream in(p(name), std::ios::binary);
        // The stream is tested before reading: a file that cannot be opened gives "(none)", an
        // empty one gives nothing after the equals sign.
        out_ << "read " << name << " = " << (in ? std::string(std::istreambuf_iterator<char>(in), {}) : "(none)") << "\n";
    }
    void size(const std::string& name) {
        struct stat st {};
        const int rc = ::stat(p(name).c_str(), &st);
        out_ << "size " << name << " = " << (rc == 0 ? std::to_string(st.st_size) : std::string(strerrorname_np(errno))) << "\n";
    }
    void type(const std::string& name) {
        struct stat st {};
        // Looks at the entry itself without following a symbolic link; whatever is not a folder
        // counts as "file".
        const int rc = ::lstat(p(name).c_str(), &st);
        out_ << "type " << name << " = " << (rc != 0 ? std::string(strerrorname_np(errno)) : S_ISDIR(st.st_mode) ? "dir" : "file") << "\n";
    }
    void mtime(const std::string& name) {
        struct stat st {};
        const int rc = ::stat(p(name).c_str(), &st);
        // Whole seconds only, so a difference in nanoseconds between the two file systems does not
        // show.
        out_ << "mtime " << name << " = " << (rc == 0 ? std::to_string(st.st_mtim.tv_sec) : std::string(strerrorname_np(errno))) << "\n";
    }
    // The log holds names relative to the root and never the root itself, which lets logs from two
    // different roots be compared as text.
    std::string text() const { return out_.str(); }

private:
    fs::path root_;
    std::ostringstream out_;
};

// The name is also the scenario's folder under both roots, so it must be unique: a second mkdir of
// it would fail and end the test.
struct Scenario {
    const char* name;
    std::function<void(Calls&)> body;
};

// The steps of a body build on one another. No expected results are written here, since the plain
// folder's log supplies them; errors named below are what Linux usually gives.
const std::vector<Scenario> scenarios = {
    {"open", [](Calls& c) {
         c.close(c.open("new", O_WRONLY | O_CREAT | O_EXCL));
         // The file exists by now, so O_EXCL turns this open into EEXIST.
         c.close(c.open("new", O_WRONLY | O_CREAT | O_EXCL));
         c.close(c.open("missing", O_RDONLY));
         c.put("t", "0123456789");
         // Truncation happens at the open, with no write after it: the ten bytes become size 0.
         c.close(c.open("t", O_WRONLY | O_TRUNC));
         c.size("t");
         c.put("a", "one\n");
         // Without O_TRUNC the old bytes stay and the write lands at the end, giving "one\ntwo\n".
         const int fd = c.open("a", O_WRONLY | O_APPEND);
         c.write(fd, "two\n");
         c.close(fd);
         c.read("a");
         // Both sides of the 255-byte limit for a name: 256 gives ENAMETOOLONG, 255 is accepted.
         c.close(c.open(std::string(256, 'n'), O_WRONLY | O_CREAT));
         c.close(c.open(std::string(255, 'n'), O_WRONLY | O_CREAT));
         c.type(std::string(255, 'n'));
         c.note("mkdir d", ::mkdir(c.p("d").c_str(), 0755));
         c.close(c.open("d", O_WRONLY));
         // O_CREAT makes the file but not its missing parent d/x, hence ENOENT.
         c.close(c.open("d/x/y", O_WRONLY | O_CREAT));
     }},
    {"rename", [](Calls& c) {
         c.put("f", "f\n");
         c.put("g", "g\n");
         c.note("rename f g", ::rename(c.p("f").c_str(), c.p("g").c_str()));
         c.read("g");
         c.type("f");
         c.note("mkdir d", ::mkdir(c.p("d").c_str(), 0755));
         c.note("mkdir e", ::mkdir(c.p("e").c_str(), 0755));
         // File over folder gives EISDIR, folder over file ENOTDIR; folder over an empty folder
         // succeeds and d is gone.
         c.note("rename g d", ::rename(c.p("g").c_str(), c.p("d").c_str()));
         c.note("rename d g", ::rename(c.p("d").c_str(), c.p("g").c_str()));
         c.note("rename d e", ::rename(c.p("d").c_str(), c.p("e").c_str()));
         c.type("d");
         c.type("e");
         c.note("mkdir e/sub", ::mkdir(c.p("e/sub").c_str(), 0755));
         // A folder cannot move below itself: EINVAL.
         c.note("rename e e/sub/e", ::rename(c.p("e").c_str(), c.p("e/sub/e").c_str()));
         c.put("h", "h\n");
         c.note("mkdir k", ::mkdir(c.p("k").c_str(), 0755));
         c.put("k/in", "in\n");
         c.note("mkdir m", ::mkdir(c.p("m").c_str(), 0755));
         // The target k still holds "in", so it cannot be replaced.
         c.note("rename m k", ::rename(c.p("m").c_str(), c.p("k").c_str()));
         c.note("rename missing x", ::rename(c.p("missing").c_str(), c.p("x").c_str()));
         c.note("rename h h", ::rename(c.p("h").c_str(), c.p("h").c_str()));
         c.read("h");
         c.note("rename h k/h", ::rename(c.p("h").c_str(), c.p("k/h").c_str()));
         c.read("k/h");
         // The name is used again after its file moved away: the new file must read "2\n" while
         // the moved one keeps "1\n".
         c.put("again", "1\n");
         c.note("rename again k/again", ::rename(c.p("again").c_str(), c.p("k/again").c_str()));
         c.put("again", "2\n");
         c.read("again");
         c.read("k/again");
     }},
    {"unlink-mkdir-rmdir", [](Calls& c) {
         c.put("f", "f\n");
         c.note("unlink f", ::unlink(c.p("f").c_str()));
         c.note("unlink f", ::unlink(c.p("f").c_str()));
         // Creates a file under a name just unlinked, which must show the new bytes.
         c.put("f", "again\n");
         c.read("f");
         c.note("mkdir d", ::mkdir(c.p("d").c_str(), 0755));
         c.note("mkdir d", ::mkdir(c.p("d").c_str(), 0755));
         c.note("unlink d", ::unlink(c.p("d").c_str()));
         c.note("rmdir f", ::rmdir(c.p("f").c_str()));
         c.put("d/in", "in\n");
         c.note("rmdir d", ::rmdir(c.p("d").c_str()));
         c.note("unlink d/in", ::unlink(c.p("d/in").c_str()));
         c.note("rmdir d", ::rmdir(c.p("d").c_str()));
         c.note("mkdir d", ::mkdir(c.p("d").c_str(), 0755));
         c.type("d");
         c.note("mkdir missing/d", ::mkdir(c.p("missing/d").c_str(), 0755));
         c.note("mkdir long", ::mkdir(c.p(std::string(256, 'd')).c_str(), 0755));
     }},
    {"truncate-utimensat", [](Calls& c) {
         c.put("t", "abcdef");
         c.note("truncate 3", ::truncate(c.p("t").c_str(), 3));
         c.read("t");
         // Growing pads with zero bytes: "abc" becomes eight bytes, five of them zero.
         c.note("truncate 8", ::truncate(c.p("t").c_str(), 8));
         c.size("t");
         const int fd = c.open("t", O_RDWR);
         c.note("ftruncate 2", ::ftruncate(fd, 2));
         c.size("t");
         c.close(fd);
         c.read("t");
         c.note("truncate missing", ::truncate(c.p("missing").c_str(), 1));
         // The first entry is the access time, left as it is by UTIME_OMIT; the second sets the
         // modification time, so mtime logs 1000000000.
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         c.note("utimensat t", ::utimensat(AT_FDCWD, c.p("t").c_str(), times, 0));
         c.mtime("t");
         c.note("utimensat missing", ::utimensat(AT_FDCWD, c.p("missing").c_str(), times, 0));
     }},
};

class PosixCallsE2E : public MountFixture {};

TEST_F(PosixCallsE2E, CallsGiveWhatALocalFolderGives) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    auto served = start();
    for (const Scenario& scenario : scenarios) {
        const fs::path plain = temp / "plain" / scenario.name;
        const fs::path mounted = folder / scenario.name;
        fs::create_directories(plain);
        ASSERT_EQ(::mkdir(mounted.c_str(), 0755), 0) << std::strerror(errno);
        Calls local(plain), here(mounted);
        scenario.body(local);
        scenario.body(here);
        // EXPECT lets the remaining scenarios run after a mismatch.
        EXPECT_EQ(here.text(), local.text()) << scenario.name;
    }
}

// A closed file's bytes go to the system without a copy: a descriptor still open on the file writes to a copy of
// its own, so the stored bytes stay those handed over until that descriptor closes too.
TEST_F(PosixCallsE2E, ADescriptorStillOpenAfterAHandOverWritesToItsOwnCopy) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    auto served = start();
    auto me = device("me");
    const fs::path file = folder / "kept.txt";
    const fs::path stored = manager->systemFolder(domainId) / "contents" / "kept.txt";
    const int first = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(first, 0) << std::strerror(errno);
    // Opened before the first descriptor writes and closes, so that it is still open across that
    // close.
    const int second = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(second, 0) << std::strerror(errno);
    ASSERT_EQ(::write(first, "first", 5), 5);
    ASSERT_EQ(::close(first), 0);
    EXPECT_EQ(readAll(stored), "first");
    // Overwrites one byte at offset 0: "first" becomes "Xirst" when read through the mount.
    ASSERT_EQ(::pwrite(second, "X", 1, 0), 1);
    EXPECT_EQ(readAll(stored), "first") << "a write after the hand-over changed the stored bytes in place";
    EXPECT_EQ(readAll(file), "Xirst");
    ASSERT_EQ(::ftruncate(second, 3), 0);
    ASSERT_EQ(::close(second), 0);
    // Closing the second descriptor hands over its copy, cut to three bytes, and the stored file
    // is expected to match without waiting.
    EXPECT_EQ(readAll(stored), "Xir");
    EXPECT_EQ(readAll(file), "Xir");
    EXPECT_TRUE(eventually([&] { return otherSees(*me, "me", "kept.txt", "Xir"); }));
}

}  // namespace
