/*
 * Drives an update from feed to installed bundle. A check is claimed under the mutex, then runs on
 * the serial work queue: fetch the feed, pick a release, download, verify, unpack and check it,
 * and record the folder as pending. Results go to the delegate through the main queue, while
 * installing happens later, on whichever thread asks for it, by swapping the pending folder in.
 * The shared State is held by queued jobs as well as by the controller, so it can outlive the
 * controller until they finish. Nothing can be checked until the updater has been started
 * successfully.
 */
#include "Platform/Update/UpdateController.hpp"

#include <unistd.h>

#include <mutex>
#include <optional>

#include "Platform/Log/Logger.hpp"
#include "Platform/Net/Agent.hpp"
#include "Platform/Update/Archive.hpp"
#include "Platform/Update/Feed.hpp"
#include "Platform/Update/UpdateKeys.hpp"

namespace platform::update {

namespace fs = std::filesystem;

namespace {

// A missing key and a value of another type are treated alike, so callers need a single fallback.
std::optional<std::string> stringValue(const nlohmann::json& info, const char* key) {
    auto found = info.find(key);
    if (found == info.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Accepts a JSON true or exactly the string "YES"; "yes", "1" and the number 1 count as false.
bool trueValue(const nlohmann::json& info, const char* key) {
    auto found = info.find(key);
    if (found == info.end()) return false;
    return found->is_boolean() ? found->get<bool>() : found->is_string() && found->get<std::string>() == "YES";
}

bool isHttps(const std::string& url) { return url.rfind("https://", 0) == 0; }

// Rethrows to recover the type. The pointer must not be null, which holds for callers that pass
// std::current_exception() from inside a handler.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

struct StandardUpdateController::State : std::enable_shared_from_this<State> {
    ControllerSettings settings;
    // Read and cleared under `mutex` as well; null once the controller is destroyed.
    UpdaterDelegate* delegate;
    dispatch::QueuePtr work;
    dispatch::QueuePtr main;
    log::Logger log;
    net::Agent agent;

    std::mutex mutex;  // guards everything below
    bool allowed = false;  // started, with a usable feed and key, and a writable parent folder
    bool checking = false;
    std::string feed;
    std::string publicKey;
    std::function<void()> changed;
    dispatch::Cancellable schedule;
    std::optional<fs::path> pending;  // the verified, unpacked update
    UpdateItem pendingItem;

    // `settings` is declared first and so initialised first; the queue, logger and agent read it
    // after `s` has been moved from. Keep that member order.
    State(ControllerSettings s, UpdaterDelegate& d, dispatch::Dispatcher& dispatcher)
        : settings(std::move(s)),
          delegate(&d),
          work(dispatcher.serialQueue(settings.logSubsystem + ".updates")),
          main(dispatcher.main()),
          log(settings.logSubsystem, "updates"),
          agent(agentSettings(settings.tls)) {}

    // Static because it runs in the initialiser list, before the State is complete.
    static net::AgentSettings agentSettings(const net::TlsSettings& tls) {
        net::AgentSettings agent;
        agent.timeLimit = std::chrono::minutes(10);
        agent.tls = tls;
        return agent;
    }

    bool canCheck() {
        std::lock_guard lock(mutex);
        return allowed && !checking;
    }

    void notifyChange() {
        main->async([self = shared_from_this()] {
            // The handler is copied under the lock but called after its release: it is likely to
            // ask canCheck(), which takes the same non-recursive mutex.
            std::function<void()> handler;
            {
                std::lock_guard lock(self->mutex);
                if (!self->delegate) return;
                handler = self->changed;
            }
            if (handler) self->guarded(handler);
        });
    }

    // Runs main-queue work of the updater; what it throws is logged, it never ends the process.
    void guarded(const std::function<void()>& work) {
        try {
            work();
        } catch (...) {
            log.error("update failed: %{public}s", describe(std::current_exception()));
        }
    }

    // Delegate calls on the main queue, dropped once the controller is gone.
    void onMain(std::function<void(UpdaterDelegate&)> call) {
        main->async([self = shared_from_this(), call = std::move(call)] {
            // Looked up when the job runs, not when it is queued, so a controller destroyed in
            // between is noticed. The lock is released before the call so that the delegate may
            // call back into the controller.
            UpdaterDelegate* delegate;
            {
                std::lock_guard lock(self->mutex);
                delegate = self->delegate;
            }
            if (delegate) self->guarded([&] { call(*delegate); });
        });
    }

    // Tests key, feed address and folder in that order and logs the first problem. On a problem
    // `allowed` stays false, which makes begin() return at once for scheduled and manual checks
    // alike.
    void start() {
        const nlohmann::json& info = settings.info;
        std::optional<std::string> problem;
        std::string key;
        auto feedURL = stringValue(info, feedURLKey).value_or("");
        try {
            key = decodePublicKey(stringValue(info, publicKeyKey).value_or(""));
        } catch (const UpdateError& error) {
            problem = error.what();
        }
        const fs::path parent = settings.bundle.parent_path();
        if (!problem && !isHttps(feedURL)) problem = "the update feed is not an https address";
        // Unpacking creates a sibling of the bundle and the swap renames entries in the parent, so
        // it is the parent that must be writable.
        if (!problem && ::access(parent.c_str(), W_OK) != 0) {
            problem = "the folder " + parent.string() + " is not writable by this user, so updates can't be installed";
        }
        if (problem) {
            log.notice("updates are off: %{public}s", *problem);
            return;
        }
        {
            std::lock_guard lock(mutex);
            allowed = true;
            feed = feedURL;
            publicKey = key;
            auto interval = info.find(checkIntervalKey);
            // Without the automatic flag or a positive whole number of seconds there is no timer,
            // but manual checks still work.
            if (trueValue(info, automaticChecksKey) && interval != info.end() && interval->is_number_integer() &&
                interval->get<std::int64_t>() > 0) {
                // State owns the timer; a strong reference in its callback would form a cycle and
                // keep State alive.
                std::weak_ptr<State> weak = shared_from_this();
                schedule = work->every(dispatch::Seconds(interval->get<std::int64_t>()), [weak] {
                    if (auto self = weak.lock()) self->begin(CheckKind::background);
                });
            }
        }
        notifyChange();
    }

    // Tests and sets `checking` under one lock, so two simultaneous calls start one cycle. The
    // losing call is dropped, not queued; cycle() clears the flag.
    void begin(CheckKind kind) {
        {
            std::lock_guard lock(mutex);
            if (!allowed || checking) return;
            checking = true;
        }
        notifyChange();
        work->async([self = shared_from_this(), kind] { self->cycle(kind); });
    }

    void cycle(CheckKind kind) {
        try {
            if (auto item = newerRelease()) {
                // A background check without the automatic-update setting stops here: the newer
                // release is not downloaded and the cycle still finishes without an error.
                bool download = kind == CheckKind::userInitiated || trueValue(settings.info, automaticallyUpdateKey);
                if (download) prepare(*item);
            }
            onMain([kind](UpdaterDelegate& d) { d.updateCycleFinished(kind, std::nullopt); });
        } catch (...) {
            // Any failure of the cycle (a file system error while unpacking too) ends it here, never the process.
            const std::string text = describe(std::current_exception());
            log.error("update failed: %{public}s", text);
            onMain([kind, text](UpdaterDelegate& d) {
                d.updateAborted(text);
                d.updateCycleFinished(kind, text);
            });
        }
        {
            // Reached after success and failure alike; if the flag stayed set, begin() would
            // refuse later checks.
            std::lock_guard lock(mutex);
            checking = false;
        }
        notifyChange();
    }

    // Returns the response only for status 200; a network failure or another status becomes an
    // UpdateError, which ends the cycle.
    net::Response get(const std::string& url, std::size_t limit) {
        net::Request request;
        request.url = url;
        request.bodyLimit = limit;
        auto response = agent.request(std::move(request));
        if (!response) {
            if (response.error().kind == net::NetError::Kind::BodyLimit) {
                throw UpdateError("the download of " + url + " is longer than its stated length");
            }
            throw UpdateError("network error: " + response.error().message);
        }
        if (response->status != 200) throw UpdateError("HTTP " + std::to_string(response->status) + " from " + url);
        return std::move(response).value();
    }

    std::optional<UpdateItem> newerRelease() {
        std::string url;
        {
            std::lock_guard lock(mutex);
            url = feed;
        }
        // The feed may be at most 4 MiB (4,194,304 bytes).
        auto body = get(url, std::size_t{4} << 20);
        auto releases = parseFeed(body.text());
        // A bundle without a version counts as "0", so a release such as "1" is newer.
        auto current = stringValue(settings.info, "CFBundleVersion").value_or("0");
        auto newest = newestRelease(releases, current);
        std::lock_guard lock(mutex);
        // `pendingItem` has meaning only while `pending` is set. A release newer than the pending
        // one passes through and replaces it in prepare().
        if (newest && pending && pendingItem.version == newest->version) return std::nullopt;  // already ready
        return newest;
    }

    // The order matters: the signature is verified before tar sees the bytes, and the folder
    // becomes `pending` only after it proves to be a bundle.
    void prepare(const UpdateItem& item) {
        if (!isHttps(item.archiveURL)) throw UpdateError("the update archive is not on https: " + item.archiveURL);
        auto archive = get(item.archiveURL, item.length);
        // get() stops a body over the limit; this catches the other side. With a stated length of
        // 1234, a body of 1200 bytes passes the limit and fails here.
        if (archive.body.size() != item.length) {
            throw UpdateError("the download of " + item.archiveURL + " is shorter than its stated length");
        }
        std::string key;
        {
            std::lock_guard lock(mutex);
            key = publicKey;
        }
        verifySignature(archive.text(), item.signature, key);
        fs::path folder = unpackBeside(settings.bundle, archive.text());
        // Until it is stored in `pending`, this function alone knows the folder, so it must remove
        // it on failure. An update that was pending before stays usable.
        try {
            checkBundle(folder, settings.executableName);
        } catch (...) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            throw;
        }
        {
            std::lock_guard lock(mutex);
            // The superseded folder is deleted before its path is overwritten, or it would be left
            // behind on disk.
            if (pending) {
                std::error_code ignored;
                fs::remove_all(*pending, ignored);
            }
            pending = folder;
            pendingItem = item;
        }
        // The delegate may keep the install callback for long; the weak reference keeps it from
        // extending State's life, and the callback does nothing once State is gone.
        std::weak_ptr<State> weak = shared_from_this();
        onMain([item, weak](UpdaterDelegate& d) {
            d.updateWillInstallOnQuit(item, [weak] {
                if (auto self = weak.lock()) self->installAndRelaunch();
            });
        });
    }

    // Holds the lock through the swap so that prepare() can't delete or replace the folder
    // meanwhile. A failed swap leaves `pending` set, so a later call can try again.
    bool install() {
        std::lock_guard lock(mutex);
        if (!pending) return false;
        try {
            swapFolders(settings.bundle, *pending);
        } catch (...) {
            log.error("update failed: %{public}s", describe(std::current_exception()));
            return false;
        }
        log.notice("installed Vellumar %{public}s; the previous version is kept at %{public}s",
                   pendingItem.displayVersion, pending->string());
        // The path now holds the previous bundle. Forgetting it keeps prepare() from deleting that
        // as a superseded update.
        pending.reset();
        return true;
    }

    // The swap comes first so that the bundle's path leads to the new program. If the launch
    // fails, the running process is not terminated, though the new files are already in place.
    void installAndRelaunch() {
        if (!install()) return;
        try {
            launchDetached(settings.bundle / settings.executableName);
        } catch (...) {
            log.error("update failed: %{public}s", describe(std::current_exception()));
            return;
        }
        if (settings.terminate) settings.terminate();
    }
};

StandardUpdateController::StandardUpdateController(ControllerSettings settings, UpdaterDelegate& delegate,
                                                   dispatch::Dispatcher& dispatcher)
    : state_(std::make_shared<State>(std::move(settings), delegate, dispatcher)) {}

// Queued jobs may still hold State, so clearing the delegate is what silences them; a cycle
// already running goes on to its end unheard.
StandardUpdateController::~StandardUpdateController() {
    std::lock_guard lock(state_->mutex);
    state_->delegate = nullptr;
    state_->schedule.cancel();
}

void StandardUpdateController::startUpdater() { state_->start(); }

bool StandardUpdateController::canCheckForUpdates() const { return state_->canCheck(); }

// Replaces the earlier handler and does not call the new one right away.
void StandardUpdateController::onCanCheckChange(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    state_->changed = std::move(handler);
}

void StandardUpdateController::checkForUpdatesInBackground() { state_->begin(CheckKind::background); }

void StandardUpdateController::checkForUpdates() { state_->begin(CheckKind::userInitiated); }

bool StandardUpdateController::installOnQuit() { return state_->install(); }

}  // namespace platform::update
