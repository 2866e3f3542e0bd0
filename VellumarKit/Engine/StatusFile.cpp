/*
 * Turns a status record into JSON and back, and changes the copy on disk without losing what
 * another writer put there. Decoding is all or nothing: the helpers throw Invalid on a missing or
 * mistyped value, and decode turns that into an empty result. The recording functions share one
 * path: take the folder lock, load, change one part, save. A full pass record goes through
 * saveKeepingPush instead, which carries over from disk the parts that the recording functions
 * own. The load has to happen inside the lock, or a change saved in between would be overwritten.
 */
#include "VellumarKit/Engine/StatusFile.hpp"

#include <algorithm>

#include "Platform/Files/Iso8601.hpp"
#include "paths/nfc.hpp"

namespace vellumar::kit {

using nlohmann::json;
using nlohmann::ordered_json;
namespace files = platform::files;

namespace {

// The status folder with its missing parents, with the default permissions; existing folders stay as they are.
void makeFolder(const std::filesystem::path& folder) { files::createDirectories(folder); }

// Gives none both for a value that is not a string and for text that does not parse; the two
// callers decide what that means.
std::optional<StatusFile::Date> date(const json& j) {
    if (!j.is_string()) return std::nullopt;
    return files::parseIso8601(j.get_ref<const std::string&>());
}

// A value of the record's own keys; failures to decode give none for the whole record.
struct Invalid {};

StatusFile::Date requiredDate(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw Invalid{};
    auto value = date(*it);
    if (!value) throw Invalid{};
    return *value;
}

// Missing and null both mean unset. A value that is there but is no date throws, so a damaged
// field is not mistaken for an absent one.
std::optional<StatusFile::Date> optionalDate(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    auto value = date(*it);
    if (!value) throw Invalid{};
    return value;
}

std::int64_t requiredInteger(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) throw Invalid{};
    // The JSON library counts unsigned values as integers too, so 9223372036854775808 passes the
    // type test above; it is one more than INT64_MAX and would not survive the conversion below.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) throw Invalid{};
    return it->get<std::int64_t>();
}

std::string requiredString(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) throw Invalid{};
    return it->get<std::string>();
}

// Check is a json member predicate such as &json::is_boolean. It runs before get because get alone
// converts between number types: 2.5 read as an integer would become 2 instead of being refused.
template <class T, class Check>
std::optional<T> optionalValue(const json& object, const char* key, Check check) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!((*it).*check)()) throw Invalid{};
    return it->get<T>();
}

// Paths are compared in this form, so a name with a composed accent equals the same name with a
// decomposed one.
std::string nfc(const std::string& path) { return paths::to_nfc(path); }

}  // namespace

StatusFile::StatusFile(Date at, EngineReport report, std::optional<Eviction> eviction,
                       std::optional<Date> markerIgnoredAt)
    : at(at), report(std::move(report)), eviction(eviction), markerIgnoredAt(markerIgnoredAt) {}

std::string StatusFile::encode() const {
    // ordered_json keeps the keys in the order they are added here. Unset optionals and empty
    // lists are left out, and decode reads their absence as unset or empty.
    ordered_json j;
    j["at"] = files::formatIso8601(at);
    j["report"] = json(report);
    if (eviction) j["eviction"] = ordered_json{{"evicted", eviction->evicted}, {"remaining", eviction->remaining}};
    if (markerIgnoredAt) {
        j["markerIgnoredAt"] = files::formatIso8601(*markerIgnoredAt);
        // Derived from the date above; decode does not read it back.
        j["markerIgnored"] = true;
    }
    if (push.pushConnected) j["pushConnected"] = *push.pushConnected;
    if (push.lastHintSeq) j["lastHintSeq"] = *push.lastHintSeq;
    if (push.lastSignalAt) j["lastSignalAt"] = files::formatIso8601(*push.lastSignalAt);
    if (cold) {
        j["coldEvicted"] = cold->evicted;
        j["coldSkipped"] = cold->skipped;
    }
    if (!pinned.empty()) j["pinned"] = pinned;
    if (!evictionErrors.empty()) {
        auto& list = j["evictionErrors"] = ordered_json::array();
        for (const auto& e : evictionErrors) {
            list.push_back(ordered_json{{"path", e.path}, {"code", e.code}, {"at", files::formatIso8601(e.at)}});
        }
    }
    // With the replace handler, bytes that are not valid UTF-8, as a path may contain, become
    // U+FFFD; the default handler would throw and the record could not be saved.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<StatusFile> StatusFile::decode(std::string_view bytes) {
    try {
        json j = json::parse(bytes.begin(), bytes.end());
        if (!j.is_object()) return std::nullopt;
        StatusFile f;
        f.at = requiredDate(j, "at");
        auto report = j.find("report");
        if (report == j.end()) return std::nullopt;
        f.report = EngineJSON::detail::Decode<EngineReport>::from(*report);
        if (auto it = j.find("eviction"); it != j.end() && !it->is_null()) {
            if (!it->is_object()) return std::nullopt;
            f.eviction = Eviction{requiredInteger(*it, "evicted"), requiredInteger(*it, "remaining")};
        }
        f.markerIgnoredAt = optionalDate(j, "markerIgnoredAt");
        f.push.pushConnected = optionalValue<bool>(j, "pushConnected", &json::is_boolean);
        // The parser stores literals without a minus sign as unsigned, so 7 is accepted while -1
        // or 7.0 makes the whole record invalid.
        f.push.lastHintSeq = optionalValue<std::uint64_t>(j, "lastHintSeq", &json::is_number_unsigned);
        f.push.lastSignalAt = optionalDate(j, "lastSignalAt");
        // coldEvicted decides whether there are cold counts at all: {"coldEvicted": 4} gives
        // Cold{4, 0}, while coldSkipped alone is ignored.
        if (auto evicted = optionalValue<std::int64_t>(j, "coldEvicted", &json::is_number_integer)) {
            auto skipped = optionalValue<std::int64_t>(j, "coldSkipped", &json::is_number_integer);
            f.cold = Cold{*evicted, skipped.value_or(0)};
        }
        if (auto it = j.find("pinned"); it != j.end() && !it->is_null()) {
            if (!it->is_array()) return std::nullopt;
            for (const auto& p : *it) {
                if (!p.is_string()) return std::nullopt;
                f.pinned.push_back(p.get<std::string>());
            }
        }
        if (auto it = j.find("evictionErrors"); it != j.end() && !it->is_null()) {
            if (!it->is_array()) return std::nullopt;
            for (const auto& e : *it) {
                if (!e.is_object()) return std::nullopt;
                f.evictionErrors.push_back(
                    ManualEvictionError{requiredString(e, "path"), requiredString(e, "code"), requiredDate(e, "at")});
            }
        }
        return f;
    } catch (const Invalid&) {
        return std::nullopt;
    } catch (const EngineJSON::DecodingError&) {
        return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

void StatusFile::save(const Path& to) const {
    makeFolder(to.parent_path());
    files::writeAtomically(to, encode());
}

std::optional<StatusFile> StatusFile::load(const Path& from) {
    try {
        auto bytes = files::readFile(from);
        if (!bytes) return std::nullopt;
        return decode(*bytes);
    } catch (const files::FileError&) {
        return std::nullopt;
    }
}

// This record wins for the pass's own fields, the disk for the rest. Cold counts come from disk
// only if this record has none: with none here and {3, 1} on disk the result has {3, 1}.
StatusFile StatusFile::mergedWith(const StatusFile& disk) const {
    StatusFile merged = *this;
    merged.push = disk.push;
    if (!merged.cold) merged.cold = disk.cold;
    merged.pinned = disk.pinned;
    merged.evictionErrors = disk.evictionErrors;
    return merged;
}

StatusFile StatusFile::keepingPush(const Path& from) const {
    auto disk = load(from);
    return disk ? mergedWith(*disk) : *this;
}

// Loads and saves under one lock, so a push, pin or error recorded by another lock holder is
// either merged here or applied afterwards. With no readable file, this record is saved as it
// stands.
void StatusFile::saveKeepingPush(const Path& to) const {
    locked(to, [&] {
        auto disk = load(to);
        (disk ? mergedWith(*disk) : *this).save(to);
    });
}

StatusFile::Lock::Lock(const Path& file) {
    auto folder = file.parent_path();
    try {
        makeFolder(folder);
    } catch (const files::FileError&) {
        // The lock file's open below decides whether the work runs locked.
    }
    // One lock file serves the whole folder, so writers of different namespaces wait for each
    // other too. It stays in place when save replaces a status file.
    auto lockFile = folder / ".lock";
    try {
        lock_.emplace(lockFile);  // created with mode 0600 when missing
    } catch (const files::FileError&) {
        // Runs without the lock rather than not at all.
    }
}

// The update runs under the lock and sees the push state just read from disk. If the save fails
// with a FileError, the change is dropped.
void StatusFile::recordPush(const Path& file, const std::function<void(Push&)>& update) {
    locked(file, [&] {
        auto record = load(file);
        if (!record) return;
        update(record->push);
        try {
            record->save(file);
        } catch (const files::FileError&) {
        }
    });
}

// Replaces both counts rather than adding to them: {5, 2} recorded over {3, 1} leaves {5, 2}.
void StatusFile::recordCold(const Path& file, std::int64_t evicted, std::int64_t skipped) {
    locked(file, [&] {
        auto record = load(file);
        if (!record) return;
        record->cold = Cold{evicted, skipped};
        try {
            record->save(file);
        } catch (const files::FileError&) {
        }
    });
}

void StatusFile::recordManualEviction(const Path& file, const std::string& path,
                                      const std::optional<std::string>& error, Date now) {
    locked(file, [&] {
        auto record = load(file);
        // The time is cut to whole seconds, the precision encode writes, so the record compares
        // equal after a reload.
        if (!record) record = StatusFile(std::chrono::time_point_cast<std::chrono::seconds>(now), EngineReport{});
        const std::string key = nfc(path);
        auto samePath = [&](const std::string& other) { return nfc(other) == key; };
        auto& errors = record->evictionErrors;
        // Removing the old entry before adding a new one keeps one error per path and moves a
        // repeated failure to the end: A, B, then A again gives B, A.
        std::erase_if(errors, [&](const ManualEvictionError& e) { return samePath(e.path); });
        if (!error) {
            std::erase_if(record->pinned, samePath);
        } else {
            auto& pinned = record->pinned;
            // Other error codes leave an existing pin alone. The pin keeps the caller's spelling;
            // only the comparison and the sort use the normalised form.
            if (*error == "nonEvictable" && std::none_of(pinned.begin(), pinned.end(), samePath)) {
                pinned.push_back(path);
                std::sort(pinned.begin(), pinned.end(),
                          [](const std::string& a, const std::string& b) { return nfc(a) < nfc(b); });
            }
            errors.push_back(ManualEvictionError{path, *error, std::chrono::time_point_cast<std::chrono::seconds>(now)});
            // Drops from the front, where the oldest are: with 101 entries, end minus 100 is the
            // second one, so just the first goes.
            if (errors.size() > maxEvictionErrors) errors.erase(errors.begin(), errors.end() - maxEvictionErrors);
        }
        try {
            record->save(file);
        } catch (const files::FileError&) {
        }
    });
}

}  // namespace vellumar::kit
