/*
 * Runs the sync engine of one namespace and answers questions about its items from the engine's
 * records and the mirror together. running() opens the engine on demand and restarts a stopped
 * loop; each pass then ends in reported(), which updates the listing gate, wakes the waiting
 * calls, signals changes and queues evictions. lock_ covers the engine and its life cycle,
 * reportsLock_ the report count that waits watch, and evictionLock_ the hand-over between reports
 * and the eviction job. After retire() no engine is opened again.
 */
#include "VellumarKit/Host/NamespaceHost.hpp"

#include <algorithm>
#include <limits>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "VellumarKit/Engine/StatusFile.hpp"
#include "VellumarKit/Host/DomainMap.hpp"
#include "VellumarKit/Host/FileProviderItem.hpp"
#include "VellumarKit/Host/ItemMapper.hpp"
#include "VellumarKit/Host/OnDemand.hpp"

namespace vellumar::kit {

namespace {

using platform::fileprovider::ProviderError;
using Clock = std::chrono::system_clock;

ProviderError noSuchItem(const std::string& what) {
    return ProviderError::fileProvider(ProviderError::noSuchItem, "no such item: " + what);
}

std::int64_t nanos(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

// start() calls shared_from_this(), so a host has to be owned by a shared_ptr before running() is
// called.
std::shared_ptr<NamespaceHost> NamespaceHost::create(DomainEngine setup, const AppGroupLayout& layout,
                                                     platform::dispatch::QueuePtr writes, Hooks hooks) {
    return std::shared_ptr<NamespaceHost>(new NamespaceHost(std::move(setup), layout, std::move(writes), std::move(hooks)));
}

// The initialisers read setup_, mirror_ and exclusions_, not the moved-from argument, so those
// members must stay declared ahead of the ones built from them. The marker time is taken over from
// the saved status, so that later status writes of this host carry it on.
NamespaceHost::NamespaceHost(DomainEngine setup, const AppGroupLayout& layout, platform::dispatch::QueuePtr writes,
                             Hooks hooks)
    : setup_(std::move(setup)),
      mirror_(setup_.mirror()),
      ids_(setup_.identities()),
      exclusions_(std::make_shared<Exclusion>(layout.exclusions(setup_.namespace_()))),
      backstops_(setup_.namespace_(), mirror_, exclusions_),
      writes_(std::move(writes)),
      hooks_(std::move(hooks)),
      markers_(3600),
      log_(platform::bundle::Bundle::main().identifier() + ".FileProvider", "extension") {
    if (auto status = StatusFile::load(setup_.status()); status && status->markerIgnoredAt) {
        markerIgnoredAt_ = nanos(*status->markerIgnoredAt);
    }
}

// Reads the value without taking lock_, so the status can be written from a report's thread while
// another thread holds that lock. noMarker stands for no sighting.
std::optional<Clock::time_point> NamespaceHost::markerIgnoredAt() const {
    const auto at = markerIgnoredAt_.load();
    if (at == noMarker) return std::nullopt;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(at)));
}

// ---- the engine ----

NamespaceHost::EnginePtr NamespaceHost::running() {
    // Held through opening and starting, so that two callers at once cannot open two engines, and
    // stop() cannot come in between.
    std::lock_guard guard(lock_);
    if (retired_) throw noSuchItem(namespace_() + " (its host has stopped)");
    if (engine_) {
        handOver(hooks_.token(), *engine_);
        EngineStatus status;
        try {
            status = engine_->status();
        } catch (const std::exception&) {
            // A status that cannot be read says nothing about the loop, so the engine is kept as
            // it is and not restarted.
            return engine_;
        }
        if (!status.running) {
            log_.error("the sync loop of %{public}s had stopped; starting it again", namespace_());
            engine_->stop();
            // Comes before start(), here and below: a report that arrives at once must find the
            // gate already reset, or its result would be overwritten with "no pass".
            listing_.opened();
            start(engine_);
        }
        return engine_;
    }
    auto token = hooks_.token();
    auto engine = hooks_.open(setup_, token);
    // Remembers the token the engine was opened with, so that handOver() offers only a different
    // one.
    handed_ = token ? std::optional(token->accessToken) : std::nullopt;
    listing_.opened();
    start(engine);
    log_.info("engine for %{public}s started over %{public}s", namespace_(), mirror_.root().string());
    // Set last: when opening or starting throws, engine_ stays empty and the next call opens anew.
    engine_ = std::move(engine);
    return engine_;
}

NamespaceHost::EnginePtr NamespaceHost::openEngine() const {
    std::lock_guard guard(lock_);
    return engine_;
}

void NamespaceHost::handOver(const std::optional<HandedToken>& token, NamespaceEngine& engine) {
    if (!token || token->accessToken == handed_) return;
    // Recorded first: a refused token is not offered again, the next different one is.
    handed_ = token->accessToken;
    try {
        if (engine.setToken(token->accessToken, token->expiresAt)) {
            log_.info("engine for %{public}s took the app's renewed access token", namespace_());
        }
    } catch (const std::exception& e) {
        log_.error("engine for %{public}s refused the app's access token: %{public}s", namespace_(), e.what());
    }
}

// The callback holds weak pointers, so that it keeps neither the host nor the engine it is given
// to alive. The name and the log are copied, which lets a failed pass be logged even when the host
// is gone. The passFinished hook needs only the host; reported() needs the engine as well.
void NamespaceHost::start(const EnginePtr& engine) {
    std::weak_ptr<NamespaceHost> weakHost = shared_from_this();
    std::weak_ptr<NamespaceEngine> weakEngine = engine;
    engine->start([weakHost, weakEngine, ns = namespace_(), log = log_](const EngineReport& report) {
        if (report.error) log.error("sync pass of %{public}s failed: %{public}s", ns, *report.error);
        auto host = weakHost.lock();
        if (host) host->hooks_.passFinished(ns, report.error);
        auto engine = weakEngine.lock();
        if (!host || !engine) return;
        host->reported(report, engine);
    });
}

// Works with the engine that made the report and does not call running(), so a late report never
// opens or restarts one.
void NamespaceHost::reported(const EngineReport& report, const EnginePtr& engine) {
    writeStatus(report, std::nullopt, 0);
    std::optional<std::string> error = report.error;
    std::uint64_t changeSeq = 0;
    if (!error) {
        try {
            changeSeq = engine->status().changeSeq;
        } catch (const std::exception&) {
            // Without the change number the gate cannot be called complete, so the pass counts as
            // failed for the gate and for the waits.
            error = "no engine status";
        }
    }
    const bool firstComplete = listing_.passFinished(error, changeSeq);
    {
        // Count and error change under one lock, so a wait returns the error that belongs to the
        // count it saw. The gate was updated before this, so a woken caller finds the new state
        // there.
        std::lock_guard guard(reportsLock_);
        ++reportCount_;
        lastReportError_ = error;
    }
    reports_.notify_all();
    if (error) return;
    // The same number is signalled again only when the gate was not complete before this report.
    if (signal_.shouldSignal(changeSeq) || firstComplete) hooks_.signal();
    // The files to evict are chosen here, on the report's thread, for every report: that looks at every record
    // and mirror file, and item operations would wait behind it on `writes`, where only the evictions run (each
    // checks its file again). One eviction waits there at a time; the newest report that comes meanwhile is
    // evicted with the files chosen for it when that has run.
    auto candidates = evictionCandidates(engine);
    {
        std::lock_guard guard(evictionLock_);
        if (evictionQueued_) {
            evictionMissed_ = PendingEviction{report, engine, std::move(candidates)};
            return;
        }
        evictionQueued_ = true;
    }
    queueEviction(report, engine, std::move(candidates));
}

// A failure gives an empty list, which the caller still queues: the eviction job is what clears
// evictionQueued_ or takes up a missed report.
std::vector<std::string> NamespaceHost::evictionCandidates(const EnginePtr& engine) {
    try {
        auto rules = backstop();
        auto items = engine->listAll();
        auto local = mirror_.allEntries([&](const std::string& path, bool isDir) { return shouldSkip(path, isDir, rules); });
        return OnDemand::evictable(items, local, std::numeric_limits<std::int64_t>::max(),
                                   [this](const std::string& path) { return isExcluded(path); });
    } catch (const std::exception&) {
        return {};
    }
}

// Only the first evictionBatch paths are tried, but the whole list is kept for the final numbers.
// With 5 paths and a batch of, say, 3, all of them evicted, the status reports 3 evicted and 2
// remaining.
void NamespaceHost::queueEviction(const EngineReport& report, const EnginePtr& engine, std::vector<std::string> paths) {
    auto run = std::make_shared<EvictionRun>();
    run->report = report;
    run->engine = engine;
    run->paths = std::move(paths);
    run->tries = std::min(run->paths.size(), evictionBatch);
    evictNext(weak_from_this(), std::move(run));
}

// One file per job on `writes`, each queued after the item operations that came meanwhile: a create, a write
// or a removal waits for at most one eviction, never for a whole batch.
void NamespaceHost::evictNext(std::weak_ptr<NamespaceHost> weakHost, std::shared_ptr<EvictionRun> run) {
    // Needed only to reach the queue. The job itself captures the weak pointer, so waiting jobs do
    // not keep a host alive.
    auto self = weakHost.lock();
    if (!self) return;
    self->writes_->async([weakHost, run] {
        auto host = weakHost.lock();
        if (!host) return;
        auto engine = run->engine.lock();
        if (engine && run->next < run->tries) {
            // The index moves on before the attempt, so a file whose eviction throws is passed
            // over and not tried again in this run.
            const std::string& path = run->paths[run->next++];
            try {
                // A pass running now would hold `writes` for its length: the files left are chosen again at
                // its report.
                if (engine->evictUnlessBusy(path)) {
                    ++run->evicted;
                } else {
                    // Ends the run: with the file at index 2 refused, next is 3 and tries becomes
                    // 2, so the test below fails and the job goes on to the closing part.
                    run->tries = run->next - 1;
                }
            } catch (const std::exception& e) {
                host->log_.debug("not evicting %{public}s: %{public}s", path, e.what());
            }
            if (run->next < run->tries) {
                // evictionQueued_ stays true between the jobs of a run, so reports that arrive
                // meanwhile go to evictionMissed_ and do not start a second run.
                evictNext(weakHost, run);
                return;
            }
        }
        if (engine && !run->paths.empty()) {
            const auto total = static_cast<std::int64_t>(run->paths.size());
            host->log_.info("evicted %ld of %ld committed files of %{public}s from the mirror", run->evicted, total,
                            host->namespace_());
            // Files that failed, were refused or lay beyond the batch all count as remaining.
            host->writeStatus(run->report, run->evicted, total - run->evicted);
        }
        std::optional<PendingEviction> missed;
        {
            // Taking the missed report and setting the flag is one step: a report that comes
            // before it is picked up here, and one that comes after it sees the right flag and
            // either queues itself or waits.
            std::lock_guard guard(host->evictionLock_);
            missed.swap(host->evictionMissed_);
            host->evictionQueued_ = missed.has_value();
        }
        if (!missed) return;
        // Reports came while this one waited: the newest one's files are evicted next.
        if (auto next = missed->engine.lock()) {
            host->queueEviction(missed->report, next, std::move(missed->paths));
        } else {
            std::lock_guard guard(host->evictionLock_);
            host->evictionQueued_ = false;
        }
    });
}

// The write made when a report arrives passes no eviction numbers; the one at the end of an
// eviction run repeats the same report with them.
void NamespaceHost::writeStatus(const EngineReport& report, std::optional<std::int64_t> evicted, std::int64_t remaining) {
    std::optional<StatusFile::Eviction> eviction;
    if (evicted) eviction = StatusFile::Eviction{*evicted, remaining};
    try {
        StatusFile(Clock::now(), report, eviction, markerIgnoredAt()).saveKeepingPush(setup_.status());
    } catch (const std::exception&) {
        // The next write supersedes it.
    }
}

// ---- waits ----

std::int64_t NamespaceHost::reportCount() const {
    std::lock_guard guard(reportsLock_);
    return reportCount_;
}

// Callers must read `seen` before they ask for a pass, or a report that comes quickly would be
// counted as old and waited past. No value means either that the time ran out or that waits were
// ended.
std::optional<NamespaceHost::Seen> NamespaceHost::waitBeyond(std::int64_t seen,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             double timeout) {
    {
        std::unique_lock guard(reportsLock_);
        if (reports_.wait_until(guard, deadline, [&] { return reportCount_ != seen || waitsEnded_; })) {
            // The count is looked at first, so a report that arrived together with the end of
            // waits is still returned.
            if (reportCount_ != seen) return Seen{reportCount_, lastReportError_};
            return std::nullopt;  // stopping: the enumeration answers from the log at once
        }
    }
    log_.notice("no pass report for %{public}s within %fs: answering from the current log", namespace_(), timeout);
    return std::nullopt;
}

namespace {

// Uses the steady clock, so a change of the system time neither shortens nor lengthens a wait.
// Fractions count: 2.5 gives two and a half seconds.
std::chrono::steady_clock::time_point deadlineAfter(double timeout) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
}

}  // namespace

bool NamespaceHost::waitsEnded() const {
    std::lock_guard guard(reportsLock_);
    return waitsEnded_;
}

// The flag is set under the lock the waits use, so none can miss it between testing and sleeping.
// Nothing here clears it: later waits return at once.
void NamespaceHost::endWaits() {
    {
        std::lock_guard guard(reportsLock_);
        waitsEnded_ = true;
    }
    reports_.notify_all();
}

// The order matters: waiting calls are released first, and retired_ is set before the engine is
// stopped, so that a running() that comes after the stop throws instead of opening a new engine.
void NamespaceHost::retire(bool parking) {
    endWaits();
    {
        std::lock_guard guard(lock_);
        retired_ = true;
    }
    stop(parking);
}

NamespaceHost::CatchUp NamespaceHost::requestPass(double timeout) {
    if (waitsEnded()) return CatchUp::notAhead();
    EnginePtr engine;
    try {
        engine = running();
    } catch (const std::exception&) {
        return CatchUp::notAhead();
    }
    const auto seen = reportCount();
    engine->requestPass();
    try {
        // Looks at the loop again after the request: if it has stopped, it is restarted here,
        // since without a running loop no report would come and the wait would last its full time.
        running();
    } catch (const std::exception&) {
        return CatchUp::notAhead();
    }
    auto report = waitBeyond(seen, deadlineAfter(timeout), timeout);
    if (!report) return CatchUp::timedOut();
    return report->error ? CatchUp::failed(*report->error) : CatchUp::caughtUp();
}

// Suppose the cursor is 40, the hint 42 and the count 7. Report 8 with the cursor at 42 answers
// caught up; with the cursor at 41 one more pass is asked for, and report 9 without error answers
// caught up whatever its cursor is.
NamespaceHost::CatchUp NamespaceHost::catchUp(std::uint64_t seq, double timeout) {
    // A hint carries the server's feed sequence number, so it is compared with the engine's feed cursor (the
    // change log's own numbers are unrelated to the feed's).
    if (waitsEnded()) return CatchUp::notAhead();
    EnginePtr engine;
    try {
        engine = running();
        if (engine->status().cursor >= seq) return CatchUp::notAhead();
    } catch (const std::exception&) {
        return CatchUp::notAhead();
    }
    const auto seen = reportCount();
    engine->notifyChanges(seq);
    engine->requestPass();
    try {
        running();  // a stopped loop is restarted here
    } catch (const std::exception&) {
        return CatchUp::notAhead();
    }
    // One deadline serves both waits, so the two together take no longer than `timeout`.
    const auto deadline = deadlineAfter(timeout);
    auto first = waitBeyond(seen, deadline, timeout);
    if (!first) return CatchUp::timedOut();
    if (first->error) return CatchUp::failed(*first->error);
    try {
        if (engine->status().cursor >= seq) return CatchUp::caughtUp();
    } catch (const std::exception&) {
    }
    // The first report may be of a pass that began before the hint: wait for one more, asked for here (a
    // request made during that pass is still pending and merges with this one), so that a hint the server
    // never reaches (2^64-1, a stale file) costs one more pass and not the whole wait.
    try {
        engine->requestPass();
    } catch (const std::exception&) {
        return CatchUp::notAhead();
    }
    // Waits beyond the first report's count, not beyond `seen`, which that report has already
    // passed.
    auto second = waitBeyond(first->count, deadline, timeout);
    if (!second) return CatchUp::timedOut();
    return second->error ? CatchUp::failed(*second->error) : CatchUp::caughtUp();
}

// Stops the engine before it is parked, and closes the gate under the same lock, so that a
// running() on another thread cannot open an engine whose gate is then closed. Unless the host is
// retired, the next running() opens a new engine.
void NamespaceHost::stop(bool parking) {
    std::lock_guard guard(lock_);
    if (engine_) {
        engine_->stop();
        if (parking) hooks_.park(engine_);
    }
    engine_.reset();
    listing_.closed();
}

void NamespaceHost::noteCreate(const std::string& path) {
    const auto now = Clock::now();
    const auto sighting = markers_.sawCreate(path, *exclusions_, now);
    // Any other sighting records the time; only `log` also writes the message.
    if (sighting == MarkerWatch::Sighting::none) return;
    if (sighting == MarkerWatch::Sighting::log) {
        log_.error("createItem inside the stamped folder of %{public}s in %{public}s: the do-not-sync marker is not honoured",
                   path, namespace_());
    }
    {
        std::lock_guard guard(lock_);
        markerIgnoredAt_ = nanos(now);
    }
    const auto& file = setup_.status();
    // Loading, changing and saving happen under the file's lock, so that another writer using that
    // lock does not lose its change or undo this one. Without a readable status a fresh one is
    // made. If saving fails, the time is still held in memory and goes out with the next status
    // write.
    StatusFile::locked(file, [&] {
        auto status = StatusFile::load(file).value_or(StatusFile(now, EngineReport{}));
        status.markerIgnoredAt = markerIgnoredAt();
        try {
            status.save(file);
        } catch (const std::exception&) {
        }
    });
}

// ---- identifiers and listings ----

std::string NamespaceHost::path(const ItemIdentifier& identifier) {
    const auto ref = ItemMapper::ref(identifier);
    switch (ref.kind) {
        case ItemMapper::Ref::Case::file: {
            // A pending entry holding the identifier: moved here, and the engine has not seen the move yet.
            if (auto path = ids_.provisionalPath(identifier)) return *path;
            auto item = running()->item(ref.value);
            if (!item) throw noSuchItem(identifier);
            return item->path;
        }
        case ItemMapper::Ref::Case::path: {
            if (auto path = ids_.provisionalPath(identifier)) return *path;
            // An item first named by its path can keep that identifier after it has a file id:
            // "path:a.txt" may now stand for a file the engine records at "b.txt". Only when no
            // record is found does the path inside the identifier count.
            if (auto fileId = ids_.fileId(identifier)) {
                if (auto item = running()->item(*fileId)) return item->path;
            }
            return Mirror::checked(*IdentityMap::madeAt(identifier));
        }
        case ItemMapper::Ref::Case::root:
            return "";
        case ItemMapper::Ref::Case::workingSet:
        case ItemMapper::Ref::Case::trash:
            break;
    }
    throw noSuchItem(identifier);
}

// Finds a file moved here whose move the engine has not recorded and whose content is not in the
// mirror. With a pending entry at "b/x" and an unmaterialised record at "a/x", asking for "b/x"
// returns the record, which still carries the old path.
std::optional<EngineItem> NamespaceHost::unseenMove(const ItemIdentifier& identifier, const std::string& path) {
    if (ids_.provisionalPath(identifier) != path) return std::nullopt;
    const auto ref = ItemMapper::ref(identifier);
    std::optional<std::string> fileId;
    if (ref.kind == ItemMapper::Ref::Case::file) fileId = ref.value;
    if (ref.kind == ItemMapper::Ref::Case::path) fileId = ids_.fileId(identifier);
    if (!fileId) return std::nullopt;
    auto record = running()->item(*fileId);
    if (!record || record->path == path || record->isDir || record->materialized) return std::nullopt;
    return record;
}

std::vector<EngineItem> NamespaceHost::entries(const std::string& folder, bool includingExcluded) {
    std::optional<Backstop> rules;
    if (!includingExcluded) {
        // One set of rules serves the folder check and the filter, so a listing is judged by the
        // same rules throughout. The root is not checked, only what lies in it.
        rules = backstop();
        if (!folder.empty() && shouldSkip(folder, true, *rules)) throw noSuchItem(folder);
    }
    auto engine = running();
    auto merged = ItemMapper::merge(engine->list(folder), mirror_.entries(folder));
    if (rules) std::erase_if(merged, [&](const EngineItem& item) { return shouldSkip(item.path, item.isDir, *rules); });
    return merged;
}

std::vector<EngineItem> NamespaceHost::allEntries() {
    auto engine = running();
    const auto rules = backstop();
    auto skip = [&](const std::string& path, bool isDir) { return shouldSkip(path, isDir, rules); };
    // The mirror gets the filter for its own walk; the engine's items have not passed it yet, so
    // the merged list is filtered once more.
    auto merged = ItemMapper::merge(engine->listAll(), mirror_.allEntries(skip));
    std::erase_if(merged, [&](const EngineItem& item) { return skip(item.path, item.isDir); });
    return merged;
}

// One item, as its folder's listing (`entries`) gives it, without listing the folder.
EngineItem NamespaceHost::entry(const std::string& path, bool includingExcluded) {
    if (path.empty()) return FileProviderItem::root().entry();
    const std::string folder = ItemMapper::parent(path);
    std::optional<Backstop> rules;
    if (!includingExcluded) {
        rules = backstop();
        if (!folder.empty() && shouldSkip(folder, true, *rules)) throw noSuchItem(folder);
    }
    std::vector<EngineItem> recorded;
    if (auto item = running()->itemAt(path)) recorded.push_back(std::move(*item));
    std::vector<LocalEntry> local;
    if (Mirror::isListedName(ItemMapper::name(path))) {
        if (auto found = mirror_.entry(path)) local.push_back(std::move(*found));
    }
    // Going through merge() applies the listing's rules for junk names and for the engine's item
    // taking precedence over a mirror entry at the same path.
    auto merged = ItemMapper::merge(recorded, local);
    // The item itself is checked only now, because the rules need to know whether it is a folder,
    // and that comes from the merged entry.
    if (merged.empty() || (rules && shouldSkip(path, merged.front().isDir, *rules))) throw noSuchItem(path);
    return merged.front();
}

NamespaceHost::ItemIdentifier NamespaceHost::identifier(const EngineItem& item) { return ids_.identifier(item); }

// Throws like entry() when the path has no item or the item is excluded.
NamespaceHost::ItemIdentifier NamespaceHost::identifier(const std::string& path, bool includingExcluded) {
    if (path.empty()) return platform::fileprovider::rootContainer;
    return ids_.identifier(entry(path, includingExcluded));
}

NamespaceHost::ItemIdentifier NamespaceHost::deletedIdentifier(const std::string& fileId,
                                                               const std::optional<std::string>& path) {
    return ids_.identifier(fileId, path);
}

// In the personal namespace shadowed paths are excluded even without an exclusion record.
bool NamespaceHost::isExcluded(const std::string& path) {
    if (namespace_() == DomainMap::personal && DomainMap::isShadowed(path)) return true;
    return exclusions_->covers(path);
}

// Fetches the rules anew on each call; code that checks many paths should take backstop() once and
// use shouldSkip(), as the listings do.
bool NamespaceHost::isExcluded(const std::string& path, bool isDir) { return shouldSkip(path, isDir, backstop()); }

bool NamespaceHost::shouldSkip(const std::string& path, bool isDir, const Backstop& backstop) {
    return isExcluded(path) || backstop.match(path, isDir).has_value();
}

Backstop NamespaceHost::backstop() {
    auto rules = backstops_.get();
    try {
        rules.forgetStaleRecords();
    } catch (const std::exception&) {
        // A removal that fails is tried again by the next listing.
    }
    return rules;
}

}  // namespace vellumar::kit
