#pragma once
// The recency table of large materialised files: when each was last used, until when a failed eviction keeps
// it out of the next sweeps, and when the last cold sweep started. Stored as "recency.json" (compact JSON,
// sorted keys, ISO 8601 dates in whole seconds). A plain value: its owner (ColdFiles) does the locking.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellumar::kit {

struct Recency {
    using Date = std::chrono::system_clock::time_point;

    // One materialised item offered to a cold sweep.
    struct Candidate {
        std::string id;          // the item identifier, the key of both maps
        std::string namespace_;  // groups the sweep's results
        std::uint64_t size = 0;  // 0 when unknown
        bool isFile = false;
        bool excluded = false;
        bool pending = false;    // the caller must not evict it now
        bool operator==(const Candidate&) const = default;
    };

    static constexpr double window = 604800.0;                  // untouched for longer than this: eligible
    static constexpr std::uint64_t threshold = 100'000'000;     // only larger files are tracked and evicted
    static constexpr double backoffPeriod = 86400.0;            // out of eviction after a failed attempt

    std::map<std::string, Date> lastTouched;
    std::map<std::string, Date> backoffUntil;
    std::optional<Date> lastSweep;

    void touch(const std::string& id, Date at) { lastTouched[id] = at; }
    // Gives the date to every identifier that has none yet.
    void seed(const std::vector<std::string>& ids, Date at);
    void backoff(const std::string& id, Date until) { backoffUntil[id] = until; }
    // Forgets every identifier not in the set; the last sweep stays.
    void prune(const std::set<std::string>& keeping);
    // The candidates that may be evicted now, longest-untouched first (ties by identifier).
    std::vector<std::string> eligible(const std::vector<Candidate>& candidates, Date now, double window,
                                      std::uint64_t threshold) const;

    // The table in the file; an empty table when it is missing, unreadable or not a valid table.
    static Recency load(const std::filesystem::path& from);
    // Creates the folder and replaces the file atomically; throws platform::files::FileError.
    void save(const std::filesystem::path& to) const;

    bool operator==(const Recency&) const = default;
};

}  // namespace vellumar::kit
