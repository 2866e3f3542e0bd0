/*
 * Runs a child process to its end while another thread may cancel it through the shared handle.
 * run spawns the child, attaches its pid to the handle and reads its output; a watcher thread
 * polls the handle and kills the process group when a cancelled child lingers. The handle's mutex
 * guards both the cancelled flag and the pid, so a cancel either finds the attached pid or is
 * noticed by attach.
 */
#include "VellumarKit/Pools/PoolProcess.hpp"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "Platform/Dispatch/Cancellation.hpp"
#include "VellumarKit/Pools/PoolError.hpp"

namespace vellumar::kit {

namespace {

namespace fs = std::filesystem;

// SIGTERM to every descendant, each after its own descendants.
void terminateDescendants(pid_t pid, const PoolProcessRunner::Signal& send) {
    // The children are looked up before their parent is signalled: once it has ended they belong
    // to another parent and would no longer be found under it.
    for (pid_t child : PoolProcessRunner::childrenOf(pid)) {
        terminateDescendants(child, send);
        send(child, SIGTERM);
    }
}

void terminate(pid_t child) {
    PoolProcessRunner::terminate(child, [](pid_t pid, int signal) { return ::kill(pid, signal); });
}

// "vl accounts ls", "vl daemon pools status": the subcommand and its command word.
std::string commandLabel(const std::vector<std::string>& arguments) {
    std::string label = "vl";
    auto json = std::find(arguments.begin(), arguments.end(), "--json");
    // The word after --json names the command here: accounts --json ls gives "vl accounts ls",
    // where the loop below would stop at the flag with "vl accounts".
    if (!arguments.empty() && arguments[0] == "accounts" && json != arguments.end() && json + 1 != arguments.end()) {
        return label + " accounts " + *(json + 1);
    }
    for (const auto& word : arguments) {
        if (word.starts_with("-")) break;
        label += " " + word;
    }
    return label;
}

}  // namespace

void PoolProcessHandle::cancel() {
    std::optional<pid_t> child;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        // Taking the pid out means a second cancel finds none and sends nothing. The signals go
        // out after the lock is released, so the walk through /proc does not hold up isCancelled
        // or detach.
        child = std::exchange(process_, std::nullopt);
    }
    if (child) terminate(*child);
}

bool PoolProcessHandle::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool PoolProcessHandle::attach(pid_t child) {
    {
        std::lock_guard lock(mutex_);
        // Flag test and store share one lock: a concurrent cancel comes either before, and this
        // returns false, or after, and it finds the pid.
        if (!cancelled_) {
            process_ = child;
            return true;
        }
    }
    terminate(child);
    return false;
}

void PoolProcessHandle::detach(pid_t child) {
    std::lock_guard lock(mutex_);
    if (process_ == child) process_.reset();
}

void PoolProcessRunner::terminate(pid_t child, const Signal& send) {
    // kill(2) takes 0 as the caller's own group and -1 as every process it may signal, so no such
    // value may get through.
    if (child <= 0) return;
    terminateDescendants(child, send);
    send(child, SIGTERM);
    send(-child, SIGTERM);
}

std::vector<pid_t> PoolProcessRunner::childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // Set once a children list opens, even an empty one, so a process without children returns at
    // once and does not cause the scan of all of /proc.
    bool listed = false;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "children");
        if (!in) continue;
        listed = true;
        for (pid_t child; in >> child;) {
            if (child > 0) children.push_back(child);
        }
    }
    if (listed) return children;
    // No children lists on this kernel: every process's parent, from its stat line.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The name in parentheses may itself hold spaces and brackets, so reading starts after the
        // last closing one: "42 (a) b) S 7" gives state S and parent 7.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == pid) children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    std::sort(children.begin(), children.end());
    return children;
}

PoolProcessRunner::Output PoolProcessRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                                                 const std::optional<platform::process::Environment>& environment,
                                                 const std::shared_ptr<PoolProcessHandle>& handle,
                                                 std::optional<std::chrono::seconds> timeLimit) {
    if (handle && handle->isCancelled()) throw platform::dispatch::CancellationError();
    platform::process::Options options;
    options.executable = executable;
    options.arguments = arguments;
    options.environment = environment;
    options.drainAfterExit = drainAfterExit;
    if (timeLimit) options.timeLimit = *timeLimit;
    platform::process::Child child = platform::process::Child::spawn(options);
    const pid_t pid = child.pid();
    if (handle && !handle->attach(pid)) {
        // attach has already signalled the child; it is waited for before the cancellation is
        // reported.
        child.wait();
        throw platform::dispatch::CancellationError();
    }

    // Once the handle is cancelled, the group is killed if the child is still there a while later; the
    // child is reaped only after this has stopped, so that its pid and group name nothing else.
    std::mutex mutex;
    std::condition_variable changed;
    bool exited = false;
    std::thread watcher;
    if (handle) {
        watcher = std::thread([&] {
            std::unique_lock lock(mutex);
            std::optional<std::chrono::steady_clock::time_point> killAt;
            bool killed = false;
            // wait_for releases the mutex while it sleeps, so stopWatching can set `exited`. The
            // handle is polled every 50 ms because a cancel does not notify this condition
            // variable; one noticed at 10 s sets killAt to 15 s.
            while (!exited) {
                const auto now = std::chrono::steady_clock::now();
                if (!killAt && handle->isCancelled()) killAt = now + killAfterCancel;
                if (killAt && !killed && now >= *killAt) {
                    ::killpg(pid, SIGKILL);
                    killed = true;
                }
                changed.wait_for(lock, std::chrono::milliseconds(50));
            }
        });
    }
    // May run twice, from the exit hook and on a throw; the joinable test lets the second call, or
    // a run without a handle, pass.
    auto stopWatching = [&] {
        {
            std::lock_guard lock(mutex);
            exited = true;
        }
        changed.notify_all();
        if (watcher.joinable()) watcher.join();
    };
    options.onExit = [&] {
        stopWatching();
        if (handle) handle->detach(pid);
    };
    platform::process::Result result;
    try {
        result = child.communicate(std::nullopt, options);
    } catch (...) {
        // Destroying a std::thread that is still joinable ends the program, so the watcher is
        // joined before the exception leaves.
        stopWatching();
        throw;
    }
    // A cancel takes precedence over the time limit and over a normal exit; the output read so far
    // is dropped.
    if (handle && handle->isCancelled()) throw platform::dispatch::CancellationError();
    const int status = result.exitCode >= 0 ? result.exitCode : result.signal;
    if (result.timedOut) {
        throw PoolError(status, commandLabel(arguments) + " timed out after " + std::to_string(timeLimit->count()) + " s");
    }
    return {status, std::move(result.standardOutput), std::move(result.standardError)};
}

}  // namespace vellumar::kit
