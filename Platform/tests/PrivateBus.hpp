/*
 * The constructor writes a configuration into the given folder, starts dbus-daemon with it and
 * waits for the socket to appear; clients then connect through address(). The destructor kills the
 * daemon's process group. Configuration and socket live in the folder, so it must outlive this
 * object.
 */
#pragma once
// A private message bus for one test (dbus-daemon on a socket in the test's folder), stopped when the test
// ends however it ends.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Process/Process.hpp"

class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& folder) {
        using namespace std::chrono_literals;
        socket_ = folder / "bus";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the daemon reads it.
        std::ofstream(folder / "bus.conf") << "<busconfig><type>session</type><listen>unix:path=" << socket_.string()
                                           << "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
        platform::process::Options options;
        options.executable = "dbus-daemon";
        // Without --nofork the daemon could detach, and child_ would no longer stand for it.
        options.arguments = {"--nofork", "--config-file=" + (folder / "bus.conf").string()};
        child_.emplace(platform::process::Child::spawn(options));
        // Waits at most 500 times 10 ms, about 5 seconds.
        for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
    }
    ~PrivateBus() { child_->signalGroup(SIGKILL); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    std::string address() const { return "unix:path=" + socket_.string(); }

private:
    std::filesystem::path socket_;
    std::optional<platform::process::Child> child_;
};
