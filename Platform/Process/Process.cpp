/*
 * Starts children with posix_spawn and sees them through to their result. startChild builds the
 * pipes, file actions and attributes and hands over the parent's ends, which Child::spawn puts in
 * a Child. communicate then feeds input and collects output in one poll loop, applies the time
 * limits, waits for the exit and reaps. A descriptor of -1 means closed, and reaped_ marks the
 * point after which the pid may belong to another process. startDetached stands apart: it sets up
 * no pipes and leaves the reaping to a thread.
 */
#include "Platform/Process/Process.hpp"

#include "Platform/Process/ChildStart.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace platform::process {

// Splits at the first "=", so "A=b=c" gives A the value "b=c"; entries without one are skipped.
Environment currentEnvironment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

LaunchError::LaunchError(const std::string& executable, int error)
    : std::runtime_error("can't run " + executable + ": " + std::strerror(error)), error_(error) {}

// Blocks SIGPIPE in this thread for the write, then removes the signal the write raised before
// restoring the mask, so the caller sees only EPIPE. The process's own SIGPIPE disposition is left
// as it is.
ssize_t writeWithoutSigpipe(int fd, const void* data, std::size_t size) {
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigpending(&pending);
    // A SIGPIPE that was pending before the write isn't ours, so it must stay pending.
    bool wasPending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t n = ::write(fd, data, size);
    int error = errno;
    if (n < 0 && error == EPIPE && !wasPending) {
        timespec zero{0, 0};
        // The zero timeout makes this return at once when nothing is pending.
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

namespace detail {

// Setting -1 makes a second call harmless; destructors and error paths here rely on that.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace detail

namespace {

using detail::closeFd;

// Closes whichever ends are still its own; an end is handed over by exchanging it for -1.
// Close-on-exec keeps the ends out of children started by other threads, which would hold the pipe
// open and delay end of file.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeFd(read);
        closeFd(write);
    }
};

// Owns the spawn objects, so they are also released when startChild throws.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

using Clock = std::chrono::steady_clock;

}  // namespace

detail::StartedChild detail::startChild(const Options& options) {
    std::optional<Pipe> in, out, err;
    if (options.input || options.keepInputOpen) in.emplace();
    if (!options.discardOutput) {
        out.emplace();
        if (!options.mergeOutput) err.emplace();
    }
    SpawnSetup setup;
    if (in) {
        // The copy made by dup2 stays open across exec, unlike the close-on-exec original.
        posix_spawn_file_actions_adddup2(&setup.actions, in->read, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (out) {
        posix_spawn_file_actions_adddup2(&setup.actions, out->write, STDOUT_FILENO);
        // With merged output both streams share one pipe, so the order of their writes is kept.
        posix_spawn_file_actions_adddup2(&setup.actions, err ? err->write : out->write, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Whatever this process holds open without close-on-exec stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // The file actions run before exec, so a relative path such as "./tool" is looked up from this
    // directory.
    if (options.workingDirectory)
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory->c_str());

    // Its own process group; no blocked signals and default dispositions, whatever this thread has.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Exec resets handled signals to default but leaves ignored ones ignored, so a SIGPIPE ignored
    // here would otherwise be ignored in the child too.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGXFSZ, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, sig);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group with the child's pid as its id, which is what lets killpg(pid)
    // reach its descendants too.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);

    std::vector<std::string> envStrings;
    if (options.environment)
        for (auto& [k, v] : *options.environment) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only once the vector is full; growing it could move the strings and leave
    // them dangling.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings;
    argStrings.push_back(options.executable);
    argStrings.insert(argStrings.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // An environment that is given but empty starts the child with no variables; only a missing
    // one passes on this process's.
    char** env = options.environment ? envp.data() : environ;
    // "git" is searched for in PATH, "./git" is run as a path.
    bool search = options.executable.find('/') == std::string::npos;
    int rc = search ? ::posix_spawnp(&pid, options.executable.c_str(), &setup.actions, &setup.attributes, argv.data(), env)
                    : ::posix_spawn(&pid, options.executable.c_str(), &setup.actions, &setup.attributes, argv.data(), env);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) throw LaunchError(options.executable, rc);

    StartedChild started;
    started.pid = pid;
    // The exchange keeps the parent's ends from being closed on return. The child's ends are
    // closed then, without which reading the output would never reach end of file.
    if (in) started.input = std::exchange(in->write, -1);
    if (out) started.output = std::exchange(out->read, -1);
    if (err) started.error = std::exchange(err->read, -1);
    // The child hasn't been reaped yet, so the pid still names it.
    started.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return started;
}

Child Child::spawn(const Options& options) {
    detail::StartedChild started = detail::startChild(options);
    Child child;
    child.pid_ = started.pid;
    child.input_ = started.input;
    child.output_ = started.output;
    child.error_ = started.error;
    child.exitFd_ = started.pidfd;
    return child;
}

// The source is left with no pid and marked reaped, so its destructor neither signals nor waits.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      error_(std::exchange(other.error_, -1)),
      exitFd_(std::exchange(other.exitFd_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_) {}

// Blocks until a child that hasn't been reaped is dead: the whole group is killed, and the wait
// keeps a zombie from staying behind.
Child::~Child() {
    closeAll();
    if (pid_ > 0 && !reaped_) {
        signalGroup(SIGKILL);
        wait();
    }
    closeFd(exitFd_);
}

void Child::closeAll() {
    closeFd(input_);
    closeFd(output_);
    closeFd(error_);
}

// Nothing after reaping, when the pid may already name another process.
void Child::signal(int sig) const {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

void Child::signalGroup(int sig) const {
    if (pid_ > 0) ::killpg(pid_, sig);  // members may outlive the leader, so this works after the exit too
}

namespace {
Result resultOf(int status) {
    Result r;
    if (WIFEXITED(status)) {
        r.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}
}  // namespace

// Waits for the exit without reaping: WNOWAIT keeps the pid reserved and the status for wait().
// With a deadline it checks every 5 ms and gives false once that has passed; without one it
// blocks.
bool Child::awaitExit(std::optional<Clock::time_point> until) {
    if (reaped_ || pid_ <= 0) return true;
    for (;;) {
        // Zeroed because waitid with WNOHANG also returns 0 when the child still runs; si_pid then
        // stays 0.
        siginfo_t info{};
        const int flags = WEXITED | WNOWAIT | (until ? WNOHANG : 0);
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) == 0) {
            if (info.si_pid == pid_) return true;
        } else if (errno != EINTR) {
            return true;  // nothing left to wait for
        }
        if (until && Clock::now() >= *until) return false;
        if (until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Reaps once; later calls give the stored status again.
Result Child::wait() {
    if (!reaped_ && pid_ > 0) {
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    return resultOf(status_);
}

// Checks before looking at the clock, so a limit of 0 still tries once. After nullopt the child is
// still unreaped and can be waited for again.
std::optional<Result> Child::waitFor(Seconds limit) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    for (;;) {
        if (reaped_) return resultOf(status_);
        pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            continue;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Serves all pipes in one loop, since a child blocked on a full output pipe would stop reading its
// input, and writing all the input first could then hang both sides.
Result Child::communicate(const std::optional<std::string>& input, const Options& options) {
    for (int fd : {input_, output_, error_})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::optional<Clock::time_point> deadline;
    if (options.timeLimit)
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*options.timeLimit);
    bool timedOut = false;
    std::optional<Clock::time_point> drainUntil;  // after a kill, pipes held by escaped processes are abandoned
    int inputError = 0;
    std::size_t written = 0;
    std::string_view pending = input ? std::string_view(*input) : std::string_view();
    // With nothing to write the child gets end of file at once.
    if (input_ >= 0 && pending.empty()) closeFd(input_);
    std::string outText, errText;
    char buffer[65536];

    // Leaves the loop running for up to 2 s more, to collect what the group wrote before it died.
    auto kill = [&] {
        timedOut = true;
        signalGroup(SIGKILL);
        drainUntil = Clock::now() + std::chrono::seconds(2);
        closeFd(input_);
    };

    // With a drain bound the child's exit is watched too; the pipes are read for that long after it.
    bool watchExit = options.drainAfterExit && exitFd_ >= 0;
    std::optional<Clock::time_point> exitDrainUntil;

    while (output_ >= 0 || error_ >= 0 || input_ >= 0) {
        pollfd fds[4];
        int count = 0;
        if (input_ >= 0) fds[count++] = {input_, POLLOUT, 0};
        if (output_ >= 0) fds[count++] = {output_, POLLIN, 0};
        if (error_ >= 0) fds[count++] = {error_, POLLIN, 0};
        if (watchExit) fds[count++] = {exitFd_, POLLIN, 0};
        int timeout = -1;
        auto now = Clock::now();
        // The nearest of: the end of the reading after a kill, the time limit, the end of the reading after
        // the exit.
        Clock::time_point limit{};
        // drainEnds tells which limit won. With a time limit of 10 s, an exit at 3 s and a drain
        // of 1 s, the limit is 4 s and reading just stops. With a time limit of 3.5 s, that comes
        // first and kills the group; the limit is then 4 s again, being nearer than 5.5 s.
        bool limited = false, drainEnds = false;
        if (drainUntil) {
            limit = *drainUntil;
            limited = true;
        } else if (deadline && !timedOut) {
            limit = *deadline;
            limited = true;
        }
        if (exitDrainUntil && (!limited || *exitDrainUntil < limit)) {
            limit = *exitDrainUntil;
            limited = drainEnds = true;
        }
        if (limited) {
            if (now >= limit) {
                if (drainUntil || drainEnds) break;
                kill();
                continue;
            }
            // Rounded up, so that the last fraction of a millisecond doesn't become a busy loop of
            // zero timeouts.
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(limit - now).count());
        }
        int ready = ::poll(fds, static_cast<nfds_t>(count), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < count; ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            if (watchExit && fd == exitFd_) {
                // The pidfd stays readable after the exit, so polling it again would return at
                // once each time.
                watchExit = false;
                exitDrainUntil = Clock::now() + std::chrono::duration_cast<Clock::duration>(*options.drainAfterExit);
                continue;
            }
            if (fd == input_) {
                // The write may take only part: of 100000 bytes an empty 65536-byte pipe takes at
                // most 65536, and the remaining 34464 follow when poll reports room.
                ssize_t n = writeWithoutSigpipe(fd, pending.data() + written, pending.size() - written);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                    if (written == pending.size()) closeFd(input_);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    // A child that stops reading isn't a failure of the run: the error goes into
                    // the result and its output is still read.
                    inputError = errno;
                    closeFd(input_);
                }
                continue;
            }
            bool isOut = fd == output_;
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                std::string_view chunk(buffer, static_cast<std::size_t>(n));
                if (options.onOutput) options.onOutput(isOut ? Stream::standardOutput : Stream::standardError, chunk);
                if (options.capture) (isOut ? outText : errText).append(chunk);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                closeFd(isOut ? output_ : error_);
            }
        }
    }
    // A break can leave pipes open; closed now, they can't block a child that is still writing
    // while we wait for it.
    closeAll();

    Result result;
    // A child may close its output and run on, so the time limit is applied to the exit as well.
    if (deadline && !timedOut && !awaitExit(deadline)) kill();
    // The child is dead but not reaped while onExit runs, so its pid can't have been reused yet.
    awaitExit(std::nullopt);
    if (options.onExit) options.onExit();
    result = wait();
    result.timedOut = timedOut;
    result.inputError = inputError;
    result.standardOutput = std::move(outText);
    result.standardError = std::move(errText);
    return result;
}

// If a callback throws, the Child's destructor kills the group and reaps it.
Result run(const Options& options) {
    Child child = Child::spawn(options);
    return child.communicate(options.input, options);
}

// With no file actions or attributes the child shares this process's standard streams, environment
// and process group.
pid_t startDetached(const std::string& executable, const std::vector<std::string>& arguments) {
    std::vector<std::string> strings;
    strings.reserve(arguments.size() + 1);
    strings.push_back(executable);
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = ::posix_spawnp(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) throw LaunchError(executable, error);
    // Reaps the child whenever it ends, so no zombie stays. From then on the returned pid may name
    // another process.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

}  // namespace platform::process
