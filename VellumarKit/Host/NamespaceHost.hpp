#pragma once
// The File Provider extension's host of one namespace: it owns the namespace's engine while the extension
// keeps it open, its mirror, identity map and exclusion records, and turns the engine's pass reports into
// status-file updates, enumerator signals and mirror eviction. It never opens an engine by itself: the
// extension's hooks decide how engines are opened, pooled and parked.
//
// Hosts live in shared_ptrs (create()); the report handler holds the host and its engine weakly. Releasing
// a host does not stop its engine.
//
// Locks: `lock_` serialises running(), stop() and openEngine(), and is held while the engine is opened,
// started, stopped (which joins the sync thread) and handed a token. So the report handler, which runs on
// the sync thread, never takes it: it takes the gate's lock, then `reports_`, then the signal's lock, one
// after the other. For the same reason the hooks called from the handler (passFinished, signal) must return
// promptly, take no lock that is held around a call into this host, never wait for a pass report and never
// call running() or stop(): they only enqueue work elsewhere.

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/FileProvider/Item.hpp"
#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Engine/DomainEngine.hpp"
#include "VellumarKit/Engine/EngineProtocols.hpp"
#include "VellumarKit/Account/HandedToken.hpp"
#include "VellumarKit/Host/ChangeLog.hpp"
#include "VellumarKit/Host/IdentityMap.hpp"
#include "VellumarKit/Host/ListingGate.hpp"
#include "VellumarKit/Mirror/Backstop.hpp"
#include "VellumarKit/Mirror/Exclusion.hpp"
#include "VellumarKit/Mirror/MarkerWatch.hpp"
#include "VellumarKit/Mirror/Mirror.hpp"

namespace vellumar::kit {

class NamespaceHost : public std::enable_shared_from_this<NamespaceHost> {
public:
    using ItemIdentifier = platform::fileprovider::ItemIdentifier;
    using EnginePtr = std::shared_ptr<NamespaceEngine>;

    // Callable from any thread.
    struct Hooks {
        // An engine for these folders whose sync thread does not run yet, opened with the token when there
        // is one. Its error reaches the host's caller. Called with the host's lock held.
        std::function<EnginePtr(const DomainEngine&, const std::optional<HandedToken>&)> open;
        // After every pass report, on the sync thread, with the report's error (see the lock rules above).
        std::function<void(const std::string& ns, const std::optional<std::string>& error)> passFinished;
        // Asks the File Provider system to enumerate changes again; on the sync thread.
        std::function<void()> signal;
        // Takes over an engine whose sync thread has been stopped.
        std::function<void(EnginePtr)> park;
        // The access token the application currently hands over, or none.
        std::function<std::optional<HandedToken>()> token;
    };

    // The outcome of a wait for a pass report.
    struct CatchUp {
        enum class Case { failed, notAhead, caughtUp, timedOut };
        Case kind = Case::notAhead;
        std::string error;  // failed only

        static CatchUp failed(std::string error) { return {Case::failed, std::move(error)}; }
        static CatchUp notAhead() { return {Case::notAhead, {}}; }
        static CatchUp caughtUp() { return {Case::caughtUp, {}}; }
        static CatchUp timedOut() { return {Case::timedOut, {}}; }
        bool operator==(const CatchUp&) const = default;
    };

    // The most files evicted after one pass.
    static constexpr std::size_t evictionBatch = 200;

    // Does no engine work and never fails: the identity map and the marker date are read from their files.
    static std::shared_ptr<NamespaceHost> create(DomainEngine setup, const AppGroupLayout& layout,
                                                 platform::dispatch::QueuePtr writes, Hooks hooks);
    NamespaceHost(const NamespaceHost&) = delete;
    NamespaceHost& operator=(const NamespaceHost&) = delete;

    const std::string& namespace_() const { return setup_.namespace_(); }
    const DomainEngine& setup() const { return setup_; }
    const Mirror& mirror() const { return mirror_; }
    IdentityMap& ids() { return ids_; }
    const std::shared_ptr<Exclusion>& exclusions() const { return exclusions_; }
    ListingState listing() const { return listing_.state(); }
    std::optional<std::chrono::system_clock::time_point> markerIgnoredAt() const;

    // An open engine whose sync thread runs: opened (through the hook) and started when none is open, else
    // restarted when its loop has stopped, after handing it the current token when that changed. Throws the
    // open hook's and the engine's errors.
    EnginePtr running();
    // The open engine, or none; never opens one.
    EnginePtr openEngine() const;
    // Requests a full pass and waits up to `timeout` seconds for its report.
    CatchUp requestPass(double timeout);
    // Catches up to a push hint's server sequence number: nothing to wait for when the engine's feed cursor
    // already reaches it; else a pass, and up to two reports within `timeout` seconds.
    CatchUp catchUp(std::uint64_t seq, double timeout);
    // Stops the engine (joining its sync thread) and hands it to the park hook when parking.
    void stop(bool parking);
    // Ends every wait for a pass report at once, and every later one before it begins (catch-ups and pass
    // requests then answer notAhead): the extension is stopping. The engine keeps running until stop().
    void endWaits();
    // Stops the host for good: its waits end, the engine stops (parked when parking), and from then on it
    // refuses new work (running() throws noSuchItem), so a caller still holding it cannot open an engine
    // nobody would stop.
    void retire(bool parking);
    // An item was created at the path: inside a stamped folder, the marker is not honoured; logged (at most
    // hourly) and recorded in the status file.
    void noteCreate(const std::string& path);

    // The namespace-relative path of an identifier of this namespace: the path of its pending entry when the
    // identity map holds one (a local create or move the engine has not seen), else the engine's path of its
    // file id, else the path it names. Throws ProviderError noSuchItem,
    // MirrorError::badPath for a pending path with a "." or ".." component or a leading "/", and the engine's
    // errors.
    std::string path(const ItemIdentifier& identifier);
    // The engine's record of a file the identity map puts at `path` (moved there locally with its folder) while
    // the engine still records it at its old place, not having seen the move yet; none for every other item.
    // Only a file not on disk (a placeholder) is given: the mirror shows one on disk at `path`.
    std::optional<EngineItem> unseenMove(const ItemIdentifier& identifier, const std::string& path);

    // The engine's records of a folder merged with the mirror-only entries; excluded ones left out unless
    // asked for. An excluded folder itself is noSuchItem then.
    std::vector<EngineItem> entries(const std::string& folder, bool includingExcluded = false);
    // The whole namespace, excluded paths always left out.
    std::vector<EngineItem> allEntries();
    // The entry at the path (the root entry for the empty path, without touching the engine); noSuchItem
    // when its folder's listing has none.
    EngineItem entry(const std::string& path, bool includingExcluded = false);

    ItemIdentifier identifier(const EngineItem& item);
    ItemIdentifier identifier(const std::string& path, bool includingExcluded);
    ItemIdentifier deletedIdentifier(const std::string& fileId, const std::optional<std::string>& path);

    // "organizations" and below in "me", and whatever the exclusion records cover.
    bool isExcluded(const std::string& path);
    // isExcluded, or a reason of the backstop's rules.
    bool isExcluded(const std::string& path, bool isDir);
    bool shouldSkip(const std::string& path, bool isDir, const Backstop& backstop);
    // The namespace's rules as they are now, after retiring the `syncignore` records no rule matches any more.
    Backstop backstop();

private:
    NamespaceHost(DomainEngine setup, const AppGroupLayout& layout, platform::dispatch::QueuePtr writes, Hooks hooks);

    void handOver(const std::optional<HandedToken>& token, NamespaceEngine& engine);  // with lock_ held
    void start(const EnginePtr& engine);                                               // with lock_ held
    void reported(const EngineReport& report, const EnginePtr& engine);
    // Committed files of the mirror that can go (every record and mirror file looked at).
    std::vector<std::string> evictionCandidates(const EnginePtr& engine);
    void queueEviction(const EngineReport& report, const EnginePtr& engine, std::vector<std::string> paths);
    // The files chosen for one report, evicted on `writes`.
    struct EvictionRun {
        EngineReport report;
        std::weak_ptr<NamespaceEngine> engine;
        std::vector<std::string> paths;
        std::size_t tries = 0;  // the first paths, at most evictionBatch
        std::size_t next = 0;
        std::int64_t evicted = 0;
    };
    static void evictNext(std::weak_ptr<NamespaceHost> host, std::shared_ptr<EvictionRun> run);
    void writeStatus(const EngineReport& report, std::optional<std::int64_t> evicted, std::int64_t remaining);
    std::int64_t reportCount() const;
    bool waitsEnded() const;
    // The outcome of the first report after `seen`, or none when the deadline passes first.
    struct Seen {
        std::int64_t count;
        std::optional<std::string> error;
    };
    std::optional<Seen> waitBeyond(std::int64_t seen, std::chrono::steady_clock::time_point deadline, double timeout);

    const DomainEngine setup_;
    const Mirror mirror_;
    IdentityMap ids_;
    const std::shared_ptr<Exclusion> exclusions_;
    BackstopCache backstops_;
    ListingGate listing_;
    const platform::dispatch::QueuePtr writes_;
    const Hooks hooks_;
    MarkerWatch markers_;
    const platform::log::Logger log_;

    // Nanoseconds since the epoch, or `noMarker`; written under lock_, read anywhere (the report handler
    // reads it without lock_).
    static constexpr std::int64_t noMarker = INT64_MIN;
    std::atomic<std::int64_t> markerIgnoredAt_{noMarker};

    mutable std::mutex lock_;  // guards engine_, handed_ and retired_
    EnginePtr engine_;
    bool retired_ = false;
    std::optional<std::string> handed_;

    ChangeLog::Signal signal_;

    struct PendingEviction {
        EngineReport report;
        std::weak_ptr<NamespaceEngine> engine;
        std::vector<std::string> paths;  // chosen on the report's thread
    };
    std::mutex evictionLock_;
    bool evictionQueued_ = false;                    // an eviction waits on `writes` or runs there
    std::optional<PendingEviction> evictionMissed_;  // the newest report that came meanwhile

    mutable std::mutex reportsLock_;
    std::condition_variable reports_;  // broadcast on every pass report
    std::int64_t reportCount_ = 0;
    bool waitsEnded_ = false;
    std::optional<std::string> lastReportError_;
};

}  // namespace vellumar::kit
