#pragma once
// The application's AI-account pool model: polls the pool status every 4 s on the main queue with the tool
// path its provider gives at that moment. Fetching and publishing the pool snapshot comes with the pool
// client; until then a refresh only reads the tool path.

#include <functional>
#include <optional>
#include <string>

#include "Platform/Dispatch/Queue.hpp"

namespace vellumar::kit {

class PoolStore {
public:
    using CLIPathProvider = std::function<std::optional<std::string>()>;

    PoolStore(platform::dispatch::QueuePtr main, CLIPathProvider cliPathProvider);
    ~PoolStore();
    PoolStore(const PoolStore&) = delete;
    PoolStore& operator=(const PoolStore&) = delete;

    // Replaces an old poll timer with a repeating 4 s one and refreshes at once.
    void start();
    // Returns at once; the fetch runs on the main queue.
    void refresh();
    // Cancels the poll timer when there is one.
    void stopPolling();

    bool polling() const { return static_cast<bool>(pollTimer_); }
    // The tool path the last refresh used.
    const std::optional<std::string>& lastCLIPath() const { return lastCLIPath_; }

private:
    platform::dispatch::QueuePtr main_;
    CLIPathProvider cliPathProvider_;
    platform::dispatch::Cancellable pollTimer_;
    std::optional<std::string> lastCLIPath_;
    std::shared_ptr<PoolStore*> self_ = std::make_shared<PoolStore*>(this);  // held weakly by queued work
};

}  // namespace vellumar::kit
