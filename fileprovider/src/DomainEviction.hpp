#pragma once
// Eviction in the extension host. Whenever the system wakes the extension (every signal of the domain) or the
// set of downloaded items changes, one job on a queue of its own drains the namespaces' explicit eviction
// requests and then runs a cold-file sweep when one is due; jobs never overlap, and wakes during a job make
// one more. Items are evicted by the system, which drops their downloaded bytes (they come back on the next
// open), and never while their namespace still holds content the server lacks. Content fetches are recorded
// for the sweeps.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Dispatch/Task.hpp"
#include "Platform/FileProvider/Extension.hpp"
#include "VellumarKit/Host/SingleDomainHost.hpp"
#include "VellumarKit/Mirror/ColdEviction.hpp"

namespace vellumar::fileprovider {

namespace fp = platform::fileprovider;

class DomainEviction : public std::enable_shared_from_this<DomainEviction> {
public:
    // What the eviction needs of the running system.
    struct System {
        // Drops the item's downloaded bytes; throws ProviderError.
        std::function<void(const fp::ItemIdentifier&)> evict;
        // The files whose bytes are on this machine, with the size the system knows.
        std::function<std::vector<std::pair<fp::ItemIdentifier, std::optional<std::uint64_t>>>()> downloaded;
        // Asks the system to enumerate changes (it then reads changed content policies).
        std::function<void()> signal;
    };

    // `clock` dates the recency table.
    static std::shared_ptr<DomainEviction> create(std::shared_ptr<kit::SingleDomainHost> domain,
                                                  platform::dispatch::Dispatcher& dispatcher,
                                                  kit::ColdFiles::Clock clock);

    // Jobs run only between attach() and detach(); detach() waits for a running job to stop.
    void attach(System system);
    void detach();

    // Drains the request files and sweeps when due, soon, on the eviction queue.
    void wake();
    // The item's content was fetched, or its last use changed.
    void fetched(const fp::ItemIdentifier& identifier, std::optional<std::uint64_t> size);
    void modified(const fp::ItemIdentifier& identifier, fp::ItemFields fields, std::optional<std::uint64_t> size);
    // The set of downloaded items changed (a fetch, a new file).
    void materializedChanged();

    kit::ColdFiles& cold() { return cold_; }

private:
    DomainEviction(std::shared_ptr<kit::SingleDomainHost> domain, platform::dispatch::QueuePtr queue,
                   kit::ColdFiles::Clock clock);

    static platform::dispatch::Task<void> work(std::shared_ptr<DomainEviction> self);
    platform::dispatch::Task<void> drainRequests();
    platform::dispatch::Task<void> sweep();
    std::vector<kit::Recency::Candidate> candidates();
    // Evicts through the system; throws ProviderError, or CancellationError once detached.
    void evict(const fp::ItemIdentifier& identifier);
    void evictChecked(const fp::ItemIdentifier& identifier);
    // A file kept downloaded by its policy is unpinned with a lazy override of its own, which the system
    // reads at the next enumeration; repinning clears the override. False for the folders that stay pinned.
    bool unpin(const std::string& ns, const std::string& path);
    void repin(const std::string& ns, const std::string& path);
    void signalSystem();

    const std::shared_ptr<kit::SingleDomainHost> domain_;
    const platform::dispatch::QueuePtr queue_;
    kit::ColdFiles cold_;

    // Held around every call into the system, and never while lock_ is taken: a fetch that waits for the
    // system's lock of an item being evicted reports to wake().
    std::mutex systemLock_;
    std::optional<System> system_;

    std::mutex lock_;  // guards everything below
    std::condition_variable idle_;
    bool attached_ = false;
    platform::dispatch::CancellationToken token_;
    bool wanted_ = false;   // a wake came since the running job began
    bool running_ = false;  // a job is under way
};

// The extension as the system sees it: every call goes to the domain's extension; fetches and last uses are
// recorded for the cold sweeps, and enumerations and changes of the downloaded set wake the eviction.
class EvictionAwareExtension final : public fp::Extension {
public:
    EvictionAwareExtension(std::shared_ptr<fp::Extension> inner, std::shared_ptr<DomainEviction> eviction);

    fp::ItemPtr item(const fp::ItemIdentifier& identifier) override;
    std::vector<fp::ItemPtr> enumerateItems(const fp::ItemIdentifier& container) override;
    fp::SyncAnchor currentAnchor() override;
    void enumerateChanges(const fp::SyncAnchor& from, fp::ChangeObserver& observer) override;
    fp::ItemPtr fetchContents(const fp::ItemIdentifier& identifier, const std::optional<fp::ItemVersion>& requested,
                              const std::filesystem::path& destination, const fp::FetchProgress& progress) override;
    fp::ItemPtr createItem(const fp::Item& itemTemplate, const std::optional<std::filesystem::path>& contents) override;
    fp::ItemPtr modifyItem(const fp::Item& item, const fp::ItemVersion& baseVersion, fp::ItemFields changedFields,
                           const std::optional<std::filesystem::path>& contents) override;
    void deleteItem(const fp::ItemIdentifier& identifier, const fp::ItemVersion& baseVersion) override;
    bool sameContents(const std::string& held, const std::string& reported) override {
        return inner_->sameContents(held, reported);
    }
    void materializedItemsDidChange() override;

private:
    const std::shared_ptr<fp::Extension> inner_;
    const std::shared_ptr<DomainEviction> eviction_;
};

}  // namespace vellumar::fileprovider
