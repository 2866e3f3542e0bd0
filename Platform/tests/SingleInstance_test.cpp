// One running copy per user: the first copy listens, a later process asks it to show itself and ends; a
// process of another user is not answered; what a gone copy left behind does not stop the next one.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/Files/SocketAddress.hpp"
#include "Platform/Instance/SingleInstance.hpp"
#include "Platform/tests/Forked.hpp"
#include "Platform/tests/TempFolder.hpp"

namespace {

namespace fs = std::filesystem;
using platform::instance::SingleInstance;

struct SingleInstanceTest : ::testing::Test {
    TempFolder temp;
    fs::path folder = temp / "run";
    platform::dispatch::VirtualDispatcher dispatcher;
    int shown = 0;

    std::unique_ptr<SingleInstance> claim() {
        return SingleInstance::claim(folder, dispatcher.main(), [this] { ++shown; }, "dev.vellumar.test");
    }

    // A second launch in a process of its own: 0 when it was told that another copy shows itself.
    int secondLaunch() {
        pid_t pid = ::fork();
        if (pid == 0) {
            int code = 1;
            try {
                code = claim() == nullptr ? 0 : 3;
            } catch (...) {
                code = 2;
            }
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(SingleInstanceTest, ASecondLaunchAsksTheFirstToShowItselfAndEnds) {
    auto first = claim();
    ASSERT_NE(first, nullptr);
    struct stat info{};
    ASSERT_EQ(::stat(first->socketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    EXPECT_EQ(secondLaunch(), 0);
    dispatcher.runUntilIdle();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(secondLaunch(), 0);
    dispatcher.runUntilIdle();
    EXPECT_EQ(shown, 2);
}

TEST_F(SingleInstanceTest, IdlePeersDoNotHoldUpALaunchThatAsks) {
    // Also in a folder whose socket path does not fit a socket address.
    for (const fs::path& where : {temp / "run", temp / std::string(120, 'r') / "run"}) {
        SCOPED_TRACE(where.string());
        folder = where;
        shown = 0;
        auto first = claim();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->socketPath(), where / SingleInstance::socketName);
        std::vector<int> idle;
        for (int i = 0; i < 20; ++i) {
            platform::files::SocketAddress address(first->socketPath());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::connect(fd, address.get(), address.size()), 0) << std::strerror(errno);
            idle.push_back(fd);
        }
        EXPECT_EQ(secondLaunch(), 0);
        dispatcher.runUntilIdle();
        EXPECT_EQ(shown, 1);
        // More idle peers than it keeps: the oldest make room, the asking one is still answered.
        for (int i = 0; i < 80; ++i) {
            platform::files::SocketAddress address(first->socketPath());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::connect(fd, address.get(), address.size()), 0) << std::strerror(errno);
            idle.push_back(fd);
        }
        EXPECT_TRUE(SingleInstance::askToShow(first->socketPath()));
        dispatcher.runUntilIdle();
        EXPECT_EQ(shown, 2);
        for (int fd : idle) ::close(fd);
    }
}

TEST_F(SingleInstanceTest, WhatAGoneCopyLeftBehindDoesNotStopTheNext) {
    // A socket file nobody listens on, as a killed copy leaves it.
    fs::create_directories(folder);
    const fs::path stale = folder / SingleInstance::socketName;
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, stale.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    EXPECT_FALSE(SingleInstance::askToShow(stale));
    {
        auto first = claim();
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(SingleInstance::askToShow(stale));
    }
    // The first copy ended: its socket is gone and the next launch is the first again.
    EXPECT_FALSE(fs::exists(stale));
    auto next = claim();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(secondLaunch(), 0);
    dispatcher.runUntilIdle();
    EXPECT_EQ(shown, 2);  // the request above and this one
}

TEST_F(SingleInstanceTest, AProcessOfAnotherUserIsNotAnswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    auto first = claim();
    ASSERT_NE(first, nullptr);
    // Open the way for everyone, so that only the peer check stands between the other user and the request.
    fs::permissions(temp.path(), fs::perms::all);
    fs::permissions(folder, fs::perms::all);
    fs::permissions(first->socketPath(), fs::perms::all);
    const std::string socket = first->socketPath().string();
    int status = forked::runUnprivileged([&socket] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 10;  // not reached
        if (::send(fd, "show\n", 5, MSG_NOSIGNAL) != 5) return 0;  // closed at once: refused
        char reply[8];
        ssize_t got = ::recv(fd, reply, sizeof(reply), 0);
        return got > 0 ? 11 : 0;  // any answer is a failure
    });
    EXPECT_EQ(status, 0);
    dispatcher.runUntilIdle();
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(secondLaunch(), 0);  // the owner is still answered
    dispatcher.runUntilIdle();
    EXPECT_EQ(shown, 1);
}

TEST(SingleInstanceFolder, IsTheRuntimeFolderWhenOneIsSetElseTheFallback) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string before = saved ? saved : "";
    struct Case {
        const char* runtime;  // nullptr: unset
        const char* expected;
    } cases[] = {{"/run/user/1000", "/run/user/1000"}, {nullptr, "/data"}, {"", "/data"}, {"relative", "/data"}};
    for (const auto& c : cases) {
        if (c.runtime) ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(SingleInstance::folder("/data"), fs::path(c.expected)) << (c.runtime ? c.runtime : "(unset)");
    }
    if (saved) ::setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
