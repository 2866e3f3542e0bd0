/*
 * Lets one process hold the place of the running copy and later ones hand their launch to it.
 * claim alternates between trying the lock and askToShow until one succeeds or time runs out; the
 * winner binds the socket and starts a thread in serve, which polls the listener, a wake pipe and
 * the open connections. A complete request puts onShow_ on the queue and gets a reply. The lock
 * guards the socket path, so it is taken before the path is unlinked and bound, and released last.
 * The destructor stops the thread through the pipe before it closes what serve uses.
 */
#include "Platform/Instance/SingleInstance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "Platform/Files/SharedFile.hpp"
#include "Platform/Files/SocketAddress.hpp"
#include "Platform/Log/Logger.hpp"

namespace platform::instance {

namespace fs = std::filesystem;

namespace {

// The lengths of these two lines also bound the reads: serve takes at most 5 bytes from a peer,
// askToShow at most 3.
constexpr std::string_view request = "show\n";
constexpr std::string_view reply = "ok\n";
// How long a later copy keeps asking while the first is still starting (it holds the lock, not yet the socket).
constexpr auto answerWait = std::chrono::seconds(5);
// How long the first copy waits for a connection's request, and how many it keeps open at once.
constexpr auto peerTimeLimit = std::chrono::seconds(1);
constexpr std::size_t maxPeers = 64;

// Takes the error as a value because errno may change before the text is built, as after the close
// in claim.
std::string failure(const std::string& what, const fs::path& path, int error) {
    return what + " " + path.string() + ": " + std::strerror(error);
}

// Splits the limit into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000
// us. It bounds each single send or receive, not the whole conversation.
void setTimeout(int fd, std::chrono::milliseconds limit) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(limit.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value));
}

// Reads up to a newline, the end of the stream, the time limit or `limit` bytes.
std::string readLine(int fd, std::size_t limit) {
    std::string line;
    char byte = 0;
    while (line.size() < limit) {
        // One byte at a time, so nothing after the newline is taken from the socket. A timeout or
        // error ends the line early, and the caller sees a partial text that does not match.
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        line += byte;
        if (byte == '\n') break;
    }
    return line;
}

// A stream socket may take only part of the bytes, so the rest is sent again until none is left.
// MSG_NOSIGNAL turns a peer that has gone into an error instead of a SIGPIPE, which would end the
// process.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace

fs::path SingleInstance::folder(const fs::path& fallback) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return runtime;
    return fallback;
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const fs::path& folder, dispatch::QueuePtr queue,
                                                      std::function<void()> onShow, std::string logSubsystem) {
    try {
        files::createDirectories(folder, 0700);
    } catch (const files::FileError& error) {
        // Callers of claim have one exception type to catch, whichever step failed.
        throw InstanceError(error.what());
    }
    const fs::path lockPath = folder / lockName;
    const fs::path socketPath = folder / socketName;
    // The file is only something to lock and its content is not used. The kernel drops the flock
    // when its holder dies, so a crash leaves no stale lock behind, only a stale socket.
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) throw InstanceError(failure("can't open", lockPath, errno));

    const auto deadline = std::chrono::steady_clock::now() + answerWait;
    for (;;) {
        // Tried again on every round: if the holder ends while this copy waits, this copy takes
        // its place instead of failing.
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const int error = errno;
            ::close(lock);
            throw InstanceError(failure("can't lock", lockPath, error));
        }
        if (askToShow(socketPath)) {
            ::close(lock);
            return nullptr;
        }
        // Checked only after a failed ask, so each launch asks at least once, and an ask under way
        // at the deadline still runs to its end.
        if (std::chrono::steady_clock::now() > deadline) {
            ::close(lock);
            throw InstanceError("another copy is running but does not answer at " + socketPath.string());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // From here the object owns the lock, so each throw below releases it through the destructor,
    // which copes with a listener, pipe or thread that does not exist yet.
    std::unique_ptr<SingleInstance> instance(
        new SingleInstance(lock, socketPath, std::move(queue), std::move(onShow), std::move(logSubsystem)));
    instance->listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (instance->listener_ < 0) throw InstanceError(failure("can't listen on", socketPath, errno));
    ::unlink(socketPath.c_str());  // left by a copy that is gone: the lock says no other one listens
    // Stays -1 when the address itself throws, so both kinds of failure meet in the one check
    // after the umask is restored.
    int bound = -1, bindError = 0;
    // bind creates the socket file with the mode the umask leaves: 0777 without 0177 is 0600. The
    // umask belongs to the whole process, so it is put back right after, also on failure.
    const mode_t before = ::umask(0177);
    try {
        files::SocketAddress socketAddress(socketPath);
        bound = ::bind(instance->listener_, socketAddress.get(), socketAddress.size());
        // Saved at once, because destroying socketAddress may close a descriptor and umask follows
        // before the error is reported.
        bindError = errno;
    } catch (const files::FileError& error) {
        bindError = error.code();
    }
    ::umask(before);
    if (bound != 0) throw InstanceError(failure("can't listen on", socketPath, bindError));
    if (::listen(instance->listener_, 64) != 0 || ::pipe2(instance->wake_, O_CLOEXEC) != 0)
        throw InstanceError(failure("can't listen on", socketPath, errno));
    // Started last, since serve reads listener_ and wake_ without a lock. The raw pointer holds
    // because the object stays at its heap address when the unique_ptr moves, and the destructor
    // joins the thread.
    instance->thread_ = std::thread([raw = instance.get()] { raw->serve(); });
    return instance;
}

SingleInstance::SingleInstance(int lock, fs::path socketPath, dispatch::QueuePtr queue, std::function<void()> onShow,
                               std::string logSubsystem)
    : lock_(lock),
      socketPath_(std::move(socketPath)),
      queue_(std::move(queue)),
      onShow_(std::move(onShow)),
      logSubsystem_(std::move(logSubsystem)) {}

SingleInstance::~SingleInstance() {
    // No thread exists when claim failed half way. Otherwise the byte in the pipe ends the poll in
    // serve, and the join must come before the closes below, or the thread could poll closed
    // descriptors.
    if (thread_.joinable()) {
        [[maybe_unused]] const ssize_t woke = ::write(wake_[1], "x", 1);
        thread_.join();
    }
    for (int fd : {wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
    // The socket path is removed while the lock is still held; after the release it could already
    // be the socket of a next copy. The lock file stays, so that later copies lock the same file.
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlink(socketPath_.c_str());
    }
    ::close(lock_);
}

// Every failure, from an address that cannot be made to a wrong or late reply, gives false, which
// claim takes as a reason to try again.
bool SingleInstance::askToShow(const fs::path& socket) {
    std::optional<files::SocketAddress> socketAddress;
    try {
        socketAddress.emplace(socket);
    } catch (const files::FileError&) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    setTimeout(fd, std::chrono::seconds(3));
    bool answered = ::connect(fd, socketAddress->get(), socketAddress->size()) == 0 && sendAll(fd, request) &&
                    readLine(fd, reply.size()) == reply;
    ::close(fd);
    return answered;
}

// One loop serves every connection at once, each on its own: a connection is read as its bytes come, and
// closed once it has asked, after its time limit, or when the most recent ones need its place, so that
// peers that connect and say nothing never hold up a launch that asks.
void SingleInstance::serve() {
    struct Peer {
        int fd;
        std::string received;
        std::chrono::steady_clock::time_point deadline;
    };
    std::vector<Peer> peers;
    auto drop = [&](std::size_t i) {
        ::close(peers[i].fd);
        peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
    };
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // Backwards, because drop shifts the later elements down and leaves the indexes still to
        // visit unchanged.
        for (std::size_t i = peers.size(); i-- > 0;)
            if (peers[i].deadline <= now) drop(i);
        // -1 makes poll wait without limit; with peers open it becomes the shortest time left to
        // any of them.
        int wait = -1;
        for (const Peer& peer : peers) {
            // Rounded up: 0.4 ms left cut to 0 would make poll return at once, again and again,
            // until the deadline passed.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - now).count();
            wait = wait < 0 ? static_cast<int>(left) : std::min(wait, static_cast<int>(left));
        }
        // Slots 0 and 1 are fixed, so peers[i] is at fds[i + 2]. New connections are accepted only
        // after the peer loop, which keeps the two lists matched.
        std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (const Peer& peer : peers) fds.push_back({peer.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), wait) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        for (std::size_t i = peers.size(); i-- > 0;) {
            if (fds[i + 2].revents == 0) continue;
            Peer& peer = peers[i];
            char buffer[16];
            // Never asks for more than the request still lacks: after "sh" it reads at most 3
            // bytes. The size cannot reach 0, since a peer with all 5 bytes is dropped in the same
            // round.
            const ssize_t got = ::recv(peer.fd, buffer, std::min(sizeof(buffer), request.size() - peer.received.size()),
                                       MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got <= 0) {
                drop(i);
                continue;
            }
            peer.received.append(buffer, static_cast<std::size_t>(got));
            // Waits for more only while the text is short and has no newline. "sh" stays open,
            // "no\n" goes on to be dropped without a reply.
            if (peer.received.size() < request.size() && peer.received.back() != '\n') continue;
            if (peer.received == request) {
                // Queued before the reply, so "ok" tells the other copy that the call was handed
                // over, not that it has run.
                queue_->async(onShow_);
                sendAll(peer.fd, reply);
            }
            drop(i);
        }
        if (fds[0].revents != 0) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (connection < 0) continue;
            if (!fromThisUser(connection)) {
                ::close(connection);
                continue;
            }
            // Peers are appended as they arrive, so the front one has waited longest.
            if (peers.size() >= maxPeers) drop(0);  // the oldest
            peers.push_back({connection, {}, std::chrono::steady_clock::now() + peerTimeLimit});
        }
    }
    for (const Peer& peer : peers) ::close(peer.fd);
}

// The kernel supplies the credentials of the connecting process, so the peer cannot choose them in
// what it sends. A failed lookup counts as a refusal.
bool SingleInstance::fromThisUser(int connection) const {
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid()) return true;
    log::Logger(logSubsystem_, "app").error("refused a request from process %d of uid %u", static_cast<int>(peer.pid),
                                            static_cast<unsigned>(peer.uid));
    return false;
}

}  // namespace platform::instance
