/*
 * Turns the engine's JSON text into the model structs and back. Text is parsed whole or, for a
 * list, element by element; the from_json overloads, which nlohmann finds by argument-dependent
 * lookup, then fill a struct key by key. Three helpers settle what a missing or null key means and
 * pass the value on to a strict read. A failure starts without a location and gains a key or index
 * at each level it unwinds through.
 */
#include "VellumarKit/Engine/EngineModels.hpp"

#include <limits>

namespace vellumar::kit {

using nlohmann::json;
using EngineJSON::DecodingError;

namespace EngineJSON::detail {

json parse(std::string_view text) {
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        throw DecodingError(std::string("not valid JSON: ") + e.what());
    }
}

// Uses the parser's callback to hand over each finished element and then discard it, so top ends
// up as an empty array. For [{"a":1},2] the object's end and the value 2 both arrive at depth 1
// and are handed over; the member value 1 arrives at depth 2 and stays in its object.
void parseArray(std::string_view text, const std::function<void(json&& element)>& each) {
    bool array = false;
    std::exception_ptr failure;
    const json::parser_callback_t take = [&](int depth, json::parse_event_t event, json& parsed) {
        // Members of a top-level object are at depth 1 too. Without this flag {"a":1} would have
        // its 1 taken for an element; now it is parsed whole and rejected by type below.
        if (depth == 0 && event == json::parse_event_t::array_start) array = true;
        if (!array || depth != 1) return true;
        // Start events must return true, or the parser would skip the nested object or array
        // instead of building it.
        if (event != json::parse_event_t::object_end && event != json::parse_event_t::array_end &&
            event != json::parse_event_t::value) {
            return true;
        }
        // Only the first failure is kept, and later elements are no longer handed over. It waits
        // until parsing ends, so a syntax error further on in the text wins over it.
        if (!failure) {
            try {
                each(std::move(parsed));
            } catch (...) {
                failure = std::current_exception();
            }
        }
        return false;  // dropped from the array
    };
    json top;
    try {
        top = json::parse(text.begin(), text.end(), take);
    } catch (const json::parse_error& e) {
        throw DecodingError(std::string("not valid JSON: ") + e.what());
    }
    if (failure) std::rethrow_exception(failure);
    if (!top.is_array()) throw DecodingError(std::string("expected an array, found ") + top.type_name());
}

// Call it only from a catch block, since the bare throw needs a current exception; other exception
// types pass through unchanged. The location grows from the inside out: "message", then
// "[0].message", then "errors[0].message". The dot is left out before an index and before an empty
// path.
void rethrowAt(const std::string& where) {
    try {
        throw;
    } catch (const DecodingError& e) {
        const std::string& inner = e.path();
        std::string sep = inner.empty() || inner[0] == '[' ? "" : ".";
        throw DecodingError(e.reason(), where + sep + inner);
    }
}

[[noreturn]] void wrongType(const char* expected, const json& j) {
    throw DecodingError(std::string("expected ") + expected + ", found " + j.type_name());
}

void read(const json& j, std::string& out) {
    if (!j.is_string()) wrongType("a string", j);
    out = j.get_ref<const std::string&>();
}
void read(const json& j, bool& out) {
    if (!j.is_boolean()) wrongType("a boolean", j);
    out = j.get<bool>();
}
// The parser stores a whole number without a minus sign as unsigned, so 5 is taken while -5 and
// 5.0 fail. One too large for 64 bits is stored as floating point and fails too.
void read(const json& j, std::uint64_t& out) {
    if (!j.is_number_unsigned()) wrongType("an unsigned integer", j);
    out = j.get<std::uint64_t>();
}
// Non-negative numbers are stored as unsigned, so they come first and are checked against the
// signed maximum: 9223372036854775807 passes, while 9223372036854775808 fails instead of turning
// negative in the cast.
void read(const json& j, std::int64_t& out) {
    if (j.is_number_unsigned()) {
        auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) wrongType("a 64-bit integer", j);
        out = static_cast<std::int64_t>(v);
        return;
    }
    if (!j.is_number_integer()) wrongType("an integer", j);
    out = j.get<std::int64_t>();
}
void read(const json& j, double& out) {
    if (!j.is_number()) wrongType("a number", j);
    out = j.get<double>();
}
}  // namespace EngineJSON::detail

// The base class is initialised first, so what() is built from both strings before the members
// move them away.
EngineJSON::DecodingError::DecodingError(std::string reason, std::string path)
    : std::runtime_error(path.empty() ? reason : path + ": " + reason),
      reason_(std::move(reason)),
      path_(std::move(path)) {}

namespace {


using EngineJSON::detail::read;
using EngineJSON::detail::wrongType;

// Lets lists be read by the same call as scalars. It must stand above the helpers that use it: for
// a std::vector<std::string>, argument-dependent lookup doesn't search this namespace, so a later
// declaration would not be found.
template <class T>
void read(const json& j, std::vector<T>& out) {
    out = EngineJSON::detail::Decode<std::vector<T>>::from(j);
}

// find() on a non-object returns end(), so without this check an array in place of a model would
// be reported as a missing key.
const json& object(const json& j) {
    if (!j.is_object()) wrongType("an object", j);
    return j;
}

// Runs the read with the key named in any failure.
template <class F>
void at(const char* key, F&& f) {
    try {
        f();
    } catch (const DecodingError&) {
        EngineJSON::detail::rethrowAt(key);
    }
}

// The check throws inside at, so even an absent key is named in the failure. out is assigned only
// once the whole value has been read.
template <class T>
void required(const json& j, const char* key, T& out) {
    at(key, [&] {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) throw DecodingError("key not found");
        read(*it, out);
    });
}
// A missing key and an explicit null both clear out, so no earlier value lingers. A value of the
// wrong type still fails.
template <class T>
void optional(const json& j, const char* key, std::optional<T>& out) {
    at(key, [&] {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) {
            out.reset();
            return;
        }
        T value;
        read(*it, value);
        out = std::move(value);
    });
}
// The fallback covers only a missing or null key; a wrong type fails. T is deduced from both out
// and fallback, so their types must match exactly, while a plain {} takes its type from out.
template <class T>
void defaulted(const json& j, const char* key, T& out, T fallback) {
    at(key, [&] {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) {
            out = std::move(fallback);
            return;
        }
        read(*it, out);
    });
}

// Leaves the key out instead of writing null; optional reads both as none, so a round trip keeps
// the value.
template <class T>
void put(json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

}  // namespace

void from_json(const json& j, EngineReport::Move& v) {
    object(j);
    required(j, "from", v.from);
    required(j, "to", v.to);
}
void from_json(const json& j, EngineReport::MoveAcross& v) {
    object(j);
    required(j, "fromNs", v.fromNs);
    required(j, "from", v.from);
    required(j, "toNs", v.toNs);
    required(j, "to", v.to);
}
void from_json(const json& j, EngineReport::PathError& v) {
    object(j);
    required(j, "path", v.path);
    required(j, "message", v.message);
}
// Keys are read in this order and the first failure ends the decode. The defaulted lists may be
// missing and are then empty; the required ones must be present even when they have no elements.
void from_json(const json& j, EngineReport& v) {
    object(j);
    optional(j, "error", v.error);
    required(j, "uploaded", v.uploaded);
    required(j, "deletedRemote", v.deletedRemote);
    defaulted(j, "movedRemote", v.movedRemote, {});
    required(j, "downloaded", v.downloaded);
    defaulted(j, "placeholders", v.placeholders, {});
    required(j, "deletedLocal", v.deletedLocal);
    required(j, "movedLocal", v.movedLocal);
    defaulted(j, "movedAcross", v.movedAcross, {});
    required(j, "conflicts", v.conflicts);
    required(j, "errors", v.errors);
    required(j, "fullResync", v.fullResync);
    required(j, "cursor", v.cursor);
    required(j, "durationMs", v.durationMs);
}
// conflicts and blacklisted are signed, so -1 is accepted there, while a negative files or pending
// fails.
void from_json(const json& j, EngineStatus& v) {
    object(j);
    required(j, "deviceId", v.deviceId);
    required(j, "cursor", v.cursor);
    required(j, "files", v.files);
    required(j, "pending", v.pending);
    required(j, "conflicts", v.conflicts);
    required(j, "blacklisted", v.blacklisted);
    required(j, "running", v.running);
    // A plain 0 would be deduced as int and clash with the type of changeSeq.
    defaulted(j, "changeSeq", v.changeSeq, std::uint64_t{0});
}
void from_json(const json& j, EngineItem& v) {
    object(j);
    required(j, "path", v.path);
    optional(j, "fileId", v.fileId);
    required(j, "kind", v.kind);
    required(j, "isDir", v.isDir);
    optional(j, "size", v.size);
    optional(j, "mtime", v.mtime);
    optional(j, "hash", v.hash);
    required(j, "version", v.version);
    defaulted(j, "materialized", v.materialized, true);
    optional(j, "inode", v.inode);
}
void from_json(const json& j, ChangePage::Change& v) {
    object(j);
    required(j, "seq", v.seq);
    required(j, "fileId", v.fileId);
    required(j, "kind", v.kind);
    required(j, "path", v.path);
    optional(j, "oldPath", v.oldPath);
}
void from_json(const json& j, ChangePage& v) {
    object(j);
    required(j, "items", v.items);
    required(j, "deletedIds", v.deletedIds);
    required(j, "changes", v.changes);
    required(j, "next", v.next);
    required(j, "more", v.more);
    required(j, "expired", v.expired);
}
void from_json(const json& j, FileVersion& v) {
    object(j);
    required(j, "version", v.version);
    required(j, "op", v.op);
    required(j, "path", v.path);
    optional(j, "hash", v.hash);
    optional(j, "size", v.size);
    required(j, "mtime", v.mtime);
    optional(j, "actorSub", v.actorSub);
    optional(j, "actorDevice", v.actorDevice);
    required(j, "committedAt", v.committedAt);
    required(j, "pinned", v.pinned);
}
void from_json(const json& j, RemoteFile& v) {
    object(j);
    required(j, "fileId", v.fileId);
    required(j, "path", v.path);
    required(j, "kind", v.kind);
    required(j, "version", v.version);
}

// A braced list whose entries are all pairs starting with a string becomes a JSON object, not an
// array of arrays.
void to_json(json& j, const EngineReport::Move& v) { j = json{{"from", v.from}, {"to", v.to}}; }
void to_json(json& j, const EngineReport::MoveAcross& v) {
    j = json{{"fromNs", v.fromNs}, {"from", v.from}, {"toNs", v.toNs}, {"to", v.to}};
}
void to_json(json& j, const EngineReport::PathError& v) { j = json{{"path", v.path}, {"message", v.message}}; }
void to_json(json& j, const EngineReport& v) {
    j = json::object();
    put(j, "error", v.error);
    j["uploaded"] = v.uploaded;
    j["deletedRemote"] = v.deletedRemote;
    j["movedRemote"] = v.movedRemote;
    j["downloaded"] = v.downloaded;
    j["placeholders"] = v.placeholders;
    j["deletedLocal"] = v.deletedLocal;
    j["movedLocal"] = v.movedLocal;
    j["movedAcross"] = v.movedAcross;
    j["conflicts"] = v.conflicts;
    j["errors"] = v.errors;
    j["fullResync"] = v.fullResync;
    j["cursor"] = v.cursor;
    j["durationMs"] = v.durationMs;
}
void to_json(json& j, const EngineStatus& v) {
    j = json{{"deviceId", v.deviceId}, {"cursor", v.cursor},   {"files", v.files},
             {"pending", v.pending},   {"conflicts", v.conflicts}, {"blacklisted", v.blacklisted},
             {"running", v.running},   {"changeSeq", v.changeSeq}};
}
// The optionals are added after the braced list, which has no way to leave an entry out.
void to_json(json& j, const EngineItem& v) {
    j = json{{"path", v.path}, {"kind", v.kind}, {"isDir", v.isDir}, {"version", v.version},
             {"materialized", v.materialized}};
    put(j, "fileId", v.fileId);
    put(j, "size", v.size);
    put(j, "mtime", v.mtime);
    put(j, "inode", v.inode);
    put(j, "hash", v.hash);
}
void to_json(json& j, const ChangePage::Change& v) {
    j = json{{"seq", v.seq}, {"fileId", v.fileId}, {"kind", v.kind}, {"path", v.path}};
    put(j, "oldPath", v.oldPath);
}
void to_json(json& j, const ChangePage& v) {
    j = json{{"items", v.items}, {"deletedIds", v.deletedIds}, {"changes", v.changes},
             {"next", v.next},   {"more", v.more},             {"expired", v.expired}};
}
void to_json(json& j, const FileVersion& v) {
    j = json{{"version", v.version}, {"op", v.op},     {"path", v.path}, {"mtime", v.mtime},
             {"committedAt", v.committedAt}, {"pinned", v.pinned}};
    put(j, "hash", v.hash);
    put(j, "size", v.size);
    put(j, "actorSub", v.actorSub);
    put(j, "actorDevice", v.actorDevice);
}
void to_json(json& j, const RemoteFile& v) {
    j = json{{"fileId", v.fileId}, {"path", v.path}, {"kind", v.kind}, {"version", v.version}};
}

// An error replaces the counts altogether. Otherwise empty groups are skipped and the three kinds
// of move are summed: one in movedRemote, two in movedLocal and one failed path give "3 moved · 1
// error". Deletions are not part of the line, though hasChanges counts them.
std::string EngineReport::summary() const {
    if (error) return "Error: " + *error;
    std::vector<std::string> parts;
    auto add = [&](std::size_t count, const std::string& text) {
        if (count > 0) parts.push_back(std::to_string(count) + text);
    };
    add(uploaded.size(), " up");
    add(downloaded.size(), " down");
    add(placeholders.size(), " new");
    add(movedRemote.size() + movedLocal.size() + movedAcross.size(), " moved");
    add(conflicts.size(), conflicts.size() == 1 ? " conflict" : " conflicts");
    add(errors.size(), errors.size() == 1 ? " error" : " errors");
    if (parts.empty()) return "Up to date";
    std::string out = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) out += " \u00b7 " + parts[i];
    return out;
}

bool EngineReport::hasChanges() const {
    return !uploaded.empty() || !deletedRemote.empty() || !movedRemote.empty() || !downloaded.empty() ||
           !placeholders.empty() || !deletedLocal.empty() || !movedLocal.empty() || !movedAcross.empty() ||
           !conflicts.empty();
}

// For "a/b.txt" the last slash is at 1, so the name starts at 2: "b.txt". A path without a slash
// is returned whole.
std::string EngineItem::name() const {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::chrono::system_clock::time_point> EngineItem::modified() const {
    if (!mtime) return std::nullopt;
    // mtime counts seconds with a fraction, so 1.5 becomes 1500 ms after the epoch. Rounding picks
    // the nearest clock tick, where a cast would cut toward zero and could lose one to
    // floating-point error.
    auto since = std::chrono::round<std::chrono::system_clock::duration>(std::chrono::duration<double>(*mtime));
    return std::chrono::system_clock::time_point(since);
}

}  // namespace vellumar::kit
