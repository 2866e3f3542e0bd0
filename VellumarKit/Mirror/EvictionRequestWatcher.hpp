#pragma once
// The application's cheap change detector for the eviction request folder: it lists the folder on its own
// serial queue at once and then every interval, and calls the handler once per poll in which a request file
// with content appeared or changed (size or modification time). It reads no request and drains nothing; the
// handler wakes the extension, which drains the files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Platform/Dispatch/Queue.hpp"

namespace vellumar::kit {

class EvictionRequestWatcher : public std::enable_shared_from_this<EvictionRequestWatcher> {
public:
    // Makes the queue (the application identifier + ".eviction-requests", utility); starts nothing.
    static std::shared_ptr<EvictionRequestWatcher> create(platform::dispatch::Dispatcher& dispatcher,
                                                          std::filesystem::path directory, double interval,
                                                          std::function<void()> onChange);

    // Both go through the queue and return at once. start() polls at once and then every interval; the timer
    // holds the watcher weakly. stop() cancels the timer and forgets what was seen, so a later start()
    // reports files that already have content. Owners call stop() before dropping the watcher.
    void start();
    void stop();

    const std::filesystem::path& directory() const { return directory_; }
    const platform::dispatch::QueuePtr& queue() const { return queue_; }

private:
    struct Snapshot {
        std::int64_t size = 0;
        std::int64_t modified = 0;  // nanoseconds
        bool operator==(const Snapshot&) const = default;
    };

    EvictionRequestWatcher(platform::dispatch::QueuePtr queue, std::filesystem::path directory, double interval,
                           std::function<void()> onChange);
    void poll();

    const std::filesystem::path directory_;
    const double interval_;
    const std::function<void()> onChange_;
    const platform::dispatch::QueuePtr queue_;
    // Touched only on the queue.
    platform::dispatch::Cancellable timer_;
    std::map<std::string, Snapshot> previous_;
};

}  // namespace vellumar::kit
