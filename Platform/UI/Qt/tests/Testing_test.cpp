#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "Platform/UI/Qt/testing/Ocr.hpp"
#include "Platform/UI/Qt/testing/Xvfb.hpp"

using namespace platform::ui::qt::testing;

namespace {
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string socketOf(const std::string& display) { return "/tmp/.X11-unix/X" + display.substr(1); }

// Waits, bounded, for the server's socket to go (the server removes it when it ends).
bool gone(const std::string& socket) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (exists(socket) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !exists(socket);
}
}  // namespace

TEST(Xvfb, ServesAFreeDisplayOnlyWhileItsOwnerLives) {
    if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    std::string display;
    {
        Xvfb first;
        Xvfb second;  // -displayfd picks a display nobody serves
        display = first.display();
        EXPECT_NE(second.display(), first.display());
        EXPECT_EQ(std::string(std::getenv("DISPLAY")), second.display());
        EXPECT_TRUE(exists(socketOf(display)));
    }
    EXPECT_TRUE(gone(socketOf(display)));

    // A test process that dies without running its destructors takes its server with it.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        Xvfb orphan;
        std::string name = orphan.display() + "\n";
        (void)!::write(report[1], name.data(), name.size());
        ::_exit(0);
    }
    ::close(report[1]);
    char buffer[32] = {};
    ssize_t n = ::read(report[0], buffer, sizeof buffer - 1);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_GT(n, 1);
    std::string orphaned(buffer, std::size_t(n - 1));
    EXPECT_TRUE(gone(socketOf(orphaned))) << orphaned;
}

TEST(LinesInOrder, FoldsCasePunctuationAndEllipsisAndForgivesSmallMisreadings) {
    const std::vector<std::string> read{"Vellumar", "Signed in as 1ocal@localhost", "Status @ Idle", "SIGN IN...",
                                        "Qu it"};
    struct Case {
        std::vector<std::string> expected;
        bool found;
    };
    const Case cases[] = {
        {{"Vellumar", "Signed in as local@localhost", "Status", "Idle", "Sign in…", "Quit"}, true},
        {{"Status Idle"}, true},
        {{"Quit", "Vellumar"}, false},         // out of order
        {{"Idle", "Status"}, false},           // out of order within one read line
        {{"Sign out"}, false},                 // a different text
        {{"Signed in as other@localhost"}, false},
        {{"Vellumar", "Vellumar"}, false},     // each read text serves one expected line
        {{"Stop"}, false},                     // short words must match exactly
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& line : c.expected) joined += "[" + line + "]";
        EXPECT_EQ(bool(linesInOrder(read, c.expected)), c.found) << joined;
    }
    EXPECT_EQ(foldText("Sign in… (now)!"), "sign in now");
}
