/*
 * Runs an Xvfb child process for the lifetime of one object and points DISPLAY at it. The
 * constructor forks, the child hands the server the write end of a pipe, and the parent reads the
 * display number from the other end before it touches the environment. The destructor puts DISPLAY
 * back first, then ends the child and reaps it.
 */
#include "Platform/UI/Qt/testing/Xvfb.hpp"

#include "Platform/UI/Qt/testing/Programs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace platform::ui::qt::testing {

namespace {

// Waits for the child to end, up to the limit; true when it was reaped.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        // An error other than an interruption, such as ECHILD, also counts as ended: there is
        // nothing left to wait for.
        if (done == pid || (done < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

bool Xvfb::available() { return !findProgram("Xvfb").empty(); }

Xvfb::Xvfb() {
    std::string executable = findProgram("Xvfb");
    if (executable.empty()) throw std::runtime_error("Xvfb is not installed");
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(report[0]);
        ::close(report[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl took effect, and then no signal would come. A
        // parent id that differs from the one taken before the fork shows this.
        if (::getppid() != parent) ::_exit(127);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::dup2(report[1], 3);  // without close-on-exec
        std::string fd = "3";
        const char* argv[] = {executable.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                              "-nolisten", "tcp", "-noreset", nullptr};
        ::execv(executable.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(report[1]);
    // The server writes its display number once it accepts connections; end of file means it failed.
    std::string number;
    // One deadline covers all the reads, since the number may arrive in pieces; each poll gets
    // only the time that is left.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{report[0], POLLIN, 0};
        int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[32];
        ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        number.append(buffer, std::size_t(n));
        if (number.find('\n') != std::string::npos) break;
    }
    ::close(report[0]);
    auto end = number.find('\n');
    // No newline means a timeout, an error or end of file; a newline at index 0 means an empty
    // number. No destructor runs when a constructor throws, so the child is ended and reaped here.
    if (end == std::string::npos || end == 0) {
        ::kill(pid_, SIGKILL);
        reap(pid_, std::chrono::seconds(5));
        pid_ = -1;
        throw std::runtime_error("Xvfb did not report a display");
    }
    // "99\n" gives ":99".
    display_ = ":" + number.substr(0, end);
    // The flag tells an unset DISPLAY from an empty one, so that the destructor can unset it
    // again.
    if (const char* previous = std::getenv("DISPLAY")) {
        hadPrevious_ = true;
        previous_ = previous;
    }
    ::setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
    if (hadPrevious_) ::setenv("DISPLAY", previous_.c_str(), 1);
    else ::unsetenv("DISPLAY");
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);  // lets it remove its lock file and socket
    if (!reap(pid_, std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        reap(pid_, std::chrono::seconds(5));
    }
}

}  // namespace platform::ui::qt::testing
