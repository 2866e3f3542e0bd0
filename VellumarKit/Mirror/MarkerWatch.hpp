#pragma once
// Creations inside a folder stamped with the do-not-sync marker (recorded with reason `stamped`): the marker
// is not honoured there, and this limits how often that is logged. One watch is shared by all calls for one
// namespace.

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "VellumarKit/Mirror/Exclusion.hpp"

namespace vellumar::kit {

class MarkerWatch {
public:
    using Date = std::chrono::system_clock::time_point;
    enum class Sighting { none, log, quiet };

    explicit MarkerWatch(double interval) : interval_(interval) {}

    // A creation strictly inside a folder recorded as `stamped`: log, or quiet when one was logged less than
    // `interval` seconds before now (a clock set back counts as less). Anything else: none.
    Sighting sawCreate(std::string_view path, Exclusion& exclusions, Date now);

    double interval() const { return interval_; }

private:
    const double interval_;
    std::mutex lock_;
    std::optional<Date> lastLogged_;
};

}  // namespace vellumar::kit
