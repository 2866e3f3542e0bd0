// The file system of a domain mounted for real over an extension in memory (needs /dev/fuse and root).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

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
        server->put("d", {rootContainer, "docs", true, ""});
        server->put("a", {"d", "a.txt", false, "alpha"});
        files::createDirectories(point);
        system = std::make_unique<System>(temp / "system", server);
        system->start();
        system->waitUntilIdle();
        mount = std::make_unique<FuseMount>(*system, point);
    }
    void TearDown() override {
        mount.reset();
        system.reset();
    }
    std::string entry(const ItemIdentifier& id) {
        std::lock_guard guard(server->lock);
        return server->entries.contains(id) ? server->entries.at(id).bytes : "(none)";
    }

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
    EXPECT_EQ(server->calls.back(), "create big.bin");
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
    EXPECT_EQ(server->calls.back(), "modify a fields 6");
    EXPECT_EQ(files::readFile(point / "docs" / "sub" / "b.txt"), "new");

    EXPECT_NE(::rmdir((point / "docs" / "sub").c_str()), 0);
    EXPECT_EQ(errno, ENOTEMPTY);
    fs::remove(point / "docs" / "sub" / "b.txt");
    EXPECT_EQ(server->calls.back(), "delete a");
    fs::remove(point / "docs" / "sub");
    EXPECT_EQ(names(point / "docs"), std::vector<std::string>{"big.bin"});
}

TEST_F(FuseMountTest, AStaleEditFailsAtClose) {
    ASSERT_EQ(files::readFile(point / "docs" / "a.txt"), "alpha");
    server->put("a", {"d", "a.txt", false, "theirs"});  // changed on the server, not yet enumerated
    const int fd = ::open((point / "docs" / "a.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "mine", 4), 4);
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
    system->signal();
    system->waitUntilIdle();
    ASSERT_EQ(::write(fd, "+mine", 5), 5);
    EXPECT_NE(::close(fd), 0);
    EXPECT_EQ(errno, ESTALE);
    EXPECT_EQ(entry("a"), "theirs");
}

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
    EXPECT_EQ(FuseMount::errnoFor(std::make_exception_ptr(std::runtime_error("?"))), EIO);
}
