#pragma once
// The timing of one content fetch: a stopwatch marks the look-up and the read, the profile is the record
// made from it, and `FetchProfile::read` performs the read itself (mirror first, the engine as fallback).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "VellumarKit/Engine/EngineModels.hpp"
#include "VellumarKit/Host/OnDemand.hpp"

namespace vellumar::kit {

struct FetchStopwatch;

struct FetchProfile {
    enum class Source { mirror, server };
    // "mirror", "server".
    static const char* rawValue(Source source);

    // Fetches taking longer than this many seconds are slow.
    static constexpr double target = 2.0;

    std::string path;
    std::uint64_t bytes = 0;
    Source source = Source::mirror;
    double lookup = 0;  // seconds from the start to the look-up; 0 when none was marked
    double read = 0;    // seconds from the look-up (or the start) to the content in place; 0 when not marked
    double total = 0;   // seconds from the start to the making of the profile

    bool slow() const { return total > target; }
    // "fetchContents docs/a.pdf 2048 bytes from server in 1.500 s (lookup 0.250 s, read 1.000 s)"
    std::string message() const;

    // Reads the content as OnDemand::readContents does (named after it: `read` is the field) and marks the read done on the stopwatch; the fetched
    // item (none from the mirror) and where the content came from. On failure the error passes and the
    // stopwatch is left as it was.
    static std::pair<std::optional<EngineItem>, Source> readContents(const Mirror& mirror, const std::string& path,
                                                                     const std::filesystem::path& to,
                                                                     FetchStopwatch& watch,
                                                                     const OnDemand::Fetch& fetch);

    bool operator==(const FetchProfile&) const = default;
};

struct FetchStopwatch {
    using Date = std::chrono::system_clock::time_point;
    using Clock = std::function<Date()>;

    explicit FetchStopwatch(Clock now = [] { return std::chrono::system_clock::now(); });

    void lookedUp() { looked = now(); }
    void readDone() { read = now(); }
    FetchProfile profile(const std::string& path, std::uint64_t bytes, FetchProfile::Source source) const;

    Clock now;
    Date started;
    std::optional<Date> looked;
    std::optional<Date> read;
};

}  // namespace vellumar::kit
