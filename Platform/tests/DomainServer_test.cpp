/*
 * Runs the parts that keep a domain down to one server process: the lock on its folder, the socket
 * signals arrive at, the clearing of a dead server's mount and the watch for servers that crash.
 * Each test works in a temporary folder of its own. Where a callback reports back, it fills a
 * vector under a mutex and wakes a condition variable, and the test waits on that with a time
 * limit. Servers that must die without cleaning up run as child processes, so that SIGKILL ends
 * them and not the test.
 */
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
#include "Platform/tests/ServerProcess.hpp"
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

    // The refused call still fills in holder, here with this very process: the lock keeps out a
    // second acquire even from the process that has it.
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
        // The second folder's name alone is 120 characters, while a Linux socket address holds 108
        // bytes of path.
        SCOPED_TRACE(data.string());
        DomainManager manager({data, temp / "home", "Vellumar", temp / "fuse", std::make_shared<RecordingServers>()});
        manager.add({"VL-Vellumar", "Vellumar", true});
        const fs::path socket = manager.systemFolder("VL-Vellumar") / "signal.sock";

        // Declared before the receiver so that they outlive it; the callback uses all three by
        // reference.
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
            // The predicate also covers a signal that came before the wait. A timeout needs no
            // check of its own, since got is then empty and the comparison fails.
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
    // Declared after temp, so it is destroyed first and the mount is detached before the folder's
    // own cleanup. If the test has already cleared the mount, the command fails quietly.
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
    // SIGKILL runs no destructors, so the child never unmounts, and it cannot go on into the
    // parent's half of the test.
    if (child == 0) {
        System system(temp / "system", std::make_shared<fakes::FakeExtension>());
        FuseMount mount(system, point);
        ::raise(SIGKILL);
    }
    int status = 0;
    // Only once the child is dead has the kernel closed its end of the mount, and only then does
    // stat answer ENOTCONN.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    struct stat info{};
    ASSERT_NE(::stat(point.c_str(), &info), 0);
    ASSERT_EQ(errno, ENOTCONN);
    EXPECT_TRUE(clearStaleMount(point));
    // Success means the plain folder under the mount can be reached again.
    EXPECT_EQ(::stat(point.c_str(), &info), 0);
}

// A server that goes without stopping (killed) is told at once; one that stops lets the lock go with an empty
// file and is not. Folders made after the watch began are watched too.
TEST(DomainServer, TheWatchTellsOfServersGoneWithoutStopping) {
    TempFolder temp;
    const fs::path root = temp / "provider-system";
    files::createDirectories(root / "VL-Early");
    std::mutex lock;
    std::condition_variable told;
    std::vector<std::string> gone;
    ServerWatch watch(root, [&](const std::string& identifier) {
        std::lock_guard guard(lock);
        gone.push_back(identifier);
        told.notify_all();
    });
    ASSERT_TRUE(serverprocess::reap(serverprocess::serve(root / "VL-Early", true)));  // stopped: nothing to tell
    EXPECT_FALSE(ServerWatch::crashed(root / "VL-Early"));
    const pid_t killed = serverprocess::serve(root / "VL-Early", false);
    EXPECT_FALSE(ServerWatch::crashed(root / "VL-Early"));  // held
    ::kill(killed, SIGKILL);
    // kill only sends the signal; crashed is asked after the child has been reaped, when it has
    // surely ended.
    ASSERT_TRUE(serverprocess::reap(killed));
    EXPECT_TRUE(ServerWatch::crashed(root / "VL-Early"));
    {
        // The block gives the mutex back before the second crash, which the callback could not
        // record otherwise.
        std::unique_lock guard(lock);
        EXPECT_TRUE(told.wait_for(guard, std::chrono::seconds(30), [&] { return !gone.empty(); }));
        // Exactly one entry also shows that the server stopped earlier was not told of.
        EXPECT_EQ(gone, std::vector<std::string>{"VL-Early"});
    }

    files::createDirectories(root / "VL-Later");
    ASSERT_TRUE(serverprocess::crash(root / "VL-Later"));
    std::unique_lock guard(lock);
    EXPECT_TRUE(told.wait_for(guard, std::chrono::seconds(30), [&] { return gone.size() == 2; }));
    EXPECT_EQ(gone, (std::vector<std::string>{"VL-Early", "VL-Later"}));
}
