/*
 * Runs many children from one thread. launch starts a child, makes its pipes non-blocking and
 * registers its pidfd and pipes in one epoll set under an id; run then waits on that set, passes
 * output to the handler and reaps the child. Once a reaped child's pipes have closed or its drain
 * time is over, finish calls onExit, resumes the waiting tasks and drops the entry. The watcher's
 * mutex guards the entry map, each child's own mutex guards its status, and handlers run with
 * neither held.
 */
#include "Platform/Process/ChildWatcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "Platform/Process/ChildStart.hpp"

namespace platform::process {

using detail::closeFd;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto drainLimit = std::chrono::seconds(2);

// An epoll event's data: the entry's id and which of its descriptors is ready. Id 0 is the wake-up eventfd.
enum Kind : std::uint64_t { exitKind = 0, outputKind = 1, errorKind = 2 };
// The kind takes the low two bits: id 5 with errorKind gives 5 << 2 | 2 = 22, and run() gets back
// 22 >> 2 = 5 and 22 & 3 = 2.
std::uint64_t tag(std::uint64_t id, Kind kind) { return id << 2 | kind; }

// Exit codes and signal numbers share one range: exit(9) and death by SIGKILL both give 9.
int statusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return -1;
}

// An exception that left the watcher thread would end the whole process, so it stops here. An
// empty handler is skipped, as calling it would throw.
template <class F, class... A>
void callHandler(const F& handler, A&&... args) {
    if (!handler) return;
    try {
        handler(std::forward<A>(args)...);
    } catch (...) {
        // A handler's failure is its own; the watcher carries on with the other children.
    }
}

}  // namespace

// ---- WatchedChild ----

WatchedChild::~WatchedChild() { closeFd(input_); }

// run() reaps under this same lock, so the pid can't be released between the check and killpg. The
// child leads its own group, which makes its pid the group's id.
void WatchedChild::signalGroup(int sig) {
    std::lock_guard lock(mutex_);
    if (!reaped_ && pid_ > 0) ::killpg(pid_, sig);
}

void WatchedChild::terminate() { signalGroup(SIGTERM); }
void WatchedChild::kill() { signalGroup(SIGKILL); }

bool WatchedChild::isRunning() const {
    std::lock_guard lock(mutex_);
    return !reaped_;
}

void WatchedChild::closeInput() {
    std::lock_guard lock(mutex_);
    closeFd(input_);
}

// The task holds a shared_ptr, so the child object outlives the wait even if the caller drops its
// own.
dispatch::Task<int> WatchedChild::exited() { return awaitExit(shared_from_this()); }

dispatch::Task<int> WatchedChild::awaitExit(std::shared_ptr<WatchedChild> child) {
    co_return co_await dispatch::withContinuation<int>([&child](dispatch::Continuation<int> c) {
        // finish sets reported_ and takes the waiters under this lock, so a continuation is either
        // in the list it takes or sees reported_ here; none is left behind.
        std::unique_lock lock(child->mutex_);
        if (!child->reported_) {
            child->waiters_.push_back(std::move(c));
            return;
        }
        int status = child->status_;
        // Resumed without the lock, since the code that continues may call members that take it.
        lock.unlock();
        c.resume(status);
    });
}

// ---- ChildWatcher ----

struct ChildWatcher::Entry {
    // Set by launch; afterwards used by the watcher thread only.
    std::shared_ptr<WatchedChild> child;
    ChildHandlers handlers;
    // For the three descriptors, -1 means never there or already closed.
    int pidfd = -1;
    int output = -1;
    int error = -1;
    // Reaped, though the pipes may still be open; drainUntil has a meaning only from then on.
    bool exited = false;
    Clock::time_point drainUntil{};
};

ChildWatcher::ChildWatcher() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        // Saved first, as close may change errno. The destructor doesn't run for a constructor
        // that throws, so epoll_ is closed by hand.
        int error = errno;
        ::close(epoll_);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag(0, exitKind);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    // Started last, because run() uses both descriptors at once.
    thread_ = std::thread([this] { run(); });
}

// The thread ends only when stopping_ is set and no entries remain, so join waits for the last
// onExit. The write to wake_ matters when there are no children: run() would otherwise sleep
// without a timeout.
ChildWatcher::~ChildWatcher() {
    std::vector<std::shared_ptr<WatchedChild>> running;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [id, entry] : entries_) running.push_back(entry->child);
    }
    for (auto& child : running) child->kill();
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    ::close(epoll_);
}

ChildWatcher& ChildWatcher::shared() {
    static ChildWatcher* watcher = new ChildWatcher();  // never destroyed: children may outlive static objects
    return *watcher;
}

std::shared_ptr<WatchedChild> ChildWatcher::launch(const Options& options, ChildHandlers handlers) {
    detail::StartedChild started = detail::startChild(options);
    // The child is already running when watching fails, so it is killed and reaped before the
    // error is thrown.
    auto abandon = [&](int error) {
        ::killpg(started.pid, SIGKILL);
        int status = 0;
        while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
        }
        for (int* fd : {&started.input, &started.output, &started.error, &started.pidfd}) closeFd(*fd);
        throw LaunchError(options.executable, error);
    };
    // The exit is noticed through the pidfd alone, so a child without one can't be watched.
    if (started.pidfd < 0) abandon(errno != 0 ? errno : ENOSYS);
    for (int fd : {started.output, started.error})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    std::shared_ptr<WatchedChild> child(new WatchedChild());
    child->pid_ = started.pid;
    // From here the child object owns the input end; the failure path below takes it back so that
    // abandon closes it once.
    child->input_ = std::exchange(started.input, -1);
    auto entry = std::make_shared<Entry>();
    entry->child = child;
    entry->handlers = std::move(handlers);
    entry->pidfd = started.pidfd;
    entry->output = started.output;
    entry->error = started.error;

    // Held until the entry is in the map: an event that comes at once makes run() wait here
    // instead of finding no entry.
    std::lock_guard lock(mutex_);
    std::uint64_t id = nextId_++;
    int failure = 0;
    for (auto [fd, kind] : std::initializer_list<std::pair<int, Kind>>{
             {entry->pidfd, exitKind}, {entry->output, outputKind}, {entry->error, errorKind}}) {
        if (fd < 0 || failure) continue;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag(id, kind);
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) failure = errno;
    }
    if (failure) {
        for (int fd : {started.pidfd, started.output, started.error})
            if (fd >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        started.input = std::exchange(child->input_, -1);
        abandon(failure);
    }
    entries_.emplace(id, std::move(entry));
    return child;
}

// Out of the epoll set before it is closed: a copy of the descriptor in a process forked meanwhile would keep
// the closed one reporting.
void ChildWatcher::unwatch(int& fd) {
    if (fd < 0) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    closeFd(fd);
}

// The order is what callers see: onExit returns first, then awaiting tasks resume, and the entry
// goes last, so the destructor can't return before both are done.
void ChildWatcher::finish(std::uint64_t id, Entry& entry) {
    for (int* fd : {&entry.output, &entry.error, &entry.pidfd}) unwatch(*fd);
    int status;
    {
        std::lock_guard lock(entry.child->mutex_);
        status = entry.child->status_;
    }
    callHandler(entry.handlers.onExit, status);
    std::vector<dispatch::Continuation<int>> waiters;
    {
        std::lock_guard lock(entry.child->mutex_);
        entry.child->reported_ = true;
        closeFd(entry.child->input_);
        waiters.swap(entry.child->waiters_);
    }
    for (auto& waiter : waiters) waiter.resume(status);
    std::shared_ptr<Entry> keep;  // released outside the lock: the child may go with it
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
        keep = std::move(it->second);
        entries_.erase(it);
    }
}

void ChildWatcher::run() {
    char buffer[65536];
    epoll_event events[64];
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopping_ && entries_.empty()) return;
            auto now = Clock::now();
            for (auto& [id, entry] : entries_) {
                if (!entry->exited) continue;
                // Rounded up: with 0.4 ms left a timeout of 0 would spin until the deadline, while
                // 1 sleeps past it.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(entry->drainUntil - now).count();
                int ms = left < 0 ? 0 : static_cast<int>(left);
                if (timeout < 0 || ms < timeout) timeout = ms;
            }
        }
        int count = ::epoll_wait(epoll_, events, 64, timeout);
        if (count < 0 && errno != EINTR) return;
        for (int i = 0; i < count; ++i) {
            std::uint64_t id = events[i].data.u64 >> 2;
            auto kind = static_cast<Kind>(events[i].data.u64 & 3);
            if (id == 0) {
                // Reading resets the eventfd's counter; left unread, it would end every later wait
                // at once.
                std::uint64_t value;
                (void)!::read(wake_, &value, sizeof value);
                continue;
            }
            // A copy keeps the entry alive after the lock is released, even when finish erases it
            // from the map.
            std::shared_ptr<Entry> entry;
            {
                std::lock_guard lock(mutex_);
                auto it = entries_.find(id);
                if (it != entries_.end()) entry = it->second;
            }
            if (!entry) continue;  // reported earlier in this batch
            if (kind == exitKind) {
                if (entry->pidfd < 0) continue;
                auto& child = *entry->child;
                {
                    std::lock_guard lock(child.mutex_);
                    int status = 0;
                    pid_t r = ::waitpid(child.pid_, &status, WNOHANG);
                    if (r == child.pid_) {
                        child.reaped_ = true;
                        child.status_ = statusOf(status);
                    } else if (r < 0 && errno == ECHILD) {
                        child.reaped_ = true;  // reaped by someone else: no status to give
                    }
                    // Not dead yet; the pidfd stays in the set and reports again.
                    if (!child.reaped_) continue;
                }
                unwatch(entry->pidfd);
                entry->exited = true;
                entry->drainUntil = Clock::now() + drainLimit;
            } else {
                int& fd = kind == outputKind ? entry->output : entry->error;
                if (fd < 0) continue;
                // One read for each event. Epoll reports what is left in the next round, so a
                // child that writes a lot doesn't hold up the others.
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    callHandler(entry->handlers.onOutput, std::string_view(buffer, static_cast<std::size_t>(n)));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    unwatch(fd);
                }
            }
            // The exit and the ends of the pipes may come in either order. With discarded output
            // both are -1 from the start, so the exit alone is enough.
            if (entry->exited && entry->output < 0 && entry->error < 0) finish(id, *entry);
        }
        // Children whose descendants still hold the pipes are reported once the drain time is over.
        std::vector<std::pair<std::uint64_t, std::shared_ptr<Entry>>> overdue;
        {
            std::lock_guard lock(mutex_);
            auto now = Clock::now();
            for (auto& [id, entry] : entries_)
                if (entry->exited && now >= entry->drainUntil) overdue.emplace_back(id, entry);
        }
        // Outside the lock, because finish takes it and runs handlers.
        for (auto& [id, entry] : overdue) finish(id, *entry);
    }
}

}  // namespace platform::process
