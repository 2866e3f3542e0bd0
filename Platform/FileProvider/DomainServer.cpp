#include "Platform/FileProvider/DomainServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/Files/SocketAddress.hpp"
#include "Platform/Process/Process.hpp"

namespace platform::fileprovider {

namespace fs = std::filesystem;

namespace {
ProviderError posixError(int error, const std::string& what, const fs::path& path) {
    return ProviderError("NSPOSIXErrorDomain", error, what + " " + path.string() + ": " + std::strerror(error));
}
}  // namespace

std::string fuseMissingLine(const std::string& identifier) {
    return "can't show " + identifier + ": /dev/fuse is missing (FUSE is not available on this machine)";
}

fs::path fuseDevice() {
    const char* device = std::getenv("VL_FUSE_DEVICE");
    return device && *device ? fs::path(device) : fs::path("/dev/fuse");
}

std::optional<ServerLock> ServerLock::acquire(const fs::path& systemFolder, pid_t& holder) {
    holder = 0;
    files::createDirectories(systemFolder, 0700);
    const fs::path path = systemFolder / "server.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw posixError(errno, "can't open", path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        char text[32] = {};
        if (::pread(fd, text, sizeof(text) - 1, 0) > 0) holder = static_cast<pid_t>(std::atol(text));
        ::close(fd);
        if (error == EWOULDBLOCK) return std::nullopt;
        throw posixError(error, "can't lock", path);
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        const int error = errno;
        ::close(fd);
        throw posixError(error, "can't write", path);
    }
    return ServerLock(fd);
}

ServerLock::ServerLock(ServerLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ServerLock::~ServerLock() {
    if (fd_ >= 0) ::close(fd_);
}

SignalReceiver::SignalReceiver(const fs::path& systemFolder, std::function<void(const std::string&)> onSignal)
    : path_(systemFolder / "signal.sock") {
    files::createDirectories(systemFolder, 0700);
    std::optional<files::SocketAddress> address;
    try {
        address.emplace(path_);
    } catch (const files::FileError& e) {
        throw posixError(e.code(), "can't bind", path_);
    }
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) throw posixError(errno, "can't bind", path_);
    ::unlink(path_.c_str());  // left by a server that is gone (the lock says no other serves)
    const mode_t before = ::umask(0177);
    const int bound = ::bind(socket_, address->get(), address->size());
    const int error = errno;
    ::umask(before);
    if (bound != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(socket_);
        throw posixError(bound != 0 ? error : errno, "can't bind", path_);
    }
    thread_ = std::thread([this, onSignal = std::move(onSignal)] {
        char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            const ssize_t got = ::recv(socket_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got >= 0) onSignal(std::string(buffer, static_cast<size_t>(got)));
        }
    });
}

SignalReceiver::~SignalReceiver() {
    [[maybe_unused]] const ssize_t woke = ::write(wake_[1], "x", 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(socket_);
    ::unlink(path_.c_str());
}

bool clearStaleMount(const fs::path& folder) {
    struct stat info{};
    if (::stat(folder.c_str(), &info) == 0 || errno != ENOTCONN) return false;
    process::Options options;
    options.executable = "fusermount3";
    options.arguments = {"-u", folder.string()};
    options.timeLimit = process::Seconds(30);
    const auto result = process::run(options);
    return result.succeeded();
}

}  // namespace platform::fileprovider
