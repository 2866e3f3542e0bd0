#pragma once
// The per-namespace status record that the extension and the application share (fileprovider/status/
// <namespace>.json): the last pass report, eviction and cold-sweep counts, the push link's state, and the
// outcome of explicit evictions. Every change to an existing file is a read-modify-write under the status
// folder's lock file ".lock"; writes replace the file atomically.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Files/SharedFile.hpp"
#include "VellumarKit/Engine/EngineModels.hpp"

namespace vellumar::kit {

struct StatusFile {
    using Date = std::chrono::system_clock::time_point;
    using Path = std::filesystem::path;

    struct Eviction {
        std::int64_t evicted = 0;
        std::int64_t remaining = 0;
        bool operator==(const Eviction&) const = default;
    };
    struct Push {
        std::optional<bool> pushConnected;
        std::optional<std::uint64_t> lastHintSeq;
        std::optional<Date> lastSignalAt;
        bool operator==(const Push&) const = default;
    };
    struct Cold {
        std::int64_t evicted = 0;
        std::int64_t skipped = 0;
        bool operator==(const Cold&) const = default;
    };
    struct ManualEvictionError {
        std::string path;
        std::string code;
        Date at;
        bool operator==(const ManualEvictionError&) const = default;
    };

    static constexpr std::size_t maxEvictionErrors = 100;

    Date at;
    EngineReport report;
    std::optional<Eviction> eviction;
    std::optional<Date> markerIgnoredAt;
    Push push;
    std::optional<Cold> cold;
    std::vector<std::string> pinned;                  // ascending, no duplicates
    std::vector<ManualEvictionError> evictionErrors;  // oldest first, at most 100

    StatusFile() = default;
    // A pass record.
    StatusFile(Date at, EngineReport report, std::optional<Eviction> eviction = std::nullopt,
               std::optional<Date> markerIgnoredAt = std::nullopt);

    bool markerIgnored() const { return markerIgnoredAt.has_value(); }

    // The file's bytes (compact JSON, dates as ISO 8601 in UTC with whole seconds), and back; decode gives
    // none for anything that is not a whole, valid record.
    std::string encode() const;
    static std::optional<StatusFile> decode(std::string_view bytes);

    // Writes this record atomically; throws platform::files::FileError.
    void save(const Path& to) const;
    // This record with the push state, cold counts (unless this record has its own), pins and eviction errors
    // of the file at `from`; unchanged when that file is missing or undecodable. Takes no lock.
    StatusFile keepingPush(const Path& from) const;
    // Under the lock: merges with the file on disk and saves; throws only a failure of the save.
    void saveKeepingPush(const Path& to) const;

    // The decoded file, or none when it is missing, unreadable or undecodable. Takes no lock.
    static std::optional<StatusFile> load(const Path& from);
    // Runs the body holding the status folder's lock (without it when the lock file cannot be opened).
    template <class Body>
    static decltype(auto) locked(const Path& file, Body&& body) {
        Lock lock(file);
        return std::forward<Body>(body)();
    }

    // Read-modify-writes of an existing file; nothing is written for a missing or undecodable one, and no
    // failure reaches the caller.
    static void recordPush(const Path& file, const std::function<void(Push&)>& update);
    static void recordCold(const Path& file, std::int64_t evicted, std::int64_t skipped);
    // Records one explicit eviction of `path`: no error clears its pin and error; "nonEvictable" pins it;
    // every error replaces the path's earlier one at the end of evictionErrors. A missing or undecodable file
    // is replaced by a fresh record. `now` is injectable for tests.
    static void recordManualEviction(const Path& file, const std::string& path, const std::optional<std::string>& error,
                                     Date now = std::chrono::system_clock::now());

    bool operator==(const StatusFile&) const = default;

private:
    // The status folder's lock: the folder is made with default permissions and ".lock" created with mode 0600.
    class Lock {
    public:
        explicit Lock(const Path& file);

    private:
        std::optional<platform::files::FileLock> lock_;
    };
    StatusFile mergedWith(const StatusFile& disk) const;
};

}  // namespace vellumar::kit
