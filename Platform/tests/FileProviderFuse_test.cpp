// The file system of a domain mounted for real over an extension in memory (needs /dev/fuse and root).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "Platform/FileProvider/Fuse.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/tests/FakeExtension.hpp"
#include "Platform/tests/TempFolder.hpp"

using namespace platform::fileprovider;
using fakes::FakeExtension;
namespace fs = std::filesystem;
namespace files = platform::files;

namespace {

// Compares the second field of each line, the mount point, as plain text; getline takes the rest
// so that the next round begins on a new line.
bool mounted(const fs::path& path) {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string device, point, rest; mounts >> device >> point && std::getline(mounts, rest);) {
        if (point == path.string()) return true;
    }
    return false;
}

// Whatever happens to the test, nothing stays mounted.
struct UnmountGuard {
    fs::path point;
    ~UnmountGuard() {
        // After an ordinary TearDown nothing is mounted and no command runs. Otherwise the detach
        // is lazy, so files still open do not hold it up, and umount is tried if fusermount3
        // fails.
        if (mounted(point)) {
            const std::string command = "fusermount3 -u -z '" + point.string() + "' 2>/dev/null || umount -l '" +
                                        point.string() + "' 2>/dev/null";
            [[maybe_unused]] int ignored = std::system(command.c_str());
        }
    }
};

class FuseMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
        // Both entries are in place before the system starts, and waiting until it is idle lets
        // them reach its table before the mount shows them: docs, with a.txt in it.
        server->put("d", {rootContainer, "docs", true, ""});
        server->put("a", {"d", "a.txt", false, "alpha"});
        files::createDirectories(point);
        system = std::make_unique<System>(temp / "system", server);
        system->start();
        system->waitUntilIdle();
        mount = std::make_unique<FuseMount>(*system, point);
    }
    // The mount refers to the system, so it must go first. After a skipped SetUp both pointers are
    // null and the resets do nothing.
    void TearDown() override {
        mount.reset();
        system.reset();
    }
    // Looks at the server's side, not through the mount. "(none)" tells a missing item from an
    // empty file.
    std::string entry(const ItemIdentifier& id) {
        std::lock_guard guard(server->lock);
        return server->entries.contains(id) ? server->entries.at(id).bytes : "(none)";
    }

    // Members are destroyed from the last to the first, so the guard acts after the mount and the
    // system are gone but before the temporary folder is.
    TempFolder temp;
    fs::path point = temp / "Vellumar-Vellumar";
    UnmountGuard guard{point};
    std::shared_ptr<FakeExtension> server = std::make_shared<FakeExtension>();
    std::unique_ptr<System> system;
    std::unique_ptr<FuseMount> mount;
};

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> all;
    for (const auto& entry : fs::directory_iterator(folder)) all.push_back(entry.path().filename().string());
    // A directory iterator promises no order, so the names are sorted to be comparable.
    std::sort(all.begin(), all.end());
    return all;
}

}  // namespace

TEST_F(FuseMountTest, ListsReadsAndWritesThroughTheExtension) {
    EXPECT_EQ(names(point), std::vector<std::string>{"docs"});
    EXPECT_EQ(files::readFile(point / "docs" / "a.txt"), "alpha");  // fetched on open
    EXPECT_EQ(server->fetches["a"], 1);

    // A new file reaches the extension whole once it is closed.
    const std::string big(3 << 20, 'x');
    {
        std::ofstream out(point / "docs" / "big.bin", std::ios::binary);
        out << big;
    }
    // The handover is done by the time the stream has closed. That the last call is the create,
    // with no modify after it, shows that the bytes came along with it.
    EXPECT_EQ(server->calls.back(), "create big.bin");
    // The fake numbers what it creates from 1, and this is its first.
    EXPECT_EQ(entry("new-1"), big);
    EXPECT_EQ(fs::file_size(point / "docs" / "big.bin"), big.size());

    // Appending keeps the old bytes (the staging file is seeded); truncating does not.
    {
        std::ofstream out(point / "docs" / "a.txt", std::ios::app);
        out << "+";
    }
    EXPECT_EQ(entry("a"), "alpha+");
    {
        std::ofstream out(point / "docs" / "a.txt", std::ios::trunc);
        out << "new";
    }
    EXPECT_EQ(entry("a"), "new");
    EXPECT_EQ(files::readFile(point / "docs" / "a.txt"), "new");

    fs::create_directory(point / "docs" / "sub");
    EXPECT_EQ(server->calls.back(), "create sub");
    fs::rename(point / "docs" / "a.txt", point / "docs" / "sub" / "b.txt");
    // A move to another folder under another name arrives as one modification, not as two.
    EXPECT_EQ(server->calls.back(), "modify a fields 6");
    EXPECT_EQ(files::readFile(point / "docs" / "sub" / "b.txt"), "new");

    // Called directly because errno is checked next; the folder still holds b.txt.
    EXPECT_NE(::rmdir((point / "docs" / "sub").c_str()), 0);
    EXPECT_EQ(errno, ENOTEMPTY);
    fs::remove(point / "docs" / "sub" / "b.txt");
    // The file is b.txt by now but still item "a": the identifier outlives the rename.
    EXPECT_EQ(server->calls.back(), "delete a");
    fs::remove(point / "docs" / "sub");
    EXPECT_EQ(names(point / "docs"), std::vector<std::string>{"big.bin"});
}

namespace {

// A gate the fake's fetch waits at between the halves of a file until the test opens it.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    // The predicate makes it harmless for release to come first: once open, the gate lets everyone
    // through.
    void pass() {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return open; });
    }
    void release() {
        std::lock_guard guard(lock);
        open = true;
        changed.notify_all();
    }
};

// One pread may return less than asked, so it goes on from where the last one ended: 6 of 10 bytes
// are followed by a read of 4 at offset + 6. End of file or an error stops it, and what came
// before is returned. error is written only on failure, so the caller sets it to 0 first.
std::string preadAll(int fd, std::size_t size, off_t offset, int& error) {
    std::string bytes(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, bytes.data() + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace

// A file not downloaded is read through the mount while its fetch is under way: the first half as soon as the
// fetch has it, the rest once it comes; a fetch that fails half-way is EIO for what it never brought.
TEST_F(FuseMountTest, AFirstReadIsServedAsTheFetchGoesAndFailsWhenTheFetchDoes) {
    std::string bytes(4 << 20, '\0');
    // The pattern repeats every 253 bytes. No block size that is a power of two is a multiple of
    // that, so a block served from the wrong place shows up as different bytes.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 % 253);
    const std::size_t half = bytes.size() / 2;
    server->put("b", {rootContainer, "big.bin", false, bytes});
    server->put("c", {rootContainer, "cut.bin", false, bytes});
    // The table must know both files before they can be opened by name.
    system->signal();
    system->waitUntilIdle();
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "a fetch that fails" : "a fetch that ends");
        Gate gate;
        // The hook holds the round's gate by reference. The fetch has passed the gate before the
        // read of the second half can end, so it is done with it when the round is over.
        server->betweenHalves = [&](const ItemIdentifier&) {
            gate.pass();
            if (fails) throw ProviderError("NSPOSIXErrorDomain", ECONNRESET, "the server went away");
        };
        const fs::path file = point / (fails ? "cut.bin" : "big.bin");
        // The fetch cannot finish while the gate is shut, so an open that waited for the whole
        // file would hang here.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // Opened while the first fetch is still under way, to show that it joins that one.
        const int other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0) << std::strerror(errno);
        int error = 0;
        // These 64 KiB lie well inside the first half of 2 MiB, so they can be read with the gate
        // still shut.
        EXPECT_EQ(preadAll(fd, 65536, 0, error), bytes.substr(0, 65536));
        EXPECT_EQ(error, 0);
        gate.release();
        // Starts exactly at the half, 2097152. When the fetch fails not one byte from there on has
        // arrived, hence the empty result beside the error.
        const std::string rest = preadAll(other, bytes.size() - half, static_cast<off_t>(half), error);
        if (fails) {
            EXPECT_EQ(error, EIO);
            EXPECT_EQ(rest, "");
        } else {
            EXPECT_EQ(error, 0);
            EXPECT_EQ(rest, bytes.substr(half));
        }
        ::close(fd);
        ::close(other);
        EXPECT_EQ(server->fetches[fails ? "c" : "b"], 1);  // both opens shared it
    }
    // What failed is fetched again by the next open.
    server->betweenHalves = nullptr;
    EXPECT_EQ(files::readFile(point / "cut.bin"), bytes);
    EXPECT_EQ(files::readFile(point / "big.bin"), bytes);
    // One fetch that failed and one that repeated it. The other file was already downloaded whole,
    // so reading it again adds none.
    EXPECT_EQ(server->fetches["c"], 2);
    EXPECT_EQ(server->fetches["b"], 1);
}

TEST_F(FuseMountTest, AStaleEditFailsAtClose) {
    ASSERT_EQ(files::readFile(point / "docs" / "a.txt"), "alpha");
    // This put makes it version 2 on the server while the table still has version 1. The edit is
    // handed over with base "1", which the fake turns down as out of date.
    server->put("a", {"d", "a.txt", false, "theirs"});  // changed on the server, not yet enumerated
    const int fd = ::open((point / "docs" / "a.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "mine", 4), 4);
    // The write itself succeeds, because the server is first asked when the file is closed. Plain
    // descriptors are used so that the result of close and its errno can be seen.
    EXPECT_NE(::close(fd), 0);
    EXPECT_EQ(errno, ESTALE);
    EXPECT_EQ(entry("a"), "theirs");
}

TEST_F(FuseMountTest, AnEditIsHandedOverAgainstTheVersionItStartedFrom) {
    ASSERT_EQ(files::readFile(point / "docs" / "a.txt"), "alpha");
    const int fd = ::open((point / "docs" / "a.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // Another device's change reaches the table while the file is open.
    server->put("a", {"d", "a.txt", false, "theirs"});
    // Unlike in the test before, the table learns of version 2 before the close. A base looked up
    // at that moment would match the server's, and "alpha+mine" would replace the other device's
    // text; the base has to be the version the open began with.
    system->signal();
    system->waitUntilIdle();
    ASSERT_EQ(::write(fd, "+mine", 5), 5);
    EXPECT_NE(::close(fd), 0);
    EXPECT_EQ(errno, ESTALE);
    EXPECT_EQ(entry("a"), "theirs");
}

// Needs no mount, so it runs without /dev/fuse too. Codes of the POSIX domain pass through
// unchanged, two provider errors share ESTALE, and providerNotFound comes out as EIO.
TEST(FuseErrors, ExtensionErrorsBecomeErrnoValues) {
    const std::vector<std::pair<ProviderError, int>> cases{
        {ProviderError::fileProvider(ProviderError::noSuchItem, ""), ENOENT},
        {ProviderError::fileProvider(ProviderError::serverUnreachable, ""), EHOSTUNREACH},
        {ProviderError::fileProvider(ProviderError::versionNoLongerAvailable, ""), ESTALE},
        {ProviderError::fileProvider(ProviderError::versionOutOfDate, ""), ESTALE},
        {ProviderError::cocoa(ProviderError::cocoaFileWriteUnknown, "move across namespaces"), EXDEV},
        {ProviderError::fileProvider(ProviderError::excludedFromSync, ""), EPERM},
        {ProviderError("NSPOSIXErrorDomain", EEXIST, ""), EEXIST},
        {ProviderError("NSPOSIXErrorDomain", EINVAL, ""), EINVAL},
        {ProviderError::fileProvider(ProviderError::providerNotFound, ""), EIO},
    };
    for (const auto& [error, expected] : cases) {
        EXPECT_EQ(FuseMount::errnoFor(std::make_exception_ptr(error)), expected) << error.domain() << " " << error.code();
    }
    // An exception that is no ProviderError at all must also yield an errno value.
    EXPECT_EQ(FuseMount::errnoFor(std::make_exception_ptr(std::runtime_error("?"))), EIO);
}
