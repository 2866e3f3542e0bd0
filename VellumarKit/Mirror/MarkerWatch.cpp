#include "VellumarKit/Mirror/MarkerWatch.hpp"

#include <algorithm>
#include <string>

#include "paths/nfc.hpp"
#include "paths/utf8.hpp"

namespace vellumar::kit {
namespace {

// The path as the exclusion table keys it: canonical form, empty pieces dropped.
std::string normalised(std::string_view path) {
    std::string text = paths::is_utf8(path) ? paths::to_nfc(path) : std::string(path);
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = std::min(text.find('/', start), text.size());
        if (slash > start) {
            if (!out.empty()) out += '/';
            out.append(text, start, slash - start);
        }
        start = slash + 1;
    }
    return out;
}

}  // namespace

MarkerWatch::Sighting MarkerWatch::sawCreate(std::string_view path, Exclusion& exclusions, Date now) {
    auto record = exclusions.covering(path);
    if (!record || record->reason != Exclusion::Reason::stamped) return Sighting::none;
    if (normalised(record->path) == normalised(path)) return Sighting::none;  // the stamped folder itself
    std::lock_guard guard(lock_);
    if (lastLogged_ && std::chrono::duration<double>(now - *lastLogged_).count() < interval_) return Sighting::quiet;
    lastLogged_ = now;
    return Sighting::log;
}

}  // namespace vellumar::kit
