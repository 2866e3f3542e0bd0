/*
 * Tells a domain server that stopped from one that crashed, and carries signals to a running one.
 * A server holds an flock on server.lock with its pid inside; a clean end empties the file before
 * unlocking, a crash leaves the pid, and ServerWatch reads that difference when inotify shows the
 * file closed. Reports pass through due_, where repeated crashes wait longer, and reach the
 * callback on the watch's thread. SignalReceiver must be made only while the lock is held, since
 * it replaces the socket file. Both threads end by a byte in their wake pipe and are joined before
 * their descriptors close.
 */
#include "Platform/FileProvider/DomainServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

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
    // A variable that is set but empty counts as unset.
    return device && *device ? fs::path(device) : fs::path("/dev/fuse");
}

std::optional<ServerLock> ServerLock::acquire(const fs::path& systemFolder, pid_t& holder) {
    holder = 0;
    files::createDirectories(systemFolder, 0700);
    const fs::path path = systemFolder / "server.lock";
    // Opened without O_TRUNC: the lock is not ours yet, and truncating would wipe the pid of a
    // server that is running.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw posixError(errno, "can't open", path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        char text[32] = {};
        // Reads one byte less than the zeroed buffer holds, so atol finds a terminator. An empty
        // file leaves the holder at 0.
        if (::pread(fd, text, sizeof(text) - 1, 0) > 0) holder = static_cast<pid_t>(std::atol(text));
        ::close(fd);
        if (error == EWOULDBLOCK) return std::nullopt;
        throw posixError(error, "can't lock", path);
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, since a shorter pid would leave old bytes behind: "678\n" written over
    // "12345\n" gives "678\n5\n".
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        const int error = errno;
        ::close(fd);
        throw posixError(error, "can't write", path);
    }
    return ServerLock(fd);
}

// The source is left with -1, so its destructor neither empties the file nor drops the lock that
// moved on.
ServerLock::ServerLock(ServerLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ServerLock::~ServerLock() {
    if (fd_ < 0) return;
    // Must come before the close: once the lock is free, another server may have written its own
    // pid here.
    [[maybe_unused]] const int emptied = ::ftruncate(fd_, 0);
    ::close(fd_);
}

void ServerLock::abandon() {
    // With fd_ at -1 the destructor returns early and the pid stays in the file, which is what
    // crashed() looks for.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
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
    // bind creates the socket file with 0777 less the umask, here 0600, so it never exists with a
    // wider mode. The umask belongs to the whole process and is put back at once.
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
            // Looked at before the socket, so that waiting datagrams can't delay the destructor.
            if (fds[1].revents != 0) return;
            // Non-blocking, because a recv that blocked after poll would be out of the wake pipe's
            // reach. An empty datagram gives 0 and is passed on as an empty string.
            const ssize_t got = ::recv(socket_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got >= 0) onSignal(std::string(buffer, static_cast<size_t>(got)));
        }
    });
}

SignalReceiver::~SignalReceiver() {
    [[maybe_unused]] const ssize_t woke = ::write(wake_[1], "x", 1);
    // Waits for a callback under way, so the receiver must not be destroyed from its own callback.
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(socket_);
    ::unlink(path_.c_str());
}

bool ServerWatch::crashed(const fs::path& systemFolder) {
    // Opened read-only on purpose: closing it raises no IN_CLOSE_WRITE, so this check doesn't wake
    // the watch that calls it.
    const int fd = ::open((systemFolder / "server.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool named = false;
    // The shared lock is refused while a server holds its exclusive one, so getting it means no
    // server is serving.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        char text[32] = {};
        named = ::pread(fd, text, sizeof(text) - 1, 0) > 0 && std::atol(text) > 0;
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return named;
}

ServerWatch::ServerWatch(fs::path systemRoot, std::function<void(const std::string&)> onGone)
    : root_(std::move(systemRoot)), onGone_(std::move(onGone)) {
    files::createDirectories(root_, 0700);
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) throw posixError(errno, "can't watch", root_);
    // The root is watched before its folders are listed, so one made in between is not missed. A
    // folder seen both ways gets the same watch descriptor and stays one entry.
    if (::inotify_add_watch(inotify_, root_.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(inotify_);
        throw posixError(error, "can't watch", root_);
    }
    std::error_code error;
    for (fs::directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error)) watchFolder(it->path().filename().string());
    }
    // Started last: folders_, reports_ and due_ have no mutex, and from here on only this thread
    // uses them.
    thread_ = std::thread([this] { run(); });
}

ServerWatch::~ServerWatch() {
    [[maybe_unused]] const ssize_t woke = ::write(wake_[1], "x", 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(inotify_);
}

void ServerWatch::watchFolder(const std::string& identifier) {
    // The kernel also closes the descriptors of a killed process, so this event comes for crashes
    // as well as clean ends.
    const int wd = ::inotify_add_watch(inotify_, (root_ / identifier).c_str(), IN_CLOSE_WRITE | IN_ONLYDIR);
    if (wd >= 0) folders_[wd] = identifier;
}

void ServerWatch::gone(const std::string& identifier) {
    const auto now = Clock::now();
    auto [found, first] = reports_.try_emplace(identifier);
    Reports& reports = found->second;
    if (first || now - reports.last > std::chrono::minutes(1)) {
        reports.pause = {};
    } else {
        // Crashes in quick succession wait 0, 1, 2, 4, 8, 16, 32 and then 60 seconds; a crash more
        // than a minute after the last report starts again at 0.
        reports.pause = std::min<Clock::duration>(std::max<Clock::duration>(reports.pause * 2, std::chrono::seconds(1)),
                                                  std::chrono::minutes(1));
    }
    // A report already waiting keeps its earlier time; a second crash neither postpones nor
    // duplicates it.
    due_.try_emplace(identifier, now + reports.pause);
}

void ServerWatch::run() {
    alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        int timeout = -1;
        if (!due_.empty()) {
            auto next = std::min_element(due_.begin(), due_.end(), [](auto& a, auto& b) { return a.second < b.second; });
            // Rounded up: rounding down would wake the loop just before the report is due and spin
            // it with zero timeouts.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next->second - Clock::now()).count();
            // An overdue report gives a negative wait, which poll would take as waiting for ever,
            // hence the lower bound of 0.
            timeout = static_cast<int>(std::clamp<long long>(wait, 0, INT_MAX));
        }
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        for (;;) {
            const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
            // The descriptor is non-blocking, so an empty queue ends the drain with an error
            // instead of a wait.
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const std::string name = event->len > 0 ? std::string(event->name) : std::string();
                if (event->mask & IN_Q_OVERFLOW) {
                    // Events were lost: every domain is looked at.
                    for (const auto& [wd, identifier] : folders_) {
                        if (crashed(root_ / identifier)) gone(identifier);
                    }
                } else if (event->mask & IN_IGNORED) {
                    // The kernel has dropped this watch, as when the folder is deleted, so its
                    // descriptor no longer stands for the domain.
                    folders_.erase(event->wd);
                } else if (auto folder = folders_.find(event->wd); folder != folders_.end()) {
                    // A start that loses the race for the lock closes this file too, so the event
                    // alone proves nothing and crashed() decides.
                    if ((event->mask & IN_CLOSE_WRITE) && name == "server.lock" && crashed(root_ / folder->second)) {
                        gone(folder->second);
                    }
                } else if ((event->mask & IN_ISDIR) && !name.empty()) {
                    // Descriptors not in folders_ include the root's own, whose events name new
                    // domain folders.
                    watchFolder(name);
                }
            }
        }
        const auto now = Clock::now();
        std::vector<std::string> told;
        for (auto it = due_.begin(); it != due_.end();) {
            if (it->second > now) {
                ++it;
                continue;
            }
            told.push_back(it->first);
            // The minute in gone() counts from the telling, not from the crash, so the pause
            // itself doesn't use it up.
            reports_[it->first].last = now;
            it = due_.erase(it);
        }
        for (const std::string& identifier : told) onGone_(identifier);
    }
}

bool clearStaleMount(const fs::path& folder) {
    struct stat info{};
    // Only ENOTCONN goes on to the unmount; a live mount, a plain folder or a missing one is left
    // alone.
    if (::stat(folder.c_str(), &info) == 0 || errno != ENOTCONN) return false;
    process::Options options;
    options.executable = "fusermount3";
    options.arguments = {"-u", folder.string()};
    options.timeLimit = process::Seconds(30);
    const auto result = process::run(options);
    // False also when fusermount3 fails, so it doesn't prove that no stale mount is there.
    return result.succeeded();
}

}  // namespace platform::fileprovider
