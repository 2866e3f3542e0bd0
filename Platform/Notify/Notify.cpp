/*
 * Shows desktop notifications by calling the notification service on the session bus, and runs a
 * handler when the user picks an action that brings the application forward. Callers only put
 * requests in a locked queue and write to an eventfd; one bus thread takes them out, sends them
 * and processes replies and signals. A request's actions travel with it, first under the call's
 * cookie and then, once the reply arrives, under the id the server assigned. The chosen action's
 * handler runs on the dispatch queue, not on the bus thread. The recording center keeps everything
 * in memory and makes no bus calls.
 */
#include "Platform/Notify/Notify.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "Platform/Log/Logger.hpp"

namespace platform::notify {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
constexpr const char* appName = "Vellumar";

// Requests that go nowhere are said once per process.
void sayDroppedOnce(const std::string& logSubsystem, const std::string& why) {
    // One flag covers all reasons: after the first one is logged, later ones are not, even if they
    // differ.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        log::Logger(logSubsystem, "notify").debug("notifications are not shown: %{public}s", why);
}

}  // namespace

// Everything here but the queue of outgoing requests, the categories and the handler belongs to the bus
// thread (sd-bus objects are used by one thread).
struct DesktopNotificationCenter::Impl {
    std::string logSubsystem;
    dispatch::QueuePtr queue;
    sd_bus* bus = nullptr;
    // An eventfd that interrupts the bus thread's poll when a request was queued or the center is
    // stopping.
    int wake = -1;
    std::thread thread;

    std::mutex mutex;  // guards the members up to `thread`'s
    std::deque<std::pair<Request, std::vector<Action>>> outgoing;
    std::vector<Category> categories;
    std::function<void()> handler;
    bool stopping = false;

    // Bus thread only.
    std::map<std::uint64_t, std::vector<Action>> calls;   // Notify calls awaiting their id, by cookie
    // The notifications the server showed, by its id: who showed it (its unique name) and the actions.
    struct Shown {
        std::string server;
        std::vector<Action> actions;
    };
    std::map<std::uint32_t, Shown> shown;

    // The center joins the bus thread before giving up its reference, so the bus is no longer in
    // use here. If a queued handler block holds the last reference, this runs on that block's
    // thread.
    ~Impl() {
        if (bus) sd_bus_flush_close_unref(bus);
        if (wake >= 0) ::close(wake);
    }

    void run() {
        // Any client may send these signals: the handlers take only those of the server that showed the id.
        int r = sd_bus_match_signal_async(bus, nullptr, nullptr, objectPath, service, "ActionInvoked",
                                          &Impl::onActionInvoked, nullptr, this);
        if (r >= 0)
            r = sd_bus_match_signal_async(bus, nullptr, nullptr, objectPath, service, "NotificationClosed",
                                          &Impl::onClosed, nullptr, this);
        // Not fatal: notifications are still sent, only the reaction to chosen actions may be
        // missing.
        if (r < 0) sayDroppedOnce(logSubsystem, std::string("cannot follow the chosen actions: ") + std::strerror(-r));
        for (;;) {
            // Each call handles a limited piece of work and returns a positive value while there
            // may be more, so it is repeated until 0 before the thread sleeps.
            while ((r = sd_bus_process(bus, nullptr)) > 0) {
            }
            if (r < 0) {
                sayDroppedOnce(logSubsystem, std::string("the session bus went away: ") + std::strerror(-r));
                return;
            }
            if (!sendOutgoing()) return;
            // The wanted events are asked for after sending, since messages that could not be
            // written at once make the bus wait for writability too.
            pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake, POLLIN, 0}};
            std::uint64_t usec = 0;
            int timeout = -1;
            // The bus reports an absolute time, which is not converted. While any deadline is
            // pending the thread just wakes after 1000 ms at the latest and lets sd_bus_process()
            // see whether it has passed; otherwise it sleeps without limit.
            if (sd_bus_get_timeout(bus, &usec) > 0 && usec != UINT64_MAX) timeout = 1000;
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
            if (fds[1].revents) {
                std::uint64_t count;
                // Reading resets the counter. Left unread, it would make every following poll
                // return immediately. Several writes before one read add up to a single wakeup,
                // which is enough because the whole queue is taken at once.
                if (::read(wake, &count, sizeof count) < 0) {
                }
            }
        }
    }

    // False once the center is stopping.
    bool sendOutgoing() {
        std::deque<std::pair<Request, std::vector<Action>>> batch;
        {
            std::lock_guard lock(mutex);
            if (stopping) return false;
            // Swapping empties the shared queue in one short step, so callers of add() are not
            // held up while messages are built and sent.
            batch.swap(outgoing);
        }
        for (auto& [request, actions] : batch) send(request, std::move(actions));
        return true;
    }

    // Every step runs only if `r` still shows success, so the first error skips the rest and is
    // the one reported. The message reference is released on both paths.
    void send(const Request& request, std::vector<Action> actions) {
        sd_bus_message* message = nullptr;
        int r = sd_bus_message_new_method_call(bus, &message, service, objectPath, service, "Notify");
        const std::string body = escapedBody(request.body);
        // The 0 asks for a new notification instead of replacing an existing one, and the empty
        // string gives no icon.
        if (r >= 0) r = sd_bus_message_append(message, "susss", appName, 0u, "", request.title.c_str(), body.c_str());
        if (r >= 0) r = sd_bus_message_open_container(message, 'a', "s");
        // The array is flat, with identifier and title alternating: two actions become four
        // strings. Without actions it is sent empty.
        for (const Action& action : actions) {
            if (r >= 0) r = sd_bus_message_append(message, "ss", action.identifier.c_str(), action.title.c_str());
        }
        if (r >= 0) r = sd_bus_message_close_container(message);
        if (r >= 0) r = sd_bus_message_append(message, "a{sv}", 1, "suppress-sound", "b", 1);
        // An expiry of -1 leaves the display time to the server.
        if (r >= 0) r = sd_bus_message_append(message, "i", -1);
        if (r >= 0) r = sd_bus_call_async(bus, nullptr, message, &Impl::onReply, this, 0);
        std::uint64_t cookie = 0;
        if (r >= 0) r = sd_bus_message_get_cookie(message, &cookie);
        sd_bus_message_unref(message);
        if (r < 0) {
            sayDroppedOnce(logSubsystem, std::string("cannot send: ") + std::strerror(-r));
            return;
        }
        // Stored after the call was issued, yet in time: replies are dispatched by
        // sd_bus_process() on this same thread, so onReply() cannot run before this function
        // returns.
        calls[cookie] = std::move(actions);
    }

    static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        std::uint64_t cookie = 0;
        sd_bus_message_get_reply_cookie(reply, &cookie);
        auto call = self->calls.find(cookie);
        std::vector<Action> actions;
        if (call != self->calls.end()) {
            actions = std::move(call->second);
            // Removed before the reply is examined, so refused calls leave no entry behind either.
            self->calls.erase(call);
        }
        if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
            sayDroppedOnce(self->logSubsystem, std::string("the server refused: ") + (error->message ? error->message : error->name));
            return 0;
        }
        std::uint32_t id = 0;
        if (sd_bus_message_read(reply, "u", &id) < 0) return 0;
        const char* server = sd_bus_message_get_sender(reply);
        // Notifications without actions are not remembered, as no signal about them would have an
        // effect. The sender is kept because ids are only meaningful together with the server that
        // issued them.
        if (!actions.empty() && server) self->shown[id] = Shown{server, std::move(actions)};
        return 0;
    }

    static int onActionInvoked(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        std::uint32_t id = 0;
        const char* key = nullptr;
        if (sd_bus_message_read(message, "us", &id, &key) < 0 || !key) return 0;
        auto entry = self->shown.find(id);
        if (entry == self->shown.end() || !sentBy(message, entry->second.server)) return 0;
        const std::vector<Action>& actions = entry->second.actions;
        // Only an action marked as foreground counts. For another key the entry stays until the
        // server reports the notification closed.
        const bool foreground = std::any_of(actions.begin(), actions.end(),
                                            [&](const Action& a) { return a.foreground && a.identifier == key; });
        if (!foreground) return 0;
        // Erased at once, so a repeated signal for the same id does not run the handler a second
        // time.
        self->shown.erase(entry);
        // The weak pointer keeps a waiting block from prolonging the state's life; if the center
        // is gone by then, the block does nothing.
        self->queue->async([weak = std::weak_ptr<Impl>(self->shared())] {
            auto impl = weak.lock();
            if (!impl) return;
            std::function<void()> handler;
            {
                std::lock_guard lock(impl->mutex);
                // Copied so that it runs without the lock; a handler that calls
                // setForegroundHandler() or add() would otherwise deadlock.
                handler = impl->handler;
            }
            if (handler) handler();
        });
        return 0;
    }

    static int onClosed(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        std::uint32_t id = 0;
        if (sd_bus_message_read(message, "u", &id) < 0) return 0;
        auto entry = self->shown.find(id);
        if (entry != self->shown.end() && sentBy(message, entry->second.server)) self->shown.erase(entry);
        return 0;
    }

    static bool sentBy(sd_bus_message* message, const std::string& server) {
        const char* sender = sd_bus_message_get_sender(message);
        return sender && server == sender;
    }

    // Weak because a shared pointer to itself would keep the state alive forever. The constructor
    // fills it in before the bus thread starts.
    std::weak_ptr<Impl> self;
    std::shared_ptr<Impl> shared() { return self.lock(); }
};

DesktopNotificationCenter::DesktopNotificationCenter(std::string logSubsystem, dispatch::QueuePtr queue,
                                                     std::optional<std::string> busAddress)
    : impl_(std::make_shared<Impl>()) {
    impl_->self = impl_;
    impl_->logSubsystem = std::move(logSubsystem);
    impl_->queue = std::move(queue);
    sd_bus* bus = nullptr;
    int r;
    if (busAddress) {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, busAddress->c_str());
        // Marks the connection as one to a message bus, so that starting it performs the bus's
        // hello exchange and obtains a unique name.
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    } else {
        r = sd_bus_open_user(&bus);
    }
    if (r < 0) {
        // `bus` may be null here, which the unref call accepts. The stored pointer stays null, and
        // that is how add() knows to ignore requests.
        sd_bus_unref(bus);
        sayDroppedOnce(impl_->logSubsystem, std::string("no session bus: ") + std::strerror(-r));
        return;
    }
    impl_->bus = bus;
    impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A plain pointer is enough, because the center's destructor joins the thread before releasing
    // the state.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

DesktopNotificationCenter::~DesktopNotificationCenter() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        // Blocks already waiting on the queue may still lock the state, but then find no handler
        // to run.
        impl_->handler = nullptr;
    }
    if (impl_->wake >= 0) {
        std::uint64_t one = 1;
        if (::write(impl_->wake, &one, sizeof one) < 0) {
        }
    }
    if (impl_->thread.joinable()) impl_->thread.join();
}

void DesktopNotificationCenter::setCategories(std::vector<Category> categories) {
    std::lock_guard lock(impl_->mutex);
    impl_->categories = std::move(categories);
}

void DesktopNotificationCenter::add(Request request) {
    // Read without the lock: the pointer is set only in the constructor, before the thread exists.
    if (!impl_->bus) return;
    {
        std::lock_guard lock(impl_->mutex);
        std::vector<Action> actions;
        if (!request.categoryIdentifier.empty()) {
            for (const Category& category : impl_->categories) {
                // Actions are looked up now, so a later setCategories() does not alter requests
                // already queued. The loop does not stop at a match: if two categories share an
                // identifier, the later one's actions are used.
                if (category.identifier == request.categoryIdentifier) actions = category.actions;
            }
        }
        impl_->outgoing.emplace_back(std::move(request), std::move(actions));
    }
    std::uint64_t one = 1;
    if (::write(impl_->wake, &one, sizeof one) < 0) {
    }
}

void DesktopNotificationCenter::setForegroundHandler(std::function<void()> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

// Servers may interpret markup in the body, so the three special characters are replaced by
// entities. For example, "a<b" grows from 3 characters to 6. send() passes the title on as it is,
// since the protocol treats it as plain text.
std::string DesktopNotificationCenter::escapedBody(const std::string& body) {
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

void RecordingNotificationCenter::setCategories(std::vector<Category> categories) {
    std::lock_guard lock(mutex_);
    categories_ = std::move(categories);
    // Counts calls, not differences: setting the same categories twice adds 2.
    ++categoryUpdates_;
}

void RecordingNotificationCenter::add(Request request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

void RecordingNotificationCenter::setForegroundHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<Category> RecordingNotificationCenter::categories() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can examine it while other threads keep
    // recording.
    return categories_;
}

std::vector<Request> RecordingNotificationCenter::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int RecordingNotificationCenter::categoryUpdates() const {
    std::lock_guard lock(mutex_);
    return categoryUpdates_;
}

void RecordingNotificationCenter::clear() {
    std::lock_guard lock(mutex_);
    // Only the requests are forgotten; the categories, their update count and the handler remain.
    requests_.clear();
}

// Stands in for a user's choice by running the handler directly on the calling thread. The handler
// is copied out first, so it may call back into this center without deadlocking.
void RecordingNotificationCenter::chooseForegroundAction() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (handler) handler();
}

}  // namespace platform::notify
