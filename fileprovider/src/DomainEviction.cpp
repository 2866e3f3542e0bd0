/*
 * Turns wakes from the extension into eviction work. A wake sets a flag and starts at most one
 * coroutine on a serial queue, which loops over draining request files and sweeping cold files
 * until no wake is left. Both kinds of work end in evict(), which refuses an item while the mirror
 * holds bytes the engine has not recorded as committed. The job's flags and token live under
 * lock_, the callbacks into the system under systemLock_. Wakes before attach() or after detach()
 * are dropped, and detach() must not be called from the job, since it waits for that job to end.
 */
#include "fileprovider/src/DomainEviction.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Engine/StatusFile.hpp"
#include "VellumarKit/Host/DomainMap.hpp"
#include "VellumarKit/Host/ItemMapper.hpp"
#include "VellumarKit/Host/OnDemand.hpp"
#include "VellumarKit/Mirror/EvictionRequests.hpp"

namespace vellumar::fileprovider {

namespace {

namespace fs = std::filesystem;
using platform::dispatch::CancellationError;
using platform::dispatch::Task;
using fp::ProviderError;

const platform::log::Logger& logger() {
    static const platform::log::Logger log("dev.vellumar.Vellumar.FileProvider", "eviction");
    return log;
}

// Strictly below the folder, compared by whole components: "a/b" is inside "a", while "ab" and "a"
// itself are not. An empty folder is the root and holds every path.
bool inside(const std::string& path, const std::string& folder) {
    return folder.empty() || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// The error_code overload keeps a failed size lookup from throwing, so a fetch that succeeded is
// not reported as failed because of it.
std::optional<std::uint64_t> sizeOf(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error) return std::nullopt;
    return size;
}

}  // namespace

std::shared_ptr<DomainEviction> DomainEviction::create(std::shared_ptr<kit::SingleDomainHost> domain,
                                                       platform::dispatch::Dispatcher& dispatcher,
                                                       kit::ColdFiles::Clock clock) {
    auto queue = dispatcher.serialQueue("dev.vellumar.Vellumar.FileProvider.eviction", platform::dispatch::QoS::utility);
    // The constructor is private, which rules out make_shared. The object has to be owned by a
    // shared_ptr because wake() and the request handlers call shared_from_this().
    return std::shared_ptr<DomainEviction>(new DomainEviction(std::move(domain), std::move(queue), std::move(clock)));
}

// domain_ is declared before cold_ and so is initialized first; cold_ has to read the layout
// through the member, as the parameter has been moved from by then.
DomainEviction::DomainEviction(std::shared_ptr<kit::SingleDomainHost> domain, platform::dispatch::QueuePtr queue,
                               kit::ColdFiles::Clock clock)
    : domain_(std::move(domain)), queue_(std::move(queue)), cold_(domain_->layout().recency(), std::move(clock)) {}

void DomainEviction::attach(System system) {
    {
        // The callbacks are in place before attached_ is set, so a job started by the first
        // accepted wake finds them.
        std::lock_guard guard(systemLock_);
        system_ = std::move(system);
    }
    std::lock_guard guard(lock_);
    attached_ = true;
    // detach() cancelled the previous token; a job spawned with that one would start out
    // cancelled.
    token_ = platform::dispatch::CancellationToken();
}

void DomainEviction::detach() {
    // The flags are cleared first, so that no wake can start a job from here on and the running
    // one stops at its next check. lock_ is released before systemLock_ is taken, which keeps the
    // two from ever being held together here.
    std::unique_lock guard(lock_);
    attached_ = false;
    wanted_ = false;
    const auto token = token_;
    guard.unlock();
    token.cancel();  // ends a wait between retries at once
    {
        // Taking this lock waits for a call into the system that is under way. After the reset,
        // evictChecked() and candidates() throw CancellationError instead of calling out.
        std::lock_guard system(systemLock_);
        system_.reset();
    }
    guard.lock();
    // work() clears running_ under lock_ just before it returns, so once this wait ends no job is
    // left that could evict anything.
    idle_.wait(guard, [&] { return !running_; });
}

void DomainEviction::wake() {
    std::lock_guard guard(lock_);
    if (!attached_) return;
    // Set before the check of running_, so a job under way sees it when it comes round again.
    // Three wakes during one round leave one flag and cause one further round.
    wanted_ = true;
    if (running_) return;
    running_ = true;
    platform::dispatch::spawn(queue_, work(shared_from_this()), token_);
}

void DomainEviction::fetched(const fp::ItemIdentifier& identifier, std::optional<std::uint64_t> size) {
    cold_.fetched(identifier, size);
}

void DomainEviction::modified(const fp::ItemIdentifier& identifier, fp::ItemFields fields,
                              std::optional<std::uint64_t> size) {
    cold_.modified(identifier, fields, size);
}

void DomainEviction::materializedChanged() {
    if (cold_.materializedItemsDidChange()) wake();
}

// Static, with the owner passed by value: the coroutine frame keeps its own shared_ptr, so the
// object outlives every suspension even if the extension lets go of it.
Task<void> DomainEviction::work(std::shared_ptr<DomainEviction> self) {
    for (;;) {
        {
            std::lock_guard guard(self->lock_);
            // The last look at wanted_ and the clearing of running_ happen under one lock. A wake
            // therefore either is seen here or finds running_ false and spawns a new job; none
            // falls in between.
            if (!self->wanted_ || !self->attached_) {
                self->running_ = false;
                self->idle_.notify_all();
                co_return;
            }
            // Cleared before the work, not after it: a request written while the files are being
            // drained brings its own wake, which must survive this round.
            self->wanted_ = false;
        }
        try {
            co_await self->drainRequests();
            if (self->cold_.sweepDue()) co_await self->sweep();
        } catch (const CancellationError&) {
            // Detached: the next start drains what is left.
        } catch (const std::exception& e) {
            // The loop goes on after a failure, but the round is not repeated by itself; what it
            // left undone waits for the next wake. A failed drain also skips the sweep of its
            // round.
            logger().error("eviction failed: %{public}s", std::string(e.what()));
        }
    }
}

void DomainEviction::evict(const fp::ItemIdentifier& identifier) {
    try {
        evictChecked(identifier);
    } catch (const ProviderError&) {
        // Already carries a code for the status file, so it must not be wrapped as EIO below.
        throw;
    } catch (const CancellationError&) {
        // Has to reach work() as it is; turned into a ProviderError it would count as a failure of
        // this item and the round would carry on.
        throw;
    } catch (const std::exception& e) {
        // An engine or file error fails this item only, with a code the status file can show.
        throw ProviderError("NSPOSIXErrorDomain", EIO, e.what());
    }
}

void DomainEviction::evictChecked(const fp::ItemIdentifier& identifier) {
    auto [host, path] = domain_->contentTarget(identifier);
    if (path.empty()) throw ProviderError::fileProvider(ProviderError::nonEvictable, "a namespace's root stays");
    // Content the server lacks is only on this machine: a file not committed yet, or a file of the mirror that
    // is not the committed version the engine records (the mirror keeps a fetched file until the next pass).
    const auto entry = host->entry(path);
    // Files found in the mirror, and the engine's records to hold them against. When the mirror
    // has no copy both stay empty, and the comparison of counts below passes with 0 and 0.
    std::vector<kit::LocalEntry> local;
    std::vector<kit::EngineItem> records;
    if (entry.isDir) {
        // For the folder "a/b" the test is true for "a/c", which is left out, and false for "a",
        // "a/b" and "a/b/x". The parent "a" must not be left out, since the walk reaches "a/b"
        // through it; the loop body then drops it.
        for (auto& each : host->mirror().allEntries([&](const std::string& at, bool) {
                 return !inside(at, path) && !inside(path, at) && at != path;
             })) {
            if (!each.isDir && inside(each.path, path)) local.push_back(std::move(each));
        }
        if (!local.empty()) records = host->running()->listAll();
    } else if (!entry.fileId || entry.version == 0) {
        throw ProviderError::fileProvider(ProviderError::unsyncedEdits, path + " is not on the server yet");
    } else if (auto copy = host->mirror().entry(path); copy && !copy->isDir) {
        local.push_back(*copy);
        records.push_back(entry);
    }
    const auto committed = kit::OnDemand::evictable(records, local, std::numeric_limits<std::int64_t>::max(),
                                                    [](const std::string&) { return false; });
    // All or nothing: with three local files of which two are committed, the counts differ and the
    // whole folder is refused, because the system is asked to evict it as one item.
    if (committed.size() != local.size()) {
        throw ProviderError::fileProvider(ProviderError::unsyncedEdits, path + " has unsynced changes");
    }
    // Taken only now, so the listings above don't hold up detach(). Testing system_ under the same
    // lock as the call keeps detach() from removing the callback between the two.
    std::lock_guard guard(systemLock_);
    if (!system_) throw CancellationError();
    system_->evict(identifier);
}

bool DomainEviction::unpin(const std::string& ns, const std::string& path) {
    if (kit::ItemMapper::isPinned(path)) return false;
    domain_->policies().makeLazy(ns, path);
    // Signalled after the override is stored, so that the enumeration it leads to reads the new
    // policy.
    signalSystem();
    return true;
}

void DomainEviction::repin(const std::string& ns, const std::string& path) {
    if (domain_->policies().clear(ns, path)) signalSystem();
}

// Quietly does nothing once detached, unlike evictChecked(): the policy change made before it is
// already stored.
void DomainEviction::signalSystem() {
    std::lock_guard guard(systemLock_);
    if (system_) system_->signal();
}

Task<void> DomainEviction::drainRequests() {
    std::error_code error;
    const fs::path folder = domain_->layout().evictionRequestsDirectory();
    std::vector<std::string> namespaces;
    // With the error_code overloads a missing or unreadable folder ends the loop instead of
    // throwing. The names are gathered before any file is consumed, so changes to the folder
    // during the drain can't disturb the iteration.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path name = it->path().filename();
        // Only the last extension is cut off: "team.a.jsonl" gives the namespace "team.a".
        if (name.extension() == ".jsonl" && !name.string().starts_with(".")) namespaces.push_back(name.stem().string());
    }
    // Directory order is unspecified; sorting gives each drain the same order.
    std::sort(namespaces.begin(), namespaces.end());
    const auto self = shared_from_this();
    for (const std::string& ns : namespaces) {
        // Requests of a namespace this account has no part in wait in their file.
        if (!domain_->isMember(ns)) continue;
        // Each path is looked up below the namespace's root: a "." or ".." component, or a leading "/", names no
        // item (the requests' own check drops ".." and absolute paths first).
        auto identifier = [self, ns](const std::string& path) -> std::optional<std::string> {
            try {
                auto host = self->domain_->namespace_(ns);
                return kit::DomainMap::identifier(ns, host->identifier(kit::Mirror::checked(path), false));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        auto isExcluded = [self, ns](const std::string& path) {
            try {
                return self->domain_->namespace_(ns)->isExcluded(path);
            } catch (const std::exception&) {
                return false;
            }
        };
        auto evict = [self](const std::string& id) -> Task<void> {
            // The inner lambda captures nothing and takes its values as parameters, which are
            // copied into the coroutine frame. Captures would live in the lambda object, which may
            // be gone when the task resumes.
            return [](std::shared_ptr<DomainEviction> eviction, std::string item) -> Task<void> {
                eviction->evict(item);
                co_return;
            }(self, id);
        };
        auto unpin = [self, ns](const std::string& path) -> Task<bool> {
            // The unpinning runs while the task is being made, and the task only carries the
            // answer. An exception thus leaves the call itself, not the co_await.
            return [](bool unpinned) -> Task<bool> { co_return unpinned; }(self->unpin(ns, path));
        };
        auto repin = [self, ns](const std::string& path) -> Task<void> {
            self->repin(ns, path);
            return []() -> Task<void> { co_return; }();
        };
        // The system imports the item again at its next enumeration.
        auto reimport = [self](const std::string&) -> Task<void> {
            self->signalSystem();
            return []() -> Task<void> { co_return; }();
        };
        const auto result = co_await kit::EvictionRequests::consume(
            domain_->layout().evictionRequests(ns), domain_->layout().status(ns), identifier, isExcluded, evict,
            unpin, repin, reimport, kit::EvictionRequests::retryDelays);
        // Failed evictions are part of the attempted ones, skipped requests are not: five
        // attempted with two failed are logged as three evicted. A drain that did nothing logs
        // nothing.
        if (result.attempted + result.skipped > 0) {
            logger().notice("explicit evictions of %{public}s: %d evicted, %d failed, %d skipped", ns,
                            result.attempted - result.failed, result.failed, result.skipped);
        }
    }
}

std::vector<kit::Recency::Candidate> DomainEviction::candidates() {
    std::vector<std::pair<fp::ItemIdentifier, std::optional<std::uint64_t>>> downloaded;
    {
        std::lock_guard guard(systemLock_);
        // An empty list would run and record a sweep over nothing; the exception ends the round
        // instead.
        if (!system_) throw CancellationError();
        downloaded = system_->downloaded();
    }
    std::vector<kit::Recency::Candidate> out;
    out.reserve(downloaded.size());
    for (const auto& [id, size] : downloaded) {
        // A file the system knows as small is never tracked or evicted: it goes in as it is, without the
        // engine lookups of a full candidate.
        if (size && *size <= kit::Recency::threshold) {
            out.push_back({id, {}, *size, true, false, false});
        } else {
            out.push_back(domain_->coldCandidate(id));
        }
    }
    return out;
}

Task<void> DomainEviction::sweep() {
    const auto self = shared_from_this();
    // A refusal by one file is handed back as a value, so the sweep can count it and go on.
    // CancellationError is not caught here and ends the sweep.
    auto evict = [self](const std::string& id) -> Task<std::optional<ProviderError>> {
        return [](std::shared_ptr<DomainEviction> eviction, std::string item) -> Task<std::optional<ProviderError>> {
            std::optional<ProviderError> failed;
            try {
                eviction->evict(item);
            } catch (const ProviderError& e) {
                failed = e;
            }
            co_return failed;
        }(self, id);
    };
    const auto result = co_await cold_.sweep(candidates(), evict);
    std::map<std::string, std::int64_t> evicted;
    for (const auto& each : result.evicted) ++evicted[each.namespace_];
    std::map<std::string, std::int64_t> namespaces = result.notEvicted;
    // emplace adds a zero only where no entry exists. With two evicted in "a" and one kept in "b",
    // this gives a:0 and b:1, so "a" is recorded as 2 and 0, and "b" as 0 and 1.
    for (const auto& [ns, count] : evicted) namespaces.emplace(ns, 0);
    for (const auto& [ns, kept] : namespaces) {
        if (ns.empty()) continue;
        kit::StatusFile::recordCold(domain_->layout().status(ns), evicted[ns], kept);
        logger().notice("cold sweep of %{public}s: %ld evicted, %ld kept", ns, static_cast<long>(evicted[ns]),
                        static_cast<long>(kept));
    }
}

EvictionAwareExtension::EvictionAwareExtension(std::shared_ptr<fp::Extension> inner,
                                               std::shared_ptr<DomainEviction> eviction)
    : inner_(std::move(inner)), eviction_(std::move(eviction)) {}

fp::ItemPtr EvictionAwareExtension::item(const fp::ItemIdentifier& identifier) { return inner_->item(identifier); }

std::vector<fp::ItemPtr> EvictionAwareExtension::enumerateItems(const fp::ItemIdentifier& container) {
    auto items = inner_->enumerateItems(container);
    // Other containers don't wake the eviction; browsing a folder costs no job.
    if (container == fp::workingSetContainer) eviction_->wake();
    return items;
}

fp::SyncAnchor EvictionAwareExtension::currentAnchor() { return inner_->currentAnchor(); }

void EvictionAwareExtension::enumerateChanges(const fp::SyncAnchor& from, fp::ChangeObserver& observer) {
    // Woken before the call is passed on, so an enumeration that throws still leads to a drain.
    eviction_->wake();
    inner_->enumerateChanges(from, observer);
}

fp::ItemPtr EvictionAwareExtension::fetchContents(const fp::ItemIdentifier& identifier,
                                                  const std::optional<fp::ItemVersion>& requested,
                                                  const fs::path& destination,
                                                  const fp::FetchProgress& progress) {
    auto fetched = inner_->fetchContents(identifier, requested, destination, progress);
    // Reached only when the fetch succeeded, so failed fetches don't count as uses. The size is
    // that of the file written, or none if it can't be read.
    eviction_->fetched(identifier, sizeOf(destination));
    return fetched;
}

fp::ItemPtr EvictionAwareExtension::createItem(const fp::Item& itemTemplate, const std::optional<fs::path>& contents) {
    return inner_->createItem(itemTemplate, contents);
}

fp::ItemPtr EvictionAwareExtension::modifyItem(const fp::Item& item, const fp::ItemVersion& baseVersion,
                                               fp::ItemFields changedFields, const std::optional<fs::path>& contents) {
    auto modified = inner_->modifyItem(item, baseVersion, changedFields, contents);
    // Identifier and size come from the returned item, which describes the file after the change,
    // not from the one passed in.
    eviction_->modified(modified->itemIdentifier(), changedFields, modified->documentSize());
    return modified;
}

void EvictionAwareExtension::deleteItem(const fp::ItemIdentifier& identifier, const fp::ItemVersion& baseVersion) {
    inner_->deleteItem(identifier, baseVersion);
}

void EvictionAwareExtension::materializedItemsDidChange() {
    // Told once the system has recorded the new content, so that a sweep it starts sees it downloaded.
    eviction_->materializedChanged();
    inner_->materializedItemsDidChange();
}

}  // namespace vellumar::fileprovider
