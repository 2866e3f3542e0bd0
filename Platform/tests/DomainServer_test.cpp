#include "Platform/FileProvider/DomainServer.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "Platform/FileProvider/DomainManager.hpp"
#include "Platform/FileProvider/Fuse.hpp"
#include "Platform/FileProvider/RecordingServers.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/tests/FakeExtension.hpp"
#include "Platform/tests/TempFolder.hpp"

using namespace platform::fileprovider;
namespace fs = std::filesystem;
namespace files = platform::files;

TEST(DomainServer, OneServerPerDomain) {
    TempFolder temp;
    const fs::path folder = temp / "VL-Vellumar";
    pid_t holder = -1;
    auto first = ServerLock::acquire(folder, holder);
    ASSERT_TRUE(first);
    EXPECT_EQ(holder, 0);
    EXPECT_TRUE(ProcessServers(temp.path()).running("VL-Vellumar"));

    EXPECT_FALSE(ServerLock::acquire(folder, holder));
    EXPECT_EQ(holder, ::getpid());

    first.reset();
    EXPECT_FALSE(ProcessServers(temp.path()).running("VL-Vellumar"));
    EXPECT_TRUE(ServerLock::acquire(folder, holder));
}

TEST(DomainServer, SignalsFromTheManagerArriveAlsoWhereTheSocketPathIsLong) {
    TempFolder temp;
    files::writeAtomically(temp / "fuse", "");
    // A data folder as a short home gives it, and one deep enough that the socket's path does not fit an address.
    for (const fs::path& data : {temp / "data", temp / std::string(120, 'd') / "data"}) {
        SCOPED_TRACE(data.string());
        DomainManager manager({data, temp / "home", "Vellumar", temp / "fuse", std::make_shared<RecordingServers>()});
        manager.add({"VL-Vellumar", "Vellumar", true});
        const fs::path socket = manager.systemFolder("VL-Vellumar") / "signal.sock";

        std::mutex lock;
        std::condition_variable arrived;
        std::vector<std::string> got;
        {
            SignalReceiver receiver(manager.systemFolder("VL-Vellumar"), [&](const std::string& container) {
                std::lock_guard guard(lock);
                got.push_back(container);
                arrived.notify_all();
            });
            struct stat info{};
            ASSERT_EQ(::stat(socket.c_str(), &info), 0);  // at its own path, however long
            EXPECT_TRUE(S_ISSOCK(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0600u);
            manager.signalEnumerator("VL-Vellumar", "@workingset");
            std::unique_lock guard(lock);
            arrived.wait_for(guard, std::chrono::seconds(10), [&] { return !got.empty(); });
            EXPECT_EQ(got, std::vector<std::string>{"@workingset"});
        }
        EXPECT_FALSE(fs::exists(socket));
        EXPECT_NO_THROW(manager.signalEnumerator("VL-Vellumar", "@workingset"));  // the server is gone: dropped
    }
}

TEST(DomainServer, AMountLeftByAKilledServerIsCleared) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
    TempFolder temp;
    const fs::path point = temp / "Vellumar-Vellumar";
    files::createDirectories(point);
    struct Guard {
        fs::path point;
        ~Guard() {
            const std::string command = "fusermount3 -u -z '" + point.string() + "' 2>/dev/null";
            [[maybe_unused]] int ignored = std::system(command.c_str());
        }
    } guard{point};

    EXPECT_FALSE(clearStaleMount(point));  // nothing mounted
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        System system(temp / "system", std::make_shared<fakes::FakeExtension>());
        FuseMount mount(system, point);
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    struct stat info{};
    ASSERT_NE(::stat(point.c_str(), &info), 0);
    ASSERT_EQ(errno, ENOTCONN);
    EXPECT_TRUE(clearStaleMount(point));
    EXPECT_EQ(::stat(point.c_str(), &info), 0);
}
