/*
 * Rates a creation below a stamped folder as worth logging or not, from the record that covers it.
 */
#include "VellumarKit/Mirror/MarkerWatch.hpp"

namespace vellumar::kit {

MarkerWatch::Sighting MarkerWatch::sawCreate(std::string_view path, Exclusion& exclusions, Date now) {
    auto record = exclusions.covering(path);
    if (!record || record->reason != Exclusion::Reason::stamped) return Sighting::none;
    if (Exclusion::key(record->path) == Exclusion::key(path)) return Sighting::none;  // the stamped folder itself
    std::lock_guard guard(lock_);
    if (lastLogged_ && std::chrono::duration<double>(now - *lastLogged_).count() < interval_) return Sighting::quiet;
    // Quiet sightings leave this time alone, so a steady stream still logs again.
    lastLogged_ = now;
    return Sighting::log;
}

}  // namespace vellumar::kit
