/*
 * Opens addresses, starts programs and reports wake from sleep, in a system version and one that
 * records calls in memory. The system version listens for a login manager signal on its own D-Bus
 * connection, served by a thread per observation, and passes each wake to the caller's queue. The
 * returned observation object is the subscription: destroying it ends delivery, including wakes
 * queued but not yet run. Without a bus the caller still gets an object, one that does nothing.
 */
#include "Platform/Workspace/Workspace.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "Platform/Log/Logger.hpp"
#include "Platform/Process/Process.hpp"

namespace platform::workspace {

namespace {

// Shared between the bus thread and the work it queues; `cancelled` keeps queued wakes from running after
// the observation ended.
struct WakeTarget {
    dispatch::QueuePtr queue;
    std::function<void()> onWake;
    std::atomic<bool> cancelled{false};
};

// The signal carries true before sleep and false after resume, so only false is a wake. An
// unreadable message is ignored. Returning 0 lets sd-bus go on with other handlers.
int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    int sleeping = 1;
    if (sd_bus_message_read(message, "b", &sleeping) < 0 || sleeping) return 0;
    // Copies the shared pointer so the queued job keeps the target alive even when the observation
    // is destroyed first.
    auto target = *static_cast<std::shared_ptr<WakeTarget>*>(userdata);
    target->queue->async([target] {
        if (!target->cancelled.load()) target->onWake();
    });
    return 0;
}

// Owns the bus connection, the match slot, the stop descriptor and the thread. After begin() the
// thread alone uses the bus until the destructor has joined it.
class BusWakeObservation final : public Observation {
public:
    BusWakeObservation(sd_bus* bus, std::shared_ptr<WakeTarget> target) : bus_(bus), target_(std::move(target)) {
        stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    // The bus is not shared between threads: the match is added before its thread starts.
    void begin() { thread_ = std::thread([this] { run(); }); }
    ~BusWakeObservation() override {
        // Cancel first, so wakes already queued do nothing; then stop and join the thread, and
        // only then release the slot and the bus it was using.
        target_->cancelled = true;
        // run() never reads the counter, so the descriptor stays readable and the stop is seen
        // even when written just before poll() begins.
        std::uint64_t one = 1;
        if (::write(stop_, &one, sizeof one) < 0) {
        }
        if (thread_.joinable()) thread_.join();
        sd_bus_slot_unref(slot_);
        sd_bus_flush_close_unref(bus_);
        ::close(stop_);
    }
    sd_bus_slot** slot() { return &slot_; }
    // sd-bus keeps this address for its callback, so the object must stay where it is while the
    // match exists.
    std::shared_ptr<WakeTarget>* userdata() { return &target_; }

private:
    void run() {
        for (;;) {
            int r;
            // Drain before waiting: messages sd-bus has already read into its own queue would not
            // make the socket readable, and poll() could sleep on them.
            while ((r = sd_bus_process(bus_, nullptr)) > 0) {
            }
            if (r < 0) return;  // the bus went away
            // Asked again on each pass because the events sd-bus waits for change, for instance
            // while it has output to send.
            pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                             {stop_, POLLIN, 0}};
            std::uint64_t usec = 0;
            int timeout = -1;
            // A finite deadline is met by waking after at most 1000 ms and letting
            // sd_bus_process() handle what is due; with no deadline the wait is unlimited.
            if (sd_bus_get_timeout(bus_, &usec) > 0 && usec != UINT64_MAX) timeout = 1000;
            // An interrupted poll() leaves both `revents` at 0, so the loop simply starts over.
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
        }
    }

    sd_bus* bus_;
    sd_bus_slot* slot_ = nullptr;
    std::shared_ptr<WakeTarget> target_;
    int stop_ = -1;
    std::thread thread_;
};

// Stands in when wake can't be followed, so callers get a non-null object and need no special
// case.
class NoObservation final : public Observation {};

// Takes ownership of `bus` on success and failure alike, through the observation.
std::unique_ptr<Observation> observeOn(sd_bus* bus, const std::string& logSubsystem, dispatch::QueuePtr queue,
                                       std::function<void()> onWake) {
    auto target = std::make_shared<WakeTarget>();
    target->queue = std::move(queue);
    target->onWake = std::move(onWake);
    auto observation = std::make_unique<BusWakeObservation>(bus, target);
    int r = sd_bus_match_signal(bus, observation->slot(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep", onPrepareForSleep,
                                observation->userdata());
    // Returning destroys the observation, which closes the bus; its destructor copes with a thread
    // that never started and a null slot.
    if (r < 0) {
        log::Logger(logSubsystem, "workspace").error("cannot follow wake from sleep: %{public}s", std::strerror(-r));
        return std::make_unique<NoObservation>();
    }
    observation->begin();
    return observation;
}

// exchange() returns the old value, so the first caller alone logs, even with several threads. The
// flag is shared by both ways of connecting.
void sayNoBusOnce(const std::string& logSubsystem, int error) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        log::Logger(logSubsystem, "workspace")
            .notice("no system bus (%{public}s): wake from sleep is not followed", std::strerror(error));
}

}  // namespace

SystemWorkspace::SystemWorkspace(std::string logSubsystem, std::filesystem::path autostartFolder)
    : logSubsystem_(std::move(logSubsystem)), autostartFolder_(std::move(autostartFolder)) {}

bool SystemWorkspace::open(const std::string& url) { return launch("xdg-open", {url}); }

// A launch error is logged and turned into false. True means the program was started, not that it
// succeeded: open() can't tell whether xdg-open found a handler.
bool SystemWorkspace::launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    try {
        process::startDetached(executable.string(), arguments);
        return true;
    } catch (const process::LaunchError& error) {
        log::Logger(logSubsystem_, "workspace").error("%{public}s", error.what());
        return false;
    }
}

bool SystemWorkspace::openLoginItemsSettings() {
    // The folder may not exist before a first login item; creating it gives the file manager
    // something to show. On failure the open is still tried.
    std::error_code ignored;
    std::filesystem::create_directories(autostartFolder_, ignored);
    return open(autostartFolder_.string());
}

std::unique_ptr<Observation> SystemWorkspace::observeDidWake(dispatch::QueuePtr queue, std::function<void()> onWake) {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        sayNoBusOnce(logSubsystem_, -r);
        return std::make_unique<NoObservation>();
    }
    return observeOn(bus, logSubsystem_, std::move(queue), std::move(onWake));
}

// Connects to a given address instead of the system bus. Each step runs only if the one before
// succeeded, so `r` keeps the first error.
std::unique_ptr<Observation> SystemWorkspace::observeDidWake(const std::string& busAddress,
                                                             const std::string& logSubsystem, dispatch::QueuePtr queue,
                                                             std::function<void()> onWake) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, busAddress.c_str());
    // Makes the connection greet the bus daemon on start, which it needs before it can register a
    // match.
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) {
        // Also correct when sd_bus_new() failed, since unref accepts null.
        sd_bus_unref(bus);
        sayNoBusOnce(logSubsystem, -r);
        return std::make_unique<NoObservation>();
    }
    return observeOn(bus, logSubsystem, std::move(queue), std::move(onWake));
}

bool RecordingWorkspace::open(const std::string& url) {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return true;
}

bool RecordingWorkspace::launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    std::lock_guard lock(mutex_);
    launches_.push_back({executable, arguments});
    // The launch is recorded even when failure is simulated, so a test can see the attempt.
    return !failLaunches;
}

bool RecordingWorkspace::openLoginItemsSettings() {
    std::lock_guard lock(mutex_);
    ++settingsOpened_;
    return true;
}

namespace {
// Holds the lasting strong reference to the observer, while the workspace keeps a weak one.
// Destroying this object therefore ends the observation, with no call back to the workspace.
class RecordingObservation final : public Observation {
public:
    explicit RecordingObservation(std::shared_ptr<void> observer) : observer_(std::move(observer)) {}

private:
    std::shared_ptr<void> observer_;
};
}  // namespace

std::unique_ptr<Observation> RecordingWorkspace::observeDidWake(dispatch::QueuePtr queue, std::function<void()> onWake) {
    auto observer = std::make_shared<Observer>(Observer{std::move(queue), std::move(onWake)});
    std::lock_guard lock(mutex_);
    observers_.push_back(observer);
    return std::make_unique<RecordingObservation>(observer);
}

// Works on a copy of the list so that the mutex is not held while queues are used. Ended observers
// remain in the list and are skipped.
void RecordingWorkspace::wake() {
    std::vector<std::weak_ptr<Observer>> observers;
    {
        std::lock_guard lock(mutex_);
        observers = observers_;
    }
    for (const auto& weak : observers) {
        if (auto observer = weak.lock()) {
            // Captures the weak pointer and locks it again when the job runs: an observation ended
            // between wake() and that moment gets no call.
            observer->queue->async([weak] {
                if (auto live = weak.lock()) live->onWake();
            });
        }
    }
}

// Returns a copy made under the lock, so later calls to open() don't change what the caller holds.
std::vector<std::string> RecordingWorkspace::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<RecordingWorkspace::Launch> RecordingWorkspace::launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
}

int RecordingWorkspace::settingsOpened() const {
    std::lock_guard lock(mutex_);
    return settingsOpened_;
}

}  // namespace platform::workspace
