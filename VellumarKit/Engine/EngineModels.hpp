#pragma once
// The framework's models of the engine's JSON results: pass reports, status counters, change pages, items,
// server versions and restored files. Each decodes strictly (a value of the wrong JSON type fails; a missing
// or null required key fails) and encodes back with an absent optional left out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumar::kit {

struct EngineReport {
    struct Move {
        std::string from;
        std::string to;
        bool operator==(const Move&) const = default;
    };
    struct MoveAcross {
        std::string fromNs;
        std::string from;
        std::string toNs;
        std::string to;
        bool operator==(const MoveAcross&) const = default;
    };
    struct PathError {
        std::string path;
        std::string message;
        bool operator==(const PathError&) const = default;
    };

    std::optional<std::string> error;
    std::vector<std::string> uploaded;
    std::vector<std::string> deletedRemote;
    std::vector<Move> movedRemote;
    std::vector<std::string> downloaded;
    std::vector<std::string> placeholders;
    std::vector<std::string> deletedLocal;
    std::vector<Move> movedLocal;
    std::vector<MoveAcross> movedAcross;
    std::vector<std::string> conflicts;
    std::vector<PathError> errors;
    bool fullResync = false;
    std::uint64_t cursor = 0;
    std::uint64_t durationMs = 0;

    // The menu's one-line summary: "Error: …", "Up to date", or e.g. "2 up · 1 conflict".
    std::string summary() const;
    // Whether the pass changed anything (errors, cursor and duration do not count).
    bool hasChanges() const;

    bool operator==(const EngineReport&) const = default;
};

struct EngineStatus {
    std::string deviceId;
    std::uint64_t cursor = 0;
    std::uint64_t files = 0;
    std::uint64_t pending = 0;
    std::int64_t conflicts = 0;
    std::int64_t blacklisted = 0;
    bool running = false;
    std::uint64_t changeSeq = 0;
    bool operator==(const EngineStatus&) const = default;
};

struct EngineItem {
    std::string path;
    std::optional<std::string> fileId;
    std::string kind;
    bool isDir = false;
    std::optional<std::uint64_t> size;
    std::optional<double> mtime;
    std::optional<std::string> hash;
    std::uint64_t version = 0;
    bool materialized = true;
    // The local copy's inode when last in sync: another item made at the path since has another.
    std::optional<std::uint64_t> inode;

    // The last component of the path ("" when the path ends with "/").
    std::string name() const;
    // mtime as a date, when recorded.
    std::optional<std::chrono::system_clock::time_point> modified() const;

    bool operator==(const EngineItem&) const = default;
};

struct ChangePage {
    struct Change {
        std::uint64_t seq = 0;
        std::string fileId;
        std::string kind;
        std::string path;
        std::optional<std::string> oldPath;
        bool operator==(const Change&) const = default;
    };
    std::vector<EngineItem> items;
    std::vector<std::string> deletedIds;
    std::vector<Change> changes;
    std::uint64_t next = 0;
    bool more = false;
    bool expired = false;
    bool operator==(const ChangePage&) const = default;
};

struct FileVersion {
    std::uint64_t version = 0;
    std::string op;
    std::string path;
    std::optional<std::string> hash;
    std::optional<std::uint64_t> size;
    std::string mtime;
    // Optional: the engine writes null when the server named no actor.
    std::optional<std::string> actorSub;
    std::optional<std::string> actorDevice;
    std::string committedAt;
    bool pinned = false;
    bool operator==(const FileVersion&) const = default;
};

struct RemoteFile {
    std::string fileId;
    std::string path;
    std::string kind;
    std::uint64_t version = 0;
    bool operator==(const RemoteFile&) const = default;
};

// Coding of the models (the JSON keys are the field names).
void from_json(const nlohmann::json& j, EngineReport::Move& v);
void from_json(const nlohmann::json& j, EngineReport::MoveAcross& v);
void from_json(const nlohmann::json& j, EngineReport::PathError& v);
void from_json(const nlohmann::json& j, EngineReport& v);
void from_json(const nlohmann::json& j, EngineStatus& v);
void from_json(const nlohmann::json& j, EngineItem& v);
void from_json(const nlohmann::json& j, ChangePage::Change& v);
void from_json(const nlohmann::json& j, ChangePage& v);
void from_json(const nlohmann::json& j, FileVersion& v);
void from_json(const nlohmann::json& j, RemoteFile& v);
void to_json(nlohmann::json& j, const EngineReport::Move& v);
void to_json(nlohmann::json& j, const EngineReport::MoveAcross& v);
void to_json(nlohmann::json& j, const EngineReport::PathError& v);
void to_json(nlohmann::json& j, const EngineReport& v);
void to_json(nlohmann::json& j, const EngineStatus& v);
void to_json(nlohmann::json& j, const EngineItem& v);
void to_json(nlohmann::json& j, const ChangePage::Change& v);
void to_json(nlohmann::json& j, const ChangePage& v);
void to_json(nlohmann::json& j, const FileVersion& v);
void to_json(nlohmann::json& j, const RemoteFile& v);

namespace EngineJSON {

// A text that does not parse, or does not fit the requested type. what() says where and why, e.g.
// "errors[0].message: key not found" or "cursor: expected an unsigned integer, found string".
class DecodingError : public std::runtime_error {
public:
    explicit DecodingError(std::string reason, std::string path = {});
    const std::string& path() const { return path_; }      // e.g. "errors[0].message", "" for the whole text
    const std::string& reason() const { return reason_; }  // e.g. "key not found"

private:
    std::string reason_;
    std::string path_;
};

namespace detail {
nlohmann::json parse(std::string_view text);
// Strict reads of the JSON scalars: a value of another JSON type fails.
void read(const nlohmann::json& j, std::string& out);
void read(const nlohmann::json& j, bool& out);
void read(const nlohmann::json& j, std::uint64_t& out);
void read(const nlohmann::json& j, std::int64_t& out);
void read(const nlohmann::json& j, double& out);
template <class T>
struct Decode {
    static T from(const nlohmann::json& j) {
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                      std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> ||
                      std::is_same_v<T, double>) {
            T out{};
            read(j, out);
            return out;
        } else {
            return j.get<T>();
        }
    }
};
template <class T>
struct Decode<std::vector<T>> {
    static std::vector<T> from(const nlohmann::json& j);
};
template <class T>
struct Decode<std::optional<T>> {
    static std::optional<T> from(const nlohmann::json& j) {
        if (j.is_null()) return std::nullopt;
        return Decode<T>::from(j);
    }
};
// Rethrows the current decoding failure with `where` in front of its location.
[[noreturn]] void rethrowAt(const std::string& where);
template <class T>
std::vector<T> Decode<std::vector<T>>::from(const nlohmann::json& j) {
    if (!j.is_array()) throw DecodingError(std::string("expected an array, found ") + j.type_name());
    std::vector<T> out;
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
        try {
            out.push_back(Decode<T>::from(j[i]));
        } catch (const DecodingError&) {
            rethrowAt("[" + std::to_string(i) + "]");
        }
    }
    return out;
}
}  // namespace detail

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
// Parses a JSON array, handing each element to `each` as soon as it is read and dropping it then, so that a
// listing of every item never stands in memory as one document. Throws DecodingError, also when the text is
// not an array.
void parseArray(std::string_view text, const std::function<void(nlohmann::json&& element)>& each);
}  // namespace detail

// Decodes the text as T (a model, a std::vector of one, or std::optional of one, where JSON null is none).
// Throws DecodingError.
template <class T>
T decode(std::string_view text) {
    if constexpr (detail::IsVector<T>::value) {
        T out;
        std::size_t index = 0;
        detail::parseArray(text, [&](nlohmann::json&& element) {
            try {
                out.push_back(detail::Decode<typename T::value_type>::from(element));
            } catch (const DecodingError&) {
                detail::rethrowAt("[" + std::to_string(index) + "]");
            }
            ++index;
        });
        return out;
    } else {
        return detail::Decode<T>::from(detail::parse(text));
    }
}

}  // namespace EngineJSON

}  // namespace vellumar::kit
