/*
 * Keeps the table of lazy-download overrides in memory and mirrors it to a JSON file. A change
 * takes the lock, raises the generation, stamps the entry with it and saves before the lock is
 * released. changes() compares those stamps with the generation a reader last saw, so stamps must
 * grow and never repeat. Cleared overrides stay as entries for a while, because a removed entry
 * could not be reported as changed.
 */
#include "VellumarKit/Mirror/ContentPolicyOverrides.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Files/Json.hpp"

namespace vellumar::kit {

namespace files = platform::files;
using json = nlohmann::json;

namespace {

struct Table {
    std::uint64_t generation = 0;
    std::vector<ContentPolicyOverrides::Entry> entries;
};

// All or nothing: one malformed entry rejects the whole table, so a partly read list is never
// used. Parsing without exceptions turns bad JSON into a value that is not an object, which the
// first check catches. Negative or fractional generations are refused as well.
std::optional<Table> decode(const std::string& bytes) {
    const json doc = json::parse(bytes, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    auto gen = doc.find("generation");
    auto list = doc.find("entries");
    if (gen == doc.end() || !gen->is_number_unsigned() || list == doc.end() || !list->is_array()) return std::nullopt;
    Table table{gen->get<std::uint64_t>(), {}};
    for (const auto& item : *list) {
        if (!item.is_object()) return std::nullopt;
        auto ns = item.find("ns");
        auto path = item.find("path");
        auto stamp = item.find("generation");
        auto lazy = item.find("lazy");
        if (ns == item.end() || !ns->is_string() || path == item.end() || !path->is_string() ||
            stamp == item.end() || !stamp->is_number_unsigned() || lazy == item.end() || !lazy->is_boolean())
            return std::nullopt;
        table.entries.push_back({ns->get<std::string>(), path->get<std::string>(), stamp->get<std::uint64_t>(),
                                 lazy->get<bool>()});
    }
    return table;
}

}  // namespace

ContentPolicyOverrides::ContentPolicyOverrides(std::filesystem::path file) : file_(std::move(file)) {
    try {
        if (auto bytes = files::readFile(file_)) {
            if (auto table = decode(*bytes)) {
                generation_ = table->generation;
                entries_ = std::move(table->entries);
            }
        }
    } catch (const files::FileError&) {
        // Unreadable: an empty table; the file stays until the next change replaces it.
    }
}

std::uint64_t ContentPolicyOverrides::generation() const {
    std::lock_guard guard(lock_);
    return generation_;
}

bool ContentPolicyOverrides::isLazy(const std::string& ns, const std::string& path) const {
    std::lock_guard guard(lock_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.ns == ns && e.path == path && e.lazy; });
}

bool ContentPolicyOverrides::makeLazy(const std::string& ns, const std::string& path) { return set(ns, path, true); }
bool ContentPolicyOverrides::clear(const std::string& ns, const std::string& path) { return set(ns, path, false); }

bool ContentPolicyOverrides::set(const std::string& ns, const std::string& path, bool lazy) {
    std::lock_guard guard(lock_);
    auto same = [&](const Entry& e) { return e.ns == ns && e.path == path; };
    auto found = std::find_if(entries_.begin(), entries_.end(), same);
    // A missing entry counts as not lazy, so clearing an unknown path changes nothing and stores
    // nothing, while making it lazy adds an entry.
    if (found == entries_.end() ? !lazy : found->lazy == lazy) return false;
    ++generation_;
    // The old entry goes and the new one is appended, so cleared entries stay in the order of
    // their stamps; refreshLazy() restamps in place but touches only lazy ones.
    std::erase_if(entries_, same);
    entries_.push_back({ns, path, generation_, lazy});
    // Keep the newest cleared entries; lazy ones are never dropped.
    std::vector<std::uint64_t> cleared;
    for (const auto& e : entries_) {
        if (!e.lazy) cleared.push_back(e.generation);
    }
    if (cleared.size() > maxCleared) {
        // The set holds the stamps at the front of that order, beyond the newest 200. With 201
        // cleared entries it holds one stamp, the oldest. Stamps are unique, so each one picks out
        // a single entry.
        const std::set<std::uint64_t> oldest(cleared.begin(), cleared.end() - maxCleared);
        std::erase_if(entries_, [&](const Entry& e) { return !e.lazy && oldest.contains(e.generation); });
    }
    saveLocked();
    return true;
}

bool ContentPolicyOverrides::refreshLazy(const std::string& ns, const std::string& path) {
    std::lock_guard guard(lock_);
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& e) { return e.ns == ns && e.path == path && e.lazy; });
    if (found == entries_.end()) return false;
    // The entry takes the raised generation itself, so a reader that had seen the previous one
    // gets it from changes().
    found->generation = ++generation_;
    saveLocked();
    return true;
}

ContentPolicyOverrides::Changes ContentPolicyOverrides::changes(std::uint64_t since) const {
    std::lock_guard guard(lock_);
    if (since > generation_) since = 0;
    Changes result{{}, generation_};
    for (const auto& e : entries_) {
        // The comparison is strict: a reader at generation 5 of 7 gets stamps 6 and 7, and passing
        // back 7 yields nothing until the next change.
        if (e.generation > since) result.entries.push_back(e);
    }
    return result;
}

// The caller holds lock_. The change is already in memory by now, so the callers answer true even
// when the write fails.
void ContentPolicyOverrides::saveLocked() const {
    json list = json::array();
    for (const auto& e : entries_) {
        list.push_back({{"ns", e.ns}, {"path", e.path}, {"generation", e.generation}, {"lazy", e.lazy}});
    }
    try {
        files::createDirectories(file_.parent_path(), 0700);
        files::writeJsonAtomically(file_, {{"generation", generation_}, {"entries", list}});
    } catch (const std::exception&) {
        // The table in memory keeps the change; the next successful save writes all of it.
    }
}

}  // namespace vellumar::kit
