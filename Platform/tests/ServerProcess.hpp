#pragma once
// A stand-in for a domain's server process: a child that takes the server lock of a system folder and either
// stops at once (letting the lock go as a server does) or waits until it is killed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/FileProvider/DomainServer.hpp"

namespace serverprocess {

// The child's pid once it holds the lock; it has already stopped when `stops`. -1 when it could not start.
inline pid_t serve(const std::filesystem::path& systemFolder, bool stops) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        pid_t holder = 0;
        auto held = platform::fileprovider::ServerLock::acquire(systemFolder, holder);
        if (!held || ::write(ready[1], "x", 1) != 1) ::_exit(1);
        if (stops) {
            held.reset();
            ::_exit(0);
        }
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    const bool started = child > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    return started ? child : -1;
}

// Waits for the child's end; true when it was reaped.
inline bool reap(pid_t child) {
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child;
}

// A server that takes the lock and is killed.
inline bool crash(const std::filesystem::path& systemFolder) {
    const pid_t child = serve(systemFolder, false);
    return child > 0 && ::kill(child, SIGKILL) == 0 && reap(child);
}

}  // namespace serverprocess
