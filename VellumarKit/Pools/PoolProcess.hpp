#pragma once
// Running the vl tool as a child process for the pools: a handle through which a run can be cancelled
// together with everything the child started, and the run itself, with both output pipes drained.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Process/Process.hpp"

namespace vellumar::kit {

// One cancellable run. Cancelling sends SIGTERM to the attached child's descendants (deepest first), then
// to the child and its process group; the run kills the group 5 s later if the child is still there.
class PoolProcessHandle {
public:
    void cancel();
    bool isCancelled() const;

    // The runner's: true when the child is now attached; false when the handle was already cancelled, in
    // which case the child and its descendants have been told to terminate.
    bool attach(pid_t child);
    // The runner's: drops the attached child if it is this one.
    void detach(pid_t child);

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::optional<pid_t> process_;
};

struct PoolProcessRunner {
    struct Output {
        int status = 0;  // the exit code, or the signal number when a signal ended the child
        std::string standardOutput;
        std::string standardError;
    };

    // How long after a cancel the child's group is killed, and how long the pipes are read after the child
    // has exited (a process it started may keep them open for its whole life).
    static constexpr std::chrono::seconds killAfterCancel{5};
    static constexpr std::chrono::seconds drainAfterExit{2};

    // Runs the executable with the arguments (standard input the null device). The environment replaces the
    // inherited one when given. Throws platform::process::LaunchError when it cannot start,
    // platform::dispatch::CancellationError when the handle is or gets cancelled, and PoolError (code = the
    // status, "vl accounts ls timed out after 30 s") when the time limit passes; the child's whole
    // process group is then killed.
    static Output run(const std::string& executable, const std::vector<std::string>& arguments,
                      const std::optional<platform::process::Environment>& environment,
                      const std::shared_ptr<PoolProcessHandle>& handle,
                      std::optional<std::chrono::seconds> timeLimit = std::nullopt);

    // The direct children of a process, from /proc (the kernel's list of each thread's children, else a scan
    // of every process's parent).
    static std::vector<pid_t> childrenOf(pid_t pid);
    // Sends SIGTERM to the child's descendants (deepest first), then to the child, then to its process group
    // (where a descendant that left the tree still is), each through `send` (kill(2)'s form; a negative pid
    // names a group).
    using Signal = std::function<int(pid_t, int)>;
    static void terminate(pid_t child, const Signal& send);
};

}  // namespace vellumar::kit
