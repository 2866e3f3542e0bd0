#pragma once
// Cold-file eviction: the sweep that evicts large files nobody used for a week (ColdEviction, a pure
// decision over a recency table and the materialised items, evicting through the caller's operation), and
// the shared owner of the recency table and its file (ColdFiles).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/Task.hpp"
#include "Platform/FileProvider/ItemFields.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "VellumarKit/Mirror/Recency.hpp"

namespace vellumar::kit {

struct ColdEviction {
    using Date = Recency::Date;
    using Error = platform::fileprovider::ProviderError;
    // Evicts one item: no error on success, else the error the eviction failed with.
    using Evict = std::function<platform::dispatch::Task<std::optional<Error>>(const std::string& id)>;
    // True while the file may still be evicted (nothing touched it since the sweep began).
    using StillCold = std::function<bool(const std::string& id)>;

    static constexpr std::size_t batch = 200;   // the most evictions one sweep attempts
    static constexpr double interval = 1800.0;  // a sweep is due when the last one started this long ago

    // What to do after a failed eviction.
    enum class Answer { backOff, skip };

    struct Evicted {
        std::string id;
        std::string namespace_;
        bool operator==(const Evicted&) const = default;
    };

    // Every eligible file counts once: in evicted, in backedOff or in skipped; notEvicted counts, per
    // namespace, the eligible files that stay materialised.
    struct Result {
        std::vector<Evicted> evicted;
        std::vector<std::string> backedOff;
        std::int64_t skipped = 0;
        std::map<std::string, std::int64_t> notEvicted;
        bool operator==(const Result&) const = default;
    };

    // Unsynced edits (-2007 of the File Provider domain), here or anywhere in the underlying chain, only skip
    // the file for this sweep; every other error backs it off.
    static Answer answer(const Error& error);

    // One sweep over the table (changed in place; saving it is the caller's): prunes items no longer
    // materialised, seeds large files seen for the first time, and evicts at most `limit` eligible files,
    // longest-untouched first, one after another. A failure that backs off does so until now + 86400 s.
    static platform::dispatch::Task<Result> sweep(Recency& table, std::vector<Recency::Candidate> materialized,
                                                  Date now, std::size_t limit, double window,
                                                  std::uint64_t threshold, StillCold stillCold, Evict evict);
};

// The live recency table of the domain and its file, shared by the extension's threads. Every change is
// saved while the lock is held; save failures are ignored (the next save writes the whole table).
class ColdFiles {
public:
    using Date = Recency::Date;
    using Clock = std::function<Date()>;

    // Loads the table as Recency::load does; writes nothing.
    ColdFiles(std::filesystem::path file, Clock now);

    Recency recency() const;
    // The item's content was fetched: touches it when its size is unknown or above the threshold.
    void fetched(const std::string& id, std::optional<std::uint64_t> size);
    // As fetched, but only when the changed fields include the last-used date.
    void modified(const std::string& id, platform::fileprovider::ItemFields fields, std::optional<std::uint64_t> size);
    // Notes that the materialised set changed; true for the first note since the last sweep began.
    bool materializedItemsDidChange();
    // True when the materialised set changed, no sweep ran yet, or the last one started 1800 s ago or more.
    bool sweepDue() const;
    // One sweep with the standard batch, window and threshold. Touches made while it runs survive it. A sweep
    // asked for while another runs returns an empty result at once and leaves the change note set.
    platform::dispatch::Task<ColdEviction::Result> sweep(std::vector<Recency::Candidate> materialized,
                                                         ColdEviction::Evict evict);

private:
    void saveLocked() const;

    const std::filesystem::path file_;
    const Clock now_;
    mutable std::mutex lock_;  // guards table_, sweeping_ and every save
    Recency table_;
    mutable std::optional<Recency::Date> savedSweep_;  // the last sweep's date in the file
    // Set without lock_, which a save holds: a new file's hand-over never waits for one.
    std::atomic<bool> materializedChanged_ = false;
    bool sweeping_ = false;
};

}  // namespace vellumar::kit
