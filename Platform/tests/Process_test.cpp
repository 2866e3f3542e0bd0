/*
 * Runs small commands, mostly shell scripts, and checks the output, exit code, signal and errors
 * that come back. run() covers a child's whole life in one call; tests that need the pid or a pipe
 * while the child lives use spawn, then wait or communicate. Some scripts leave a 60-second sleep
 * as a grandchild, which shows whether a kill reaches it or a run waits for it.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Process/Process.hpp"
#include "ProcessState.hpp"
#include "TempFolder.hpp"

using namespace platform::process;
using namespace std::chrono_literals;

// The sizes far exceed a pipe's buffer. A parent that wrote all input first, or read one output to
// its end before the other, would deadlock with this child.
TEST(Process, ChildWritingSixteenMebibytesToBothPipesWhileReadingInputCompletes) {
    constexpr std::size_t size = 16u << 20;
    Options o;
    o.executable = "/bin/sh";
    // Writes both outputs in full before it reads a byte of its input.
    o.arguments = {"-c", "head -c 16777216 /dev/zero; head -c 16777216 /dev/zero >&2; wc -c"};
    o.input = std::string(size, 'i');
    o.timeLimit = 60s;
    Result r = run(o);
    EXPECT_TRUE(r.succeeded());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.inputError, 0);
    ASSERT_EQ(r.standardError.size(), size);
    ASSERT_GT(r.standardOutput.size(), size);
    // Standard output holds 16777216 zero bytes and then the count from wc, which proves the input
    // arrived in full.
    EXPECT_EQ(r.standardOutput.substr(size), "16777216\n");
}

TEST(Process, ArgumentsReachTheChildVerbatimWithTheChosenEnvironmentAndFolder) {
    TempFolder tmp;
    Options o;
    o.executable = "/usr/bin/env";
    o.environment = Environment{{"HOME", "/tmp/fake home"}, {"VL_APP_GROUP_DIR", "/x"}};
    Result env = run(o);
    // Exactly two lines: the given environment replaces the inherited one instead of adding to it.
    EXPECT_EQ(env.standardOutput, "HOME=/tmp/fake home\nVL_APP_GROUP_DIR=/x\n");

    Options p;
    p.executable = "printf";  // found on PATH
    // No shell stands in between, so the dollar sign, semicolon and spaces reach printf untouched.
    p.arguments = {"[%s][%s]", "$HOME; echo hi", "a b"};
    EXPECT_EQ(run(p).standardOutput, "[$HOME; echo hi][a b]");

    Options w;
    w.executable = "/bin/pwd";
    w.workingDirectory = tmp.path().string();
    EXPECT_EQ(run(w).standardOutput, tmp.path().string() + "\n");

    Options s;
    s.executable = "/bin/sh";
    s.arguments = {"-c", "echo out; echo err >&2; read line || echo eof; exit 3"};
    Result r = run(s);  // no input: /dev/null
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.standardOutput, "out\neof\n");
    EXPECT_EQ(r.standardError, "err\n");
    EXPECT_FALSE(r.succeeded());
}

TEST(Process, AChildThatStopsReadingGivesEpipeNotASignal) {
    Options o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", "exec 0<&-; echo closed"};
    // 4 MiB cannot fit in the pipe's buffer, so the writer is sure to meet the closed end. An
    // unhandled SIGPIPE would end the test process itself.
    o.input = std::string(4u << 20, 'x');
    Result r = run(o);
    EXPECT_EQ(r.inputError, EPIPE);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput, "closed\n");
}

TEST(Process, LaunchFailuresThrowWithTheReason) {
    Options o;
    o.executable = "/nonexistent/vl";
    try {
        run(o);
        FAIL();
    } catch (const LaunchError& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_EQ(std::string(e.what()), "can't run /nonexistent/vl: No such file or directory");
    }
}

TEST(Process, TimeLimitKillsTheWholeGroupGrandchildrenIncluded) {
    TempFolder tmp;
    auto pidFile = tmp / "grandchild";
    Options o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", "sleep 60 & echo $! > '" + pidFile.string() + "'; wait"};
    o.timeLimit = 0.3s;
    auto start = std::chrono::steady_clock::now();
    Result r = run(o);
    // Far below the 60 seconds of the sleep, which holds the output pipes open.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    std::ifstream file(pidFile);
    pid_t grandchild = 0;
    file >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(diesWithin(grandchild, 2000ms));
}

TEST(Process, KillingAProcessGroupEndsGrandchildren) {
    Options o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", "sleep 60 & echo $!; sleep 60 & wait"};
    Child child = Child::spawn(o);
    // Read byte by byte up to the newline: the sleeps keep the pipe open, so reading to its end
    // would block for a minute.
    std::string line;
    char c;
    while (::read(child.outputFd(), &c, 1) == 1 && c != '\n') line += c;
    pid_t grandchild = std::stoi(line);
    ASSERT_TRUE(alive(grandchild));
    EXPECT_FALSE(child.waitFor(0.05s).has_value());
    child.signalGroup(SIGKILL);
    Result r = child.wait();
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_TRUE(diesWithin(grandchild, 2000ms));
    EXPECT_NE(::getpgid(0), child.pid());  // the child had its own group, not ours
}

TEST(Process, AChildStartsWithNoDescriptorAboveTwo) {
    int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(leaked, 0);
    // A descriptor made by dup2 never has close-on-exec set, so 50 would pass through exec unless
    // the launch closes it.
    ASSERT_EQ(::dup2(leaked, 50), 50);
    Options o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", "for fd in 1 2 3 50; do [ -e /proc/$$/fd/$fd ] && echo $fd; done; exit 0"};
    Result r = run(o);
    ::close(50);
    ::close(leaked);
    EXPECT_EQ(r.standardOutput, "1\n2\n");
}

TEST(Process, OutputCanGoToTheNullDevice) {
    TempFolder tmp;
    auto seen = tmp / "seen";
    Options o;
    o.executable = "/bin/sh";
    // The links are read from $$, which stays the main shell's pid inside $(...), where descriptor
    // 1 itself is a pipe. The answer goes to a file because both outputs are discarded.
    o.arguments = {"-c", "echo lost; echo lost >&2; a=$(readlink /proc/$$/fd/1); b=$(readlink /proc/$$/fd/2); "
                         "echo \"$a $b\" > '" + seen.string() + "'"};
    o.discardOutput = true;
    Result r = run(o);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.standardOutput + r.standardError, "");
    std::ifstream file(seen);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "/dev/null /dev/null\n");
}

TEST(Process, ReadingStopsABoundedTimeAfterTheChildExitsWhileAGrandchildHoldsThePipes) {
    TempFolder tmp;
    auto pidFile = tmp / "grandchild";
    Options o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", "sleep 60 & echo $! > '" + pidFile.string() + "'; echo answered"};
    // The sleep inherits the pipes, so end of file would come only after 60 seconds; this limits
    // the reading once the shell has exited.
    o.drainAfterExit = 0.2s;
    std::optional<std::string> atExit;  // the child's state when it is said to have exited
    pid_t pid = 0;
    Child child = Child::spawn(o);
    pid = child.pid();
    // Set after the spawn because it needs the pid; communicate() is given the options again and
    // calls it.
    o.onExit = [&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name is in parentheses and may contain some itself, so the search starts
        // from the last one. In "123 (sh) Z 1" it is at index 7, and the state is at 9.
        atExit = line.substr(line.rfind(')') + 2, 1);
    };
    Result r = child.communicate(std::nullopt, o);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.standardOutput, "answered\n");
    EXPECT_EQ(atExit, "Z");  // exited, not yet reaped
    std::ifstream file(pidFile);
    pid_t grandchild = 0;
    file >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(alive(grandchild));  // still holding the pipes: the run did not wait for it
    ::kill(grandchild, SIGKILL);
}

TEST(Process, MergedOutputKeepsTheOrderOfBothStreamsInStandardOutput) {
    Options o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", "echo a; echo b >&2; echo c; echo d >&2"};
    // With two separate pipes the order between the streams would be lost.
    o.mergeOutput = true;
    Result r = run(o);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.standardOutput, "a\nb\nc\nd\n");
    EXPECT_EQ(r.standardError, "");
}
