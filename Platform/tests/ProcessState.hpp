#pragma once
// What /proc says of a process, for tests of child processes.

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

// A field of /proc/<pid>/status ("State", "ShdPnd", ...) without its name; empty when the process is gone.
inline std::string procField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return "";
}

// Dead means gone or a zombie nobody has reaped yet.
inline bool alive(pid_t pid) {
    std::string state = procField(pid, "State");
    return !state.empty() && state[0] != 'Z';
}

inline bool diesWithin(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !alive(pid);
}
