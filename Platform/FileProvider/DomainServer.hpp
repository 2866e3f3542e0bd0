#pragma once
// What a domain's server process holds and listens on in the domain's system folder: the exclusive lock on
// server.lock (holding its pid), the datagram socket signal.sock on which the domain manager asks for a
// change enumeration, and the clearing of a mount a crashed server left behind; and the watch that tells of a
// server gone without stopping.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace platform::fileprovider {

// "can't show <identifier>: /dev/fuse is missing (FUSE is not available on this machine)", whichever path
// stood in for the device.
std::string fuseMissingLine(const std::string& identifier);
// The FUSE device a server checks for at start: /dev/fuse, or the path in VL_FUSE_DEVICE (tests name a
// missing one there).
std::filesystem::path fuseDevice();

class ServerLock {
public:
    // The lock, with this process's pid written into it; none when another process holds it (its pid in
    // `holder` when it could be read, else 0). Throws ProviderError when the file cannot be opened.
    static std::optional<ServerLock> acquire(const std::filesystem::path& systemFolder, pid_t& holder);
    ServerLock(ServerLock&& other) noexcept;
    ServerLock& operator=(ServerLock&&) = delete;
    // Empties the file before letting the lock go: a lock let go that still names a process was a crash.
    ~ServerLock();
    // Lets the lock go with this process still named, as a crash does, so that a watch serves the domain
    // again (the server cannot go on, e.g. its mount was taken away).
    void abandon();

private:
    explicit ServerLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Receives the signals on a thread of its own; the callback gets each datagram's text (a container
// identifier). The socket is mode 0600 and removed again at destruction.
class SignalReceiver {
public:
    SignalReceiver(const std::filesystem::path& systemFolder, std::function<void(const std::string&)> onSignal);
    ~SignalReceiver();
    SignalReceiver(const SignalReceiver&) = delete;
    SignalReceiver& operator=(const SignalReceiver&) = delete;

private:
    std::filesystem::path path_;
    int socket_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// Tells of each domain server of the system root that went away without stopping (killed, crashed): its lock
// on <root>/<identifier>/server.lock let go while the file still names it. Told as it happens (inotify on the
// domain folders, also those made later), on the watch's own thread. A domain whose server goes that way again
// within a minute of the last report is told after a pause that doubles up to a minute, so that a server that
// can never run is not started over and over.
class ServerWatch {
public:
    using Clock = std::chrono::steady_clock;
    ServerWatch(std::filesystem::path systemRoot, std::function<void(const std::string& identifier)> onGone);
    ~ServerWatch();
    ServerWatch(const ServerWatch&) = delete;
    ServerWatch& operator=(const ServerWatch&) = delete;

    // Whether the lock on the domain's server.lock is let go while the file still names a process.
    static bool crashed(const std::filesystem::path& systemFolder);

private:
    void run();
    void watchFolder(const std::string& identifier);
    void gone(const std::string& identifier);

    const std::filesystem::path root_;
    const std::function<void(const std::string&)> onGone_;
    int inotify_ = -1;
    int wake_[2] = {-1, -1};
    std::map<int, std::string> folders_;  // watch descriptor -> domain identifier
    struct Reports {
        Clock::time_point last;
        Clock::duration pause{};
    };
    std::map<std::string, Reports> reports_;
    std::map<std::string, Clock::time_point> due_;  // reports held back until then
    std::thread thread_;
};

// When the folder is a mount whose server is gone (stat fails with ENOTCONN), unmounts it with
// `fusermount3 -u` and returns true.
bool clearStaleMount(const std::filesystem::path& folder);

}  // namespace platform::fileprovider
