#pragma once
// Children watched without a thread each: one watcher thread waits (epoll) on the pidfds and output pipes of
// all the children it launched, hands their output to a handler as it arrives and reports each exit once,
// after the output has reached end of file and the child has been reaped. A descendant that keeps the pipe
// open delays the report by at most 2 s after the child's own exit; what it writes later is lost.
//
//   auto child = ChildWatcher::shared().launch(options, {.onOutput = ..., .onExit = ...});
//   int status = co_await child->exited();
//
// Children start as Child::spawn starts them (own process group, default signal dispositions, nothing
// above descriptor 2). A child's group is signalled only while the child is unreaped (reaping and
// signalling share one lock), so a pid the system has handed on is never hit.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Task.hpp"
#include "Platform/Process/Process.hpp"

namespace platform::process {

// Both run on the watcher thread; they must not block. onOutput gets each chunk as it arrives (standard
// output and, unless merged or discarded, standard error, each in its own order); onExit then gets the status
// once: the exit code, or the number of the signal that ended the child.
struct ChildHandlers {
    std::function<void(std::string_view chunk)> onOutput;
    std::function<void(int status)> onExit;
};

class ChildWatcher;

// A launched child. Every member is safe from any thread, handlers included.
class WatchedChild : public std::enable_shared_from_this<WatchedChild> {
public:
    pid_t pid() const { return pid_; }
    // SIGTERM / SIGKILL to the child's process group; nothing once the child has been reaped.
    void terminate();
    void kill();
    // True until the child has been reaped.
    bool isRunning() const;
    // Ends the standard input pipe of a child started with keepInputOpen (the child reads end of file).
    void closeInput();
    // The status onExit got, once it has been reported (at once when it has). Resumes on the awaiting task's
    // queue; no thread waits. Not ended by cancellation: stop the child instead.
    dispatch::Task<int> exited();

    WatchedChild(const WatchedChild&) = delete;
    WatchedChild& operator=(const WatchedChild&) = delete;
    ~WatchedChild();

private:
    friend class ChildWatcher;
    WatchedChild() = default;
    void signalGroup(int sig);
    static dispatch::Task<int> awaitExit(std::shared_ptr<WatchedChild> child);

    pid_t pid_ = -1;
    mutable std::mutex mutex_;  // guards everything below
    bool reaped_ = false;
    bool reported_ = false;
    int status_ = -1;
    int input_ = -1;
    std::vector<dispatch::Continuation<int>> waiters_;
};

class ChildWatcher {
public:
    ChildWatcher();
    // Kills the process groups of the children still running and returns once every child has been reported.
    ~ChildWatcher();
    ChildWatcher(const ChildWatcher&) = delete;
    ChildWatcher& operator=(const ChildWatcher&) = delete;

    // The process's watcher (never destroyed).
    static ChildWatcher& shared();

    // Starts the child and watches it. Options.input, timeLimit, onOutput, capture, drainAfterExit and
    // onExit are not used (the handlers take their place; keepInputOpen gives an input pipe). Throws
    // LaunchError when the child cannot start.
    std::shared_ptr<WatchedChild> launch(const Options& options, ChildHandlers handlers);

private:
    struct Entry;
    void run();
    void finish(std::uint64_t id, Entry& entry);
    void unwatch(int& fd);

    int epoll_ = -1;
    int wake_ = -1;  // an eventfd that ends a wait early
    std::mutex mutex_;  // guards entries_, nextId_ and stopping_
    std::map<std::uint64_t, std::shared_ptr<Entry>> entries_;
    std::uint64_t nextId_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace platform::process
