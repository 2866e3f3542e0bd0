#pragma once
// One running copy of the application per user. The first copy holds an exclusive flock on "vellumar.lock"
// and listens on the Unix socket "vellumar.sock" beside it (mode 0600); a later copy connects, asks the first
// to show itself and ends. The listener answers only processes of its own user (the peer's uid from
// SO_PEERCRED). Connections are served side by side, so that idle ones do not hold up another launch.

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Platform/Dispatch/Queue.hpp"

namespace platform::instance {

// A line that says what went wrong ("can't listen on /run/user/0/vellumar.sock: Address already in use").
class InstanceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SingleInstance {
public:
    static constexpr const char* lockName = "vellumar.lock";
    static constexpr const char* socketName = "vellumar.sock";

    // The folder of the lock and the socket: $XDG_RUNTIME_DIR when it is an absolute path, else `fallback`.
    static std::filesystem::path folder(const std::filesystem::path& fallback);

    // The first copy: takes the lock, listens, and runs onShow on the queue for each request of a process of
    // this user. Another copy holds the lock: asks it to show itself and returns null once it has answered.
    // The folder is created (0700) when missing. Throws InstanceError when neither can be done, also when the
    // other copy does not answer within a few seconds.
    static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& folder, dispatch::QueuePtr queue,
                                                 std::function<void()> onShow, std::string logSubsystem);

    // Stops listening, removes the socket and releases the lock.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const std::filesystem::path& socketPath() const { return socketPath_; }

    // Asks the copy listening at the socket to show itself; true when it answered.
    static bool askToShow(const std::filesystem::path& socket);

private:
    SingleInstance(int lock, std::filesystem::path socketPath, dispatch::QueuePtr queue, std::function<void()> onShow,
                   std::string logSubsystem);
    void serve();
    bool fromThisUser(int connection) const;

    int lock_ = -1;
    std::filesystem::path socketPath_;
    dispatch::QueuePtr queue_;
    std::function<void()> onShow_;
    std::string logSubsystem_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace platform::instance
