/*
 * Times a content fetch and formats the result as one log line. The stopwatch takes its start time
 * when constructed, lookedUp and readContents add the later marks, and profile turns the marks
 * into durations. Either mark may be missing.
 */
#include "VellumarKit/Host/FetchProfile.hpp"

#include <charconv>

namespace vellumar::kit {

namespace {

double seconds(FetchStopwatch::Date from, FetchStopwatch::Date to) {
    return std::chrono::duration<double>(to - from).count();
}

// Three decimals with a "." whatever the process's locale.
std::string threeDecimals(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

}  // namespace

// The member now is declared before started, so the clock is already in place when it gives the
// start time.
FetchStopwatch::FetchStopwatch(Clock clock) : now(std::move(clock)), started(now()) {}

FetchProfile FetchStopwatch::profile(const std::string& path, std::uint64_t bytes, FetchProfile::Source source) const {
    // Taken first, so that filling in the record does not count towards the total.
    Date end = now();
    FetchProfile profile;
    profile.path = path;
    profile.bytes = bytes;
    profile.source = source;
    profile.lookup = looked ? seconds(started, *looked) : 0;
    // With marks at 0.25 s and 1.25 s and the end at 1.5 s, lookup is 0.25, read 1.0 and total
    // 1.5; the parts need not add up to the total. Without a look-up mark, read would be 1.25.
    profile.read = read ? seconds(looked.value_or(started), *read) : 0;
    profile.total = seconds(started, end);
    return profile;
}

const char* FetchProfile::rawValue(Source source) { return source == Source::mirror ? "mirror" : "server"; }

std::string FetchProfile::message() const {
    return "fetchContents " + path + " " + std::to_string(bytes) + " bytes from " + rawValue(source) + " in " +
           threeDecimals(total) + " s (lookup " + threeDecimals(lookup) + " s, read " + threeDecimals(read) + " s)";
}

std::pair<std::optional<EngineItem>, FetchProfile::Source> FetchProfile::readContents(const Mirror& mirror,
                                                                              const std::string& path,
                                                                              const std::filesystem::path& to,
                                                                              FetchStopwatch& watch,
                                                                              const OnDemand::Fetch& fetch) {
    auto fetched = OnDemand::readContents(mirror, path, to, fetch);
    watch.readDone();
    // A moved-from optional stays engaged, so testing fetched after std::move still tells a server
    // fetch from a mirror read.
    return {std::move(fetched), fetched ? Source::server : Source::mirror};
}

}  // namespace vellumar::kit
