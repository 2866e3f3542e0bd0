/*
 * Tracks when files were last used and which ones a failed eviction holds back, and picks from a
 * list of candidates those that may be evicted. An identifier without a touch date is passed over
 * by eligible, so a new file has to go through seed or touch first and then age past the window.
 * save and load use the same JSON object, and load gives either the whole table or an empty one.
 */
#include "VellumarKit/Mirror/Recency.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Files/Iso8601.hpp"
#include "Platform/Files/Json.hpp"

namespace vellumar::kit {

namespace files = platform::files;
using json = nlohmann::json;

// try_emplace leaves a date that is already there, so seeding the same files again doesn't restart
// their wait.
void Recency::seed(const std::vector<std::string>& ids, Date at) {
    for (const auto& id : ids) lastTouched.try_emplace(id, at);
}

void Recency::prune(const std::set<std::string>& keeping) {
    auto gone = [&](const auto& entry) { return !keeping.contains(entry.first); };
    std::erase_if(lastTouched, gone);
    std::erase_if(backoffUntil, gone);
}

// The limits are strict: with a window of 604800 seconds a file touched 604800 seconds ago stays
// and one touched 604801 seconds ago may go, and a size equal to the threshold stays. A back-off
// that ends exactly at now no longer holds.
std::vector<std::string> Recency::eligible(const std::vector<Candidate>& candidates, Date now, double window,
                                           std::uint64_t threshold) const {
    std::vector<std::pair<Date, std::string>> kept;
    for (const auto& c : candidates) {
        if (!c.isFile || c.excluded || c.pending || c.size <= threshold) continue;
        auto touched = lastTouched.find(c.id);
        if (touched == lastTouched.end()) continue;  // never seen: a sweep seeds it first
        if (std::chrono::duration<double>(now - touched->second).count() <= window) continue;
        if (auto until = backoffUntil.find(c.id); until != backoffUntil.end() && now < until->second) continue;
        kept.emplace_back(touched->second, c.id);
    }
    std::stable_sort(kept.begin(), kept.end());
    std::vector<std::string> ids;
    ids.reserve(kept.size());
    for (auto& [date, id] : kept) ids.push_back(std::move(id));
    return ids;
}

namespace {

json dates(const std::map<std::string, Recency::Date>& map) {
    json object = json::object();
    for (const auto& [id, date] : map) object[id] = files::formatIso8601(date);
    return object;
}

// Every value a date string; none otherwise.
std::optional<std::map<std::string, Recency::Date>> readDates(const json& object) {
    if (!object.is_object()) return std::nullopt;
    std::map<std::string, Recency::Date> map;
    for (const auto& [id, value] : object.items()) {
        if (!value.is_string()) return std::nullopt;
        auto date = files::parseIso8601(value.get_ref<const std::string&>());
        if (!date) return std::nullopt;
        map.emplace(id, *date);
    }
    return map;
}

}  // namespace

Recency Recency::load(const std::filesystem::path& from) {
    try {
        auto bytes = files::readFile(from);
        if (!bytes) return {};
        // With exceptions off, bad JSON gives a discarded value, which the is_object test below
        // turns into an empty table.
        auto doc = json::parse(*bytes, nullptr, false);
        if (!doc.is_object() || !doc.contains("lastTouched") || !doc.contains("backoffUntil")) return {};
        auto touched = readDates(doc["lastTouched"]);
        auto backoffs = readDates(doc["backoffUntil"]);
        // One unreadable date drops the whole table; its files then count as never seen and wait a
        // full window after the next seeding.
        if (!touched || !backoffs) return {};
        Recency table;
        table.lastTouched = std::move(*touched);
        table.backoffUntil = std::move(*backoffs);
        if (doc.contains("lastSweep")) {
            const auto& sweep = doc["lastSweep"];
            if (!sweep.is_string()) return {};
            table.lastSweep = files::parseIso8601(sweep.get_ref<const std::string&>());
            if (!table.lastSweep) return {};
        }
        return table;
    } catch (const files::FileError&) {
        return {};
    }
}

void Recency::save(const std::filesystem::path& to) const {
    json doc = {{"lastTouched", dates(lastTouched)}, {"backoffUntil", dates(backoffUntil)}};
    if (lastSweep) doc["lastSweep"] = files::formatIso8601(*lastSweep);
    files::createDirectories(to.parent_path(), 0700);
    files::writeJsonAtomically(to, doc);
}

}  // namespace vellumar::kit
