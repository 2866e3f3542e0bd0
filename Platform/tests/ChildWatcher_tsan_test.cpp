#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Process/ChildWatcher.hpp"
#include "ProcessState.hpp"
#include "TempFolder.hpp"

using namespace platform::process;
using namespace platform::dispatch;
using namespace std::chrono_literals;

namespace {

// What the handlers of one child saw, in order, and on which threads.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::string output;
    std::vector<std::string> events;  // "out" per chunk, "exit <status>"
    std::set<std::thread::id> threads;
    std::optional<int> status;

    ChildHandlers handlers() {
        return {
            .onOutput =
                [this](std::string_view chunk) {
                    std::lock_guard lock(mutex);
                    output.append(chunk);
                    events.push_back("out");
                    threads.insert(std::this_thread::get_id());
                    changed.notify_all();
                },
            .onExit =
                [this](int s) {
                    std::lock_guard lock(mutex);
                    status = s;
                    events.push_back("exit " + std::to_string(s));
                    threads.insert(std::this_thread::get_id());
                    changed.notify_all();
                },
        };
    }
    template <class P>
    bool waitUntil(P predicate, std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return predicate(*this); });
    }
    bool waitForOutput(const std::string& text) {
        return waitUntil([&](Recorder& r) { return r.output.find(text) != std::string::npos; });
    }
    bool waitForExit() {
        return waitUntil([](Recorder& r) { return r.status.has_value(); });
    }
};

Options shell(const std::string& script) {
    Options o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", script};
    return o;
}

// The child's status through exited(), awaited by a task on a real queue.
int awaitStatus(const std::shared_ptr<WatchedChild>& child) {
    auto handle = spawn(SystemDispatcher::shared().global(QoS::utility), child->exited());
    EXPECT_TRUE(handle.waitFor(30s));
    return handle.get();
}

// Signals pending for the whole process (the ones kill and killpg queue), as a bit mask.
unsigned long long pendingSignals(pid_t pid) {
    unsigned long long shared = std::stoull(procField(pid, "ShdPnd"), nullptr, 16);
    unsigned long long own = std::stoull(procField(pid, "SigPnd"), nullptr, 16);
    return shared | own;
}
constexpr unsigned long long bit(int sig) { return 1ull << (sig - 1); }

pid_t firstLineNumber(const std::string& output) { return std::stoi(output.substr(0, output.find('\n'))); }

}  // namespace

TEST(ChildWatcher, MergedStreamsArriveInWrittenOrderAndEveryChunkPrecedesTheExit) {
    Recorder r;
    Options o = shell("read go; for i in 1 2 3 4 5; do echo out$i; echo err$i >&2; done; exit 3");
    o.mergeOutput = true;
    o.keepInputOpen = true;
    auto child = ChildWatcher::shared().launch(o, r.handlers());
    // Awaited before the exit: the task is suspended until the report, then resumed with the status.
    auto waiting = spawn(SystemDispatcher::shared().global(QoS::utility), child->exited());
    EXPECT_TRUE(child->isRunning());
    child->closeInput();  // the child's `read` sees end of file
    ASSERT_TRUE(waiting.waitFor(30s));
    EXPECT_EQ(waiting.get(), 3);
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.output, "out1\nerr1\nout2\nerr2\nout3\nerr3\nout4\nerr4\nout5\nerr5\n");
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back(), "exit 3");
    EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "exit 3"), 1);
    EXPECT_FALSE(child->isRunning());
    EXPECT_EQ(r.threads.size(), 1u);
    EXPECT_FALSE(r.threads.count(std::this_thread::get_id()));
}

TEST(ChildWatcher, StatusIsTheExitCodeOrTheSignalThatEndedTheChild) {
    struct Case {
        std::string script;
        int status;
    };
    for (const Case& c : std::vector<Case>{{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", SIGTERM}, {"kill -KILL $$", SIGKILL}}) {
        SCOPED_TRACE(c.script);
        Recorder r;
        auto child = ChildWatcher::shared().launch(shell(c.script), r.handlers());
        ASSERT_TRUE(r.waitForExit());
        EXPECT_EQ(*r.status, c.status);
        EXPECT_EQ(awaitStatus(child), c.status);  // after the report: at once
    }
}

TEST(ChildWatcher, FiftyChildrenAtOnceAreWatchedByOneThread) {
    constexpr int count = 50;
    std::vector<Recorder> recorders(count);
    std::vector<std::shared_ptr<WatchedChild>> children;
    for (int i = 0; i < count; ++i) {
        Options o = shell("echo child " + std::to_string(i) + "; echo to-error >&2; exit " + std::to_string(i % 7));
        children.push_back(ChildWatcher::shared().launch(o, recorders[i].handlers()));
    }
    std::set<std::thread::id> threads;
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(recorders[i].waitForExit());
        EXPECT_EQ(awaitStatus(children[i]), i % 7);
        std::lock_guard lock(recorders[i].mutex);
        // Not merged: both streams arrive, each in its own order.
        EXPECT_NE(recorders[i].output.find("child " + std::to_string(i) + "\n"), std::string::npos);
        EXPECT_NE(recorders[i].output.find("to-error\n"), std::string::npos);
        EXPECT_EQ(recorders[i].output.size(), std::string("child \nto-error\n").size() + std::to_string(i).size());
        EXPECT_EQ(recorders[i].events.back(), "exit " + std::to_string(i % 7));
        threads.insert(recorders[i].threads.begin(), recorders[i].threads.end());
    }
    EXPECT_EQ(threads.size(), 1u);
}

TEST(ChildWatcher, AChildIgnoringSigtermEndsByKillWithItsGrandchild) {
    Recorder r;
    // The shell notes each SIGTERM and carries on; its grandchild ignores SIGTERM altogether (and says so
    // with its pid).
    Options o = shell("trap 'echo term' TERM; sh -c 'trap \"\" TERM; echo $$; exec sleep 60' & "
                      "while :; do wait; done");
    auto child = ChildWatcher::shared().launch(o, r.handlers());
    ASSERT_TRUE(r.waitForOutput("\n"));
    pid_t grandchild = 0;
    {
        std::lock_guard lock(r.mutex);
        grandchild = firstLineNumber(r.output);
    }
    ASSERT_TRUE(alive(grandchild));
    child->terminate();
    ASSERT_TRUE(r.waitForOutput("term\n"));
    EXPECT_TRUE(child->isRunning());
    child->kill();
    EXPECT_EQ(awaitStatus(child), SIGKILL);
    EXPECT_TRUE(diesWithin(grandchild, 5000ms));
}

TEST(ChildWatcher, OnceReapedTheGroupIsNoLongerSignalled) {
    Recorder r;
    // The grandchild stays in the group with SIGTERM blocked, so a SIGTERM sent to the group would stay
    // pending where /proc shows it; a SIGKILL would end it. Its output is not the pipe, so the exit is
    // reported as soon as the shell ends, which it does at end of input.
    Options o = shell("perl -MPOSIX -e 'sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM)); print \"ready\\n\"; "
                      "STDOUT->flush; close STDOUT; sleep 60' > \"$1\" 2>&1 & echo $!; read line; exit 0");
    TempFolder tmp;
    std::string readyFile = (tmp / "ready").string();
    o.arguments.push_back("sh");
    o.arguments.push_back(readyFile);
    o.keepInputOpen = true;
    auto child = ChildWatcher::shared().launch(o, r.handlers());
    ASSERT_TRUE(r.waitForOutput("\n"));
    pid_t grandchild = 0;
    {
        std::lock_guard lock(r.mutex);
        grandchild = firstLineNumber(r.output);
    }
    // Wait until the grandchild has blocked SIGTERM.
    for (int i = 0; i < 3000; ++i) {
        std::ifstream ready(readyFile);
        std::string text;
        if (std::getline(ready, text) && text == "ready") break;
        std::this_thread::sleep_for(10ms);
    }
    child->closeInput();
    EXPECT_EQ(awaitStatus(child), 0);
    EXPECT_FALSE(child->isRunning());
    child->terminate();
    child->kill();
    EXPECT_TRUE(alive(grandchild));
    EXPECT_EQ(pendingSignals(grandchild) & (bit(SIGTERM) | bit(SIGKILL)), 0u);
    ::kill(grandchild, SIGTERM);  // the check sees a SIGTERM that was sent
    EXPECT_NE(pendingSignals(grandchild) & bit(SIGTERM), 0u);
    ::kill(grandchild, SIGKILL);
}

TEST(ChildWatcher, ADescendantHoldingThePipeDelaysTheReportOnlyBriefly) {
    Recorder r;
    auto child = ChildWatcher::shared().launch(shell("sleep 60 & echo $!; echo done"), r.handlers());
    ASSERT_TRUE(r.waitForExit());  // long before the grandchild's 60 s
    EXPECT_EQ(*r.status, 0);
    std::lock_guard lock(r.mutex);
    EXPECT_NE(r.output.find("done\n"), std::string::npos);
    ::kill(firstLineNumber(r.output), SIGKILL);
}

TEST(ChildWatcher, AMissingExecutableIsALaunchError) {
    Options o;
    o.executable = "/nonexistent/vl";
    Recorder r;
    try {
        ChildWatcher::shared().launch(o, r.handlers());
        FAIL();
    } catch (const LaunchError& e) {
        EXPECT_EQ(std::string(e.what()), "can't run /nonexistent/vl: No such file or directory");
    }
}

TEST(ChildWatcher, DestroyingAWatcherEndsItsChildrenAndReportsThem) {
    Recorder r;
    {
        ChildWatcher watcher;
        watcher.launch(shell("sleep 60"), r.handlers());
    }
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.status, SIGKILL);
}
