// Runs of vl-fake as the tool, with real process trees: cancelling, pipes held open, time limits.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <map>
#include <set>

#include "Platform/Dispatch/Cancellation.hpp"
#include "VellumarKit/Pools/PoolError.hpp"
#include "VellumarKit/Pools/PoolProcess.hpp"
#include "VellumarKit/Pools/tests/VlFakeFolder.hpp"

namespace {

using namespace vellumar::kit;
using nlohmann::json;

// The time limit's error message names only the words accounts and ls from this list, so a change
// here can alter the text expected below.
const std::vector<std::string> ls{"accounts", "--provider", "claude", "--json", "ls"};

using vlfake::alive;

// The call blocks until the run is over, so tests that act on a running tool start it through
// std::async and keep the handle on their own thread.
PoolProcessRunner::Output runLs(const vlfake::Folder& folder, const std::shared_ptr<PoolProcessHandle>& handle = nullptr,
                                std::optional<std::chrono::seconds> limit = std::nullopt) {
    return PoolProcessRunner::run(folder.tool().string(), ls, folder.environment(), handle, limit);
}

// The pids that logged that they wait, once `count` of them do.
std::vector<pid_t> waiting(const vlfake::Folder& folder, std::size_t count) {
    std::vector<pid_t> pids;
    EXPECT_TRUE(vlfake::waitFor([&] { return folder.logged("waiting").size() >= count; }));
    for (const json& e : folder.logged("waiting")) pids.push_back(e["pid"]);
    return pids;
}

TEST(PoolProcessRunner, ACancelledHandleLaunchesNothing) {
    vlfake::Folder folder;
    auto handle = std::make_shared<PoolProcessHandle>();
    // The cancel comes before the run, so there is no process to signal and the handle's state
    // alone must make the run throw.
    handle->cancel();
    EXPECT_TRUE(handle->isCancelled());
    EXPECT_THROW(runLs(folder, handle), platform::dispatch::CancellationError);
    // The log tells a tool that was never started from one that was started and then ended
    // quickly.
    EXPECT_TRUE(folder.logged("argv").empty());
}

TEST(PoolProcessRunner, ACancelDuringASignInEndsTheTreeDeepestFirst) {
    vlfake::Folder folder;
    // With this fault the tool starts a child, which starts a grandchild, and all three log that
    // they wait.
    folder.script({{"tool", {{"*", {{"fault", "waitSignIn"}}}}}});
    auto handle = std::make_shared<PoolProcessHandle>();
    auto run = std::async(std::launch::async, [&] { return runLs(folder, handle); });
    // The whole tree must exist before the cancel. A walk made earlier could miss a process that
    // was not yet started, and its SIGTERM would be absent from the log.
    std::vector<pid_t> tree = waiting(folder, 3);
    std::map<std::string, pid_t> pids;
    for (const json& e : folder.logged("waiting")) pids[e["waiting"]] = e["pid"];
    // The walk goes down the tree the tool made (the signals then go up it, deepest first).
    EXPECT_EQ(PoolProcessRunner::childrenOf(pids["tool"]), std::vector<pid_t>{pids["child"]});
    EXPECT_EQ(PoolProcessRunner::childrenOf(pids["child"]), std::vector<pid_t>{pids["grandchild"]});
    EXPECT_TRUE(PoolProcessRunner::childrenOf(pids["grandchild"]).empty());
    handle->cancel();
    // The exception is thrown on the other thread, kept in the future and thrown again by get().
    EXPECT_THROW(run.get(), platform::dispatch::CancellationError);
    // Each got SIGTERM (the order its handlers ran in is the scheduler's).
    std::set<std::string> reached;
    for (const json& e : folder.logged("sigterm")) reached.insert(e["sigterm"]);
    EXPECT_EQ(reached, (std::set<std::string>{"grandchild", "child", "tool"}));
    // Polled, because the child and grandchild are not children of this process: it cannot wait
    // for them, and they may still be ending when the run returns.
    for (pid_t pid : tree) EXPECT_TRUE(vlfake::waitFor([&] { return !alive(pid); })) << pid;
    handle->cancel();  // again: harmless
}

TEST(PoolProcessRunner, TerminatingGoesDeepestFirstThenTheChildThenItsGroup) {
    vlfake::Folder folder;
    folder.script({{"tool", {{"*", {{"fault", "waitSignIn"}}}}}});
    auto run = std::async(std::launch::async, [&] { return runLs(folder); });
    waiting(folder, 3);
    std::map<std::string, pid_t> pids;
    for (const json& e : folder.logged("waiting")) pids[e["waiting"]] = e["pid"];
    std::vector<std::pair<pid_t, int>> sent;
    // The log cannot prove the order in which signals were sent, so the sender is replaced by one
    // that records each call before making it. It still really kills, or the run below would not
    // end.
    PoolProcessRunner::terminate(pids["tool"], [&](pid_t pid, int signal) {
        sent.emplace_back(pid, signal);
        return ::kill(pid, signal);
    });
    // A negative pid addresses a process group: for a tool with pid 500 the last entry is -500.
    // Sent last, it also reaches members of the group that the walk did not find.
    EXPECT_EQ(sent, (std::vector<std::pair<pid_t, int>>{
                        {pids["grandchild"], SIGTERM}, {pids["child"], SIGTERM}, {pids["tool"], SIGTERM},
                        {-pids["tool"], SIGTERM}}));
    // No handle was cancelled here, so the run returns normally although a signal ended the tool.
    run.get();
    for (const auto& [name, pid] : pids) EXPECT_TRUE(vlfake::waitFor([&] { return !alive(pid); })) << name;
}

TEST(PoolProcessRunner, AHandleCancelledBetweenLaunchAndAttachEndsTheChildsTree) {
    vlfake::Folder folder;
    folder.script({{"tool", {{"*", {{"fault", "waitSignIn"}}}}}});
    platform::process::Options options;
    options.executable = folder.tool().string();
    options.arguments = ls;
    options.environment = folder.environment();
    // Spawned directly rather than through run(), which would attach the handle by itself; this
    // way the cancel can be placed exactly between launch and attach.
    auto child = platform::process::Child::spawn(options);
    std::vector<pid_t> tree = waiting(folder, 3);
    auto handle = std::make_shared<PoolProcessHandle>();
    handle->cancel();
    // When cancel() ran, the handle knew no pid to signal. So attach() has to end the tree itself
    // and report false, and the wait below relies on that.
    EXPECT_FALSE(handle->attach(child.pid()));
    // Reaps the child; until then its pid stays taken by a zombie.
    child.wait();
    for (pid_t pid : tree) EXPECT_TRUE(vlfake::waitFor([&] { return !alive(pid); })) << pid;
    handle->detach(child.pid());  // nothing was attached: harmless
}

TEST(PoolProcessRunner, AToolThatIgnoresSIGTERMIsKilledAfterTheCancel) {
    vlfake::Folder folder;
    // A single process that outlives SIGTERM, so the run can only end if a stronger signal
    // follows.
    folder.script({{"tool", {{"*", {{"fault", "ignoreTerm"}}}}}});
    auto handle = std::make_shared<PoolProcessHandle>();
    auto run = std::async(std::launch::async, [&] { return runLs(folder, handle); });
    pid_t tool = waiting(folder, 1)[0];
    handle->cancel();
    EXPECT_THROW(run.get(), platform::dispatch::CancellationError);
    // Checked at once, without polling: the run must not throw before the tool is really gone.
    EXPECT_FALSE(alive(tool));
}

TEST(PoolProcessRunner, LargeOutputOnBothPipesCompletes) {
    vlfake::Folder folder;
    // 8 << 20 is 8388608 bytes on each stream, far more than a pipe buffers. A runner that read
    // one pipe to its end before the other would block for good, with the tool stuck writing to
    // the unread one.
    folder.script({{"tool", {{"*", {{"fault", "flood"}, {"bytes", 8 << 20}}}}}});
    PoolProcessRunner::Output out = runLs(folder);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.standardOutput.size(), std::size_t{8} << 20);
    EXPECT_EQ(out.standardError.size(), std::size_t{8} << 20);
}

TEST(PoolProcessRunner, AGrandchildHoldingTheOutputDoesNotHoldTheRun) {
    vlfake::Folder folder;
    // The tool exits but leaves a process with the output pipe open, so end of file could take 120
    // seconds to come. The run has to go by the tool's exit instead.
    folder.script({{"tool", {{"*", {{"fault", "holdStdout"}, {"seconds", 120}}}}}});
    PoolProcessRunner::Output out = runLs(folder);
    EXPECT_EQ(out.status, 0);
    // Not waiting for end of file must not cost any output: what the tool wrote before it exited
    // still decodes in full.
    EXPECT_EQ(PoolSnapshot::decode(out.standardOutput).accounts.size(), 2u);
    std::vector<json> holders = folder.logged("holding");
    ASSERT_EQ(holders.size(), 1u);
    const pid_t holder = holders[0]["holding"];
    EXPECT_TRUE(alive(holder));  // the run did not wait for it
    ::kill(holder, SIGKILL);
}

TEST(PoolProcessRunner, AHungToolIsKilledWithItsGroupAtTheTimeLimit) {
    vlfake::Folder folder;
    folder.script({{"tool", {{"*", {{"fault", "waitSignIn"}}}}}});
    try {
        runLs(folder, nullptr, std::chrono::seconds(1));
        ADD_FAILURE() << "no error";
    } catch (const PoolError& e) {
        // The error's code is the signal that ended the tool, not an exit code.
        EXPECT_EQ(e.code(), SIGKILL);
        EXPECT_STREQ(e.what(), "vl accounts ls timed out after 1 s");
    }
    for (const json& e : folder.logged("waiting")) EXPECT_TRUE(vlfake::waitFor([&] { return !alive(e["pid"]); }));
    // Unlike a cancel, the time limit sends no SIGTERM first, so the tool gets no chance to tidy
    // up.
    EXPECT_TRUE(folder.logged("sigterm").empty());
}

TEST(PoolProcessRunner, StatusIsTheExitCodeOrTheSignal) {
    vlfake::Folder folder;
    folder.script({{"tool", {{"*", {{"fault", "exit"}, {"status", 7}, {"stderr", "nope"}}}}}});
    PoolProcessRunner::Output out = runLs(folder);
    EXPECT_EQ(out.status, 7);
    EXPECT_EQ(out.standardError, "nope\n");
    // The shell sends the signal to itself, as $$ is its own pid. The status is the bare signal
    // number, 15, and not the 143 that a shell would report for it.
    EXPECT_EQ(PoolProcessRunner::run("/bin/sh", {"-c", "kill -TERM $$"}, std::nullopt, nullptr).status, SIGTERM);
    // A tool that cannot be started throws instead of giving a status, so callers can tell it from
    // one that ran and failed.
    EXPECT_THROW(PoolProcessRunner::run((folder.root() / "missing").string(), {}, std::nullopt, nullptr),
                 platform::process::LaunchError);
}

}  // namespace
