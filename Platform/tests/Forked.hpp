#pragma once
// Test bodies run in forked child processes: as the unprivileged user "nobody" (so that a permission failure
// happens even when the tests run as root), or several at once, released together. Each returns the
// children's exit statuses: the body's result, 127 when it threw, -1 when the child did not exit normally.

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace forked {

namespace detail {
inline int exitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

[[noreturn]] inline void finish(const std::function<int()>& body) {
    int code = 127;
    try {
        code = body();
    } catch (...) {
    }
    ::_exit(code);
}
}  // namespace detail

// The ids of "nobody" (65534 when the password database has no such user).
inline uid_t nobodyUid() {
    const passwd* entry = ::getpwnam("nobody");
    return entry ? entry->pw_uid : 65534;
}
inline gid_t nobodyGid() {
    const passwd* entry = ::getpwnam("nobody");
    return entry ? entry->pw_gid : 65534;
}

// Runs the body in a child; as root the child first drops to nobody (exit 125 when it cannot).
inline int runUnprivileged(const std::function<int()>& body) {
    uid_t uid = nobodyUid();
    gid_t gid = nobodyGid();
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                                 ::setresuid(uid, uid, uid) != 0)) {
            ::_exit(125);
        }
        detail::finish(body);
    }
    return detail::exitStatus(pid);
}

// Starts `count` children that all wait for one signal and then run the body at the same moment.
inline std::vector<int> runTogether(int count, const std::function<int(int index)>& body) {
    int gate[2];
    if (::pipe(gate) != 0) return {};
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            while (::read(gate[0], &byte, 1) < 0) {
            }  // end of file: every child is released at once
            detail::finish([&] { return body(i); });
        }
        if (pid > 0) children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    std::vector<int> statuses;
    for (pid_t pid : children) statuses.push_back(detail::exitStatus(pid));
    return statuses;
}

}  // namespace forked
