#pragma once
// The long-lived server of the tool's tmux start requests: on its own serial queue, a repeating timer keeps
// this instance announced in the spawn folder and runs one serving pass per tick. An announcement failure
// goes to `report` once per distinct text; a missing pools folder is no failure (nothing is announced or
// served until it exists).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/Dispatch/Queue.hpp"
#include "VellumarKit/Pools/PoolSpawn.hpp"
#include "VellumarKit/Pools/PoolSpawnServing.hpp"

namespace platform::defaults {
class UserDefaults;
}

namespace vellumar::kit {

class PoolSpawnServer final : public PoolSpawnServing {
public:
    using Report = std::function<void(const std::string&)>;

    static constexpr double standardInterval = 0.25;

    // Touches no file. The queue is the dispatcher's serial queue "<identifier>.pool-spawn".
    PoolSpawnServer(platform::dispatch::Dispatcher& dispatcher, const std::string& identifier,
                    std::filesystem::path pools, double interval, std::set<std::string> allowedPrograms,
                    PoolSpawn::Run run, Report report);
    // The application's server: every 0.25 s, the tmux paths that `defaults` allows now, PoolSpawn::launch,
    // logFailure.
    static std::unique_ptr<PoolSpawnServer> standard(platform::dispatch::Dispatcher& dispatcher,
                                                     const std::string& identifier, std::filesystem::path pools,
                                                     const platform::defaults::UserDefaults& defaults);
    // Cancels the timer; a tick never runs after it. Never destroy the server from its own queue.
    ~PoolSpawnServer() override;
    PoolSpawnServer(const PoolSpawnServer&) = delete;
    PoolSpawnServer& operator=(const PoolSpawnServer&) = delete;

    // Announces once and starts the timer, whose first tick comes at once; nothing when already started.
    void start() override;
    // Stops the timer and withdraws this process's announcement.
    void stop() override;

    // Logs "cannot announce the pool tmux starter: %{public}s" at error level.
    static void logFailure(const std::string& message);

    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& pools() const { return pools_; }
    const std::set<std::string>& allowedPrograms() const { return allowedPrograms_; }

private:
    void tick();
    void announce();

    const std::filesystem::path directory_;
    const std::filesystem::path pools_;
    const double interval_;
    const std::set<std::string> allowedPrograms_;
    const PoolSpawn::Run run_;
    const Report report_;
    const platform::dispatch::QueuePtr queue_;
    // Read and written on queue_ only.
    platform::dispatch::Cancellable timer_;
    std::optional<std::string> lastFailure_;
    std::shared_ptr<PoolSpawnServer*> self_ = std::make_shared<PoolSpawnServer*>(this);  // held weakly by ticks
};

}  // namespace vellumar::kit
