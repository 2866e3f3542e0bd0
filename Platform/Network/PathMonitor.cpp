/*
 * Works out whether the machine has a usable network path by asking the kernel for its links,
 * addresses and routes over netlink, and reports it again after each change notice. The notices
 * serve only as triggers: their content is ignored and the whole status is read afresh on a
 * separate socket. A monitor's thread waits for notices or a stop signal and passes statuses to
 * the caller's queue, where the handler runs unless the monitor was cancelled. The fake monitor
 * uses the same queue and cancel flag, but its statuses come from the caller.
 */
#include "Platform/Network/PathMonitor.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "Platform/Log/Logger.hpp"

namespace platform::network {

namespace {

// Sole owner of a descriptor, closed at scope exit; a negative value means there is none. Copying
// is disabled because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Sends one dump request and calls `each` for every message of the reply. False when the dump failed.
template <class Each>
bool dump(int fd, std::uint16_t type, std::uint8_t family, Each each) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = type;
    request.body.rtgen_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return false;
    alignas(nlmsghdr) char buffer[32768];
    // The kernel splits a dump over several datagrams, each of which may hold several messages.
    // Only the done message ends it, so receiving continues until that or an error arrives.
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        int length = static_cast<int>(n);
        // NLMSG_NEXT reduces `length` by the aligned size of the message it passes, and NLMSG_OK
        // stops the loop when no full message is left.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            each(h);
        }
    }
}

// Narrows down in three steps: running interfaces, a global address on one of them, then a default
// route. A failed link or address dump gives the unsatisfied default, the same as finding nothing.
PathStatus readStatus() {
    Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) return {};
    std::set<int> up;  // non-loopback interfaces that are up and running
    bool ok = dump(fd.get(), RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK) return;
        auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
        // IFF_UP says the interface was enabled and IFF_RUNNING that it is operational. An enabled
        // Ethernet port with no cable has the first without the second.
        if ((info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING) && !(info->ifi_flags & IFF_LOOPBACK))
            up.insert(info->ifi_index);
    });
    if (!ok || up.empty()) return {};
    bool addressed = false;
    ok = dump(fd.get(), RTM_GETADDR, AF_UNSPEC, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR) return;
        auto* address = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
        // Requiring universe scope leaves out link-local addresses, which an interface can give
        // itself without any network beyond the link.
        if (up.contains(static_cast<int>(address->ifa_index)) && address->ifa_scope == RT_SCOPE_UNIVERSE)
            addressed = true;
    });
    if (!ok || !addressed) return {};
    bool defaultRoute = false;
    // Each family is asked separately and the results of dump() are ignored, so one family's
    // failure does not hide a default route found in the other.
    for (std::uint8_t family : {std::uint8_t(AF_INET), std::uint8_t(AF_INET6)}) {
        dump(fd.get(), RTM_GETROUTE, family, [&](nlmsghdr* h) {
            if (h->nlmsg_type != RTM_NEWROUTE) return;
            auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
            // A destination length of 0 matches every address, which is what makes a route the
            // default; a /24 route has length 24 and is passed over.
            if (route->rtm_dst_len == 0 && route->rtm_table == RT_TABLE_MAIN && route->rtm_type == RTN_UNICAST)
                defaultRoute = true;
        });
    }
    return {defaultRoute};
}

}  // namespace

// Shared by the monitor, its thread and the blocks waiting on the queue, so a block that runs
// after the monitor is gone still finds the flag and handler.
struct NetlinkPathMonitor::State {
    dispatch::QueuePtr queue;
    Handler handler;
    std::atomic<bool> cancelled{false};
    int stop = -1;
    std::thread thread;
};

NetlinkPathMonitor::NetlinkPathMonitor(std::string logSubsystem) : logSubsystem_(std::move(logSubsystem)) {}

NetlinkPathMonitor::~NetlinkPathMonitor() { cancel(); }

PathStatus NetlinkPathMonitor::current() { return readStatus(); }

void NetlinkPathMonitor::start(dispatch::QueuePtr queue, Handler handler) {
    if (state_) return;
    auto state = std::make_shared<State>();
    state->queue = std::move(queue);
    state->handler = std::move(handler);
    state_ = state;
    auto deliver = [state](PathStatus status) {
        // The status is read by the calling thread and only the handler runs on the queue. The
        // flag is tested there, at the last moment, so updates queued before a cancel are
        // discarded.
        state->queue->async([state, status] {
            if (!state->cancelled.load()) state->handler(status);
        });
    };
    int events = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (events < 0 || ::bind(events, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        log::Logger(logSubsystem_, "network")
            .error("cannot follow network changes: %{public}s", std::strerror(errno));
        if (events >= 0) ::close(events);
        // Without change notices the caller still gets the initial status. No thread exists in
        // this case, and cancel() only sets the flag.
        deliver(readStatus());
        return;
    }
    state->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state->thread = std::thread([state, events, deliver] {
        Fd owned(events);
        // Read after the socket was bound to its groups, so a change during this first read is
        // already queued as a notice and leads to another read.
        deliver(readStatus());
        alignas(nlmsghdr) char buffer[8192];
        for (;;) {
            pollfd fds[2] = {{events, POLLIN, 0}, {state->stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            bool changed = false;
            // Drain everything queued; an overflow (ENOBUFS) also means "read again".
            for (;;) {
                // The socket is non-blocking, so the loop ends when nothing is left. Five queued
                // notices thus cause one status read and one delivery, not five.
                ssize_t n = ::recv(events, buffer, sizeof buffer, 0);
                if (n > 0 || (n < 0 && errno == ENOBUFS)) {
                    changed = true;
                    continue;
                }
                break;
            }
            if (changed) deliver(readStatus());
        }
    });
}

// The order matters: set the flag, wake the thread, join it, and only then close the eventfd it
// polls. `state_` is kept, so a later start() does nothing, and a second cancel() finds nothing
// left to join or close.
void NetlinkPathMonitor::cancel() {
    if (!state_) return;
    state_->cancelled = true;
    if (state_->thread.joinable()) {
        std::uint64_t one = 1;
        if (::write(state_->stop, &one, sizeof one) < 0) {
        }
        state_->thread.join();
    }
    if (state_->stop >= 0) ::close(state_->stop);
    state_->stop = -1;
}

void FakePathMonitor::start(dispatch::QueuePtr queue, Handler handler) {
    {
        std::lock_guard lock(mutex_);
        if (target_) return;
        target_ = std::make_shared<Target>();
        target_->queue = std::move(queue);
        target_->handler = std::move(handler);
    }
    // Called after the lock is released, because send() takes the same non-recursive mutex.
    send(initial_);
}

void FakePathMonitor::cancel() {
    std::lock_guard lock(mutex_);
    // The target stays in place, so started() remains true and a later start() is ignored.
    if (target_) target_->cancelled = true;
}

void FakePathMonitor::send(PathStatus status) {
    std::shared_ptr<Target> target;
    {
        std::lock_guard lock(mutex_);
        // Copying the pointer lets the update be queued without holding the mutex, and keeps the
        // target alive until the block has run.
        target = target_;
    }
    if (!target) return;
    target->queue->async([target, status] {
        if (!target->cancelled) target->handler(status);
    });
}

bool FakePathMonitor::started() const {
    std::lock_guard lock(mutex_);
    return target_ != nullptr;
}

}  // namespace platform::network
