#pragma once
// Child processes: an executable with an argument vector (never a shell), a chosen environment, standard
// input written while both output pipes are drained (so neither side blocks on a full pipe), an optional time
// limit, and the child in a process group of its own so that it can be killed with all its descendants.
// A child starts with no descriptor above 2, whatever this process left open without close-on-exec.
// Writing to a child that stopped reading gives EPIPE, never a SIGPIPE signal.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::process {

using Environment = std::map<std::string, std::string>;
using Seconds = std::chrono::duration<double>;

// This process's environment.
Environment currentEnvironment();

enum class Stream { standardOutput, standardError };

struct Options {
    std::string executable;              // a path; a bare name is looked up in this process's PATH
    std::vector<std::string> arguments;  // without the program name (argv[0] is `executable`)
    std::optional<Environment> environment;  // none: inherit this process's environment
    std::optional<std::string> workingDirectory;
    std::optional<std::string> input;        // none: standard input is /dev/null
    std::optional<Seconds> timeLimit;        // when it passes, the whole process group is killed (SIGKILL)
    // Called with output as it arrives (on the thread that runs the child). Output is kept in the result
    // only when `capture` is true.
    std::function<void(Stream, std::string_view)> onOutput;
    bool capture = true;
    // Standard output and error on /dev/null instead of pipes.
    bool discardOutput = false;
    // Standard error into the output pipe: one stream in the order it was written (standard output's).
    bool mergeOutput = false;
    // Standard input is a pipe even without `input`, kept open until its owner closes it.
    bool keepInputOpen = false;
    // Reading the pipes stops this long after the child itself has exited, even when a process it started
    // still holds them open; what was read by then is the output. None: read to end of file.
    std::optional<Seconds> drainAfterExit;
    // Called once the child has exited and before it is reaped, while its pid and process group still name
    // it and nothing else: whoever may still signal it can be told to stop.
    std::function<void()> onExit;
};

struct Result {
    int exitCode = -1;         // the exit status, or -1 when a signal ended the child
    int signal = 0;            // the signal that ended the child, or 0
    bool timedOut = false;     // the time limit killed it
    int inputError = 0;        // errno of a failed write to standard input (EPIPE: the child stopped reading)
    std::string standardOutput;
    std::string standardError;
    bool succeeded() const { return exitCode == 0; }
};

// The child could not be started (no such file, not executable, ...): "can't run <path>: <reason>".
class LaunchError : public std::runtime_error {
public:
    LaunchError(const std::string& executable, int error);
    int code() const { return error_; }

private:
    int error_;
};

// A running child. Its pipes belong to the object; destroying a child that has not been waited for kills its
// process group and reaps it.
class Child {
public:
    // Starts the child (throws LaunchError). Standard input is a pipe when options.input is set or
    // options.keepInputOpen, else /dev/null; both outputs are pipes (one with options.mergeOutput) unless
    // options.discardOutput puts them on /dev/null.
    static Child spawn(const Options& options);
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The parent's ends of the pipes (-1 once closed); for callers that read output themselves.
    int inputFd() const { return input_; }
    int outputFd() const { return output_; }
    int errorFd() const { return error_; }

    // Writes the input (if any) while draining both outputs until end of file, then waits for the exit.
    // Applies the options' time limit and output handler.
    Result communicate(const std::optional<std::string>& input, const Options& options);

    // Sends the signal to the child / to its whole process group. Harmless after the child is gone.
    void signal(int sig) const;
    void signalGroup(int sig) const;

    // Waits for the exit (with a limit: none when it has not exited yet). Fills exitCode and signal.
    Result wait();
    std::optional<Result> waitFor(Seconds limit);
    bool exited() const { return reaped_; }

private:
    Child() = default;
    void closeAll();
    // Waits until the child has exited without reaping it; false when `until` passes first.
    bool awaitExit(std::optional<std::chrono::steady_clock::time_point> until);
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1, error_ = -1;
    int exitFd_ = -1;  // a pidfd: readable once the child has exited
    bool reaped_ = false;
    int status_ = 0;
};

// Runs the child to the end: spawn + communicate. Throws LaunchError when it cannot start.
Result run(const Options& options);

// Starts a child with this process's standard streams and environment and does not wait for it (a background
// thread reaps it). Throws LaunchError when it cannot start.
pid_t startDetached(const std::string& executable, const std::vector<std::string>& arguments);

// write(2) that reports a closed reader as EPIPE without raising SIGPIPE in this process.
ssize_t writeWithoutSigpipe(int fd, const void* data, std::size_t size);

}  // namespace platform::process
