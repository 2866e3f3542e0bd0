/*
 * Keeps this application instance announced in the spawn folder and answers the requests waiting
 * there, with the mutable state confined to one serial queue. start announces once and sets a
 * repeating timer; its ticks renew the announcement and then run a serving pass. stop cancels the
 * timer and withdraws the announcement. start, stop and the destructor enter the queue with a
 * blocking sync, so a tick is either finished or not yet begun when they change the timer.
 */
#include "VellumarKit/Pools/PoolSpawnServer.hpp"

#include <unistd.h>

#include "Platform/Log/Logger.hpp"

namespace vellumar::kit {

// directory_ is computed from pools before pools is moved into pools_; this relies on directory_
// being declared first in the class.
PoolSpawnServer::PoolSpawnServer(platform::dispatch::Dispatcher& dispatcher, const std::string& identifier,
                                 std::filesystem::path pools, double interval, std::set<std::string> allowedPrograms,
                                 PoolSpawn::Run run, Report report)
    : directory_(PoolSpawn::directory(pools)),
      pools_(std::move(pools)),
      interval_(interval),
      allowedPrograms_(std::move(allowedPrograms)),
      run_(std::move(run)),
      report_(std::move(report)),
      queue_(dispatcher.serialQueue(identifier + ".pool-spawn", platform::dispatch::QoS::userInitiated)) {}

std::unique_ptr<PoolSpawnServer> PoolSpawnServer::standard(platform::dispatch::Dispatcher& dispatcher,
                                                           const std::string& identifier, std::filesystem::path pools,
                                                           const platform::defaults::UserDefaults& defaults) {
    return std::make_unique<PoolSpawnServer>(
        dispatcher, identifier, std::move(pools), standardInterval, PoolSpawn::allowedTmux(defaults),
        [](const PoolSpawnRequest& request) { return PoolSpawn::launch(request); }, &PoolSpawnServer::logFailure);
}

PoolSpawnServer::~PoolSpawnServer() {
    // On the queue, so that a tick that is running finishes first and none starts after.
    queue_->sync([this] {
        timer_.cancel();
        // With the last strong handle gone, a tick that was already scheduled fails its lock and
        // does nothing.
        self_.reset();
    });
}

void PoolSpawnServer::start() {
    queue_->sync([this] {
        if (timer_) return;
        announce();
        std::weak_ptr<PoolSpawnServer*> weak = self_;
        timer_ = queue_->every(platform::dispatch::Seconds(interval_), platform::dispatch::Seconds(0), [weak] {
            if (auto self = weak.lock()) (*self)->tick();
        });
    });
}

void PoolSpawnServer::stop() {
    queue_->sync([this] {
        timer_.cancel();
        // start tests timer_ for emptiness, so without this reset a stopped server could not be
        // started again.
        timer_ = {};
        PoolSpawn::withdraw(directory_, ::getpid());
    });
}

void PoolSpawnServer::logFailure(const std::string& message) {
    PoolSpawn::logger().error("cannot announce the pool tmux starter: %{public}s", message);
}

void PoolSpawnServer::tick() {
    announce();
    PoolSpawn::serve(directory_, pools_, allowedPrograms_, run_);
}

void PoolSpawnServer::announce() {
    const pid_t pid = ::getpid();
    const PoolSpawn::Announcement result = PoolSpawn::ensureAnnounced(
        directory_, pools_, pid, &PoolSpawn::isRunningApp,
        [pid](const std::filesystem::path& directory) { PoolSpawn::announce(directory, pid); });
    using Kind = PoolSpawn::Announcement::Kind;
    switch (result.kind) {
        case Kind::notInstalled:
        case Kind::announced:
            lastFailure_.reset();
            break;
        case Kind::alreadyAnnounced:
        case Kind::otherApp:
            break;
        case Kind::failed:
            // Ticks repeat the attempt, so the text is compared with the last one. At the standard
            // interval a lasting failure recurs four times a second but is reported once, until
            // lastFailure_ is cleared or the text changes.
            if (lastFailure_ != result.message) report_(result.message);
            lastFailure_ = result.message;
            break;
        case Kind::vanished:
            PoolSpawn::logger().debug("pools directory removed while announcing");
            break;
    }
}

}  // namespace vellumar::kit
