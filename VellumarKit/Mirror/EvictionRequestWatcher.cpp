/*
 * Polls a folder on a serial queue and calls a handler when a request file with content is new or
 * differs from the last poll. start(), stop() and the polls all run on that queue, which is why
 * the timer and the remembered snapshots need no lock. A poll already queued ahead of stop() can
 * still call the handler after stop() has returned.
 */
#include "VellumarKit/Mirror/EvictionRequestWatcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "Platform/Bundle/Bundle.hpp"
#include "fsutil/meta.hpp"

namespace vellumar::kit {

std::shared_ptr<EvictionRequestWatcher> EvictionRequestWatcher::create(platform::dispatch::Dispatcher& dispatcher,
                                                                       std::filesystem::path directory,
                                                                       double interval,
                                                                       std::function<void()> onChange) {
    auto queue = dispatcher.serialQueue(platform::bundle::Bundle::main().identifier() + ".eviction-requests",
                                        platform::dispatch::QoS::utility);
    // The constructor is private, so std::make_shared can't reach it; shared ownership is required
    // because start() and stop() call shared_from_this().
    return std::shared_ptr<EvictionRequestWatcher>(
        new EvictionRequestWatcher(std::move(queue), std::move(directory), interval, std::move(onChange)));
}

EvictionRequestWatcher::EvictionRequestWatcher(platform::dispatch::QueuePtr queue, std::filesystem::path directory,
                                               double interval, std::function<void()> onChange)
    : directory_(std::move(directory)), interval_(interval), onChange_(std::move(onChange)), queue_(std::move(queue)) {}

void EvictionRequestWatcher::start() {
    queue_->async([self = shared_from_this()] {
        // A second start() while the timer exists does nothing.
        if (self->timer_) return;
        // The watcher owns the timer, so a strong reference in the timer's closure would form a
        // cycle and keep both alive.
        std::weak_ptr<EvictionRequestWatcher> weak = self;
        self->timer_ = self->queue_->every(platform::dispatch::Seconds(self->interval_), platform::dispatch::Seconds(0),
                                           [weak] {
                                               if (auto watcher = weak.lock()) watcher->poll();
                                           });
    });
}

void EvictionRequestWatcher::stop() {
    queue_->async([self = shared_from_this()] {
        self->timer_.cancel();
        // An empty timer_ lets a later start() get past its check.
        self->timer_ = {};
        self->previous_.clear();
    });
}

void EvictionRequestWatcher::poll() {
    std::map<std::string, Snapshot> seen;
    // A missing or unreadable folder reads as empty. Entries are looked at without following links, and only
    // regular files count: what is reported here is what the drain will open.
    if (DIR* dir = ::opendir(directory_.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name.starts_with(".") || std::filesystem::path(name).extension() != ".jsonl") continue;
            struct ::stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            seen.emplace(std::move(name), Snapshot{static_cast<std::int64_t>(st.st_size), fsutil::to_ns(st.st_mtim)});
        }
        ::closedir(dir);
    }
    bool changed = false;
    for (const auto& [name, snapshot] : seen) {
        // Empty files are remembered but not reported. A file going from 0 to 120 bytes is
        // reported, emptying it is silent, and refilling it to 120 is reported again, provided a
        // poll saw it empty.
        if (snapshot.size <= 0) continue;
        auto before = previous_.find(name);
        if (before == previous_.end() || before->second != snapshot) changed = true;
    }
    // Replaced rather than merged, so a deleted file is forgotten and counts as new if it returns.
    previous_ = std::move(seen);
    if (changed) onChange_();
}

}  // namespace vellumar::kit
