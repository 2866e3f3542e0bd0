#pragma once
// Explicit eviction requests: the `vl` tool appends one JSON line per path to the namespace's request file
// (under flock on that file); the extension drains the file under the same lock, validates each line, evicts
// the items one at a time through the caller's operations (unpinning and retrying items that refuse as not
// evictable) and records every outcome in the namespace's status file.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch/Task.hpp"

namespace vellumar::kit {

struct EvictionRequest {
    using Date = std::chrono::system_clock::time_point;

    std::string path;  // relative to the namespace's root
    Date requestedAt;

    // One request line: a JSON object with a valid "path" and an RFC 3339 "requestedAt"; none otherwise.
    static std::optional<EvictionRequest> decode(std::string_view line);
    bool operator==(const EvictionRequest&) const = default;
};

struct EvictionRequests {
    struct Result {
        int attempted = 0;  // asked to evict at least once
        int skipped = 0;    // excluded, or no item
        int failed = 0;     // attempted and not evicted
        bool operator==(const Result&) const = default;
    };

    // The waits before each retry of an item that refuses as not evictable: 20.5 s in all.
    static inline const std::vector<double> retryDelays = {0.5, 1.0, 1.0, 2.0, 2.0, 3.0, 3.0, 4.0, 4.0};

    // The File Provider item identifier of a path, or none.
    using Identifier = std::function<std::optional<std::string>(const std::string& path)>;
    using IsExcluded = std::function<bool(const std::string& path)>;
    // Asks the system to evict the item; throws platform::fileprovider::ProviderError on failure.
    using Evict = std::function<platform::dispatch::Task<void>(const std::string& identifier)>;
    // After a not-evictable failure: true starts the retries.
    using Unpin = std::function<platform::dispatch::Task<bool>(const std::string& path)>;
    using Repin = std::function<platform::dispatch::Task<void>(const std::string& path)>;
    using Reimport = std::function<platform::dispatch::Task<void>(const std::string& identifier)>;

    // Drains the request file and handles its requests in order, strictly one after another; outcomes go to
    // the status file (StatusFile::recordManualEviction, dated by the task's queue clock). Anything but a
    // regular file at the request path (a link, a FIFO, a folder) is neither read nor emptied.
    static platform::dispatch::Task<Result> consume(std::filesystem::path requestFile,
                                                    std::filesystem::path statusFile, Identifier identifier,
                                                    IsExcluded isExcluded, Evict evict, Unpin unpin, Repin repin,
                                                    Reimport reimport, std::vector<double> retryDelays);
};

}  // namespace vellumar::kit
