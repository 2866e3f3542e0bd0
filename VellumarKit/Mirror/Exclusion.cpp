/*
 * Keeps the table of excluded paths in step with a file of JSON lines that others may append to.
 * Queries take lock_, call load() to bring records_ up to date, then look up the canonical key of
 * a path. load() uses loaded_ to skip an unchanged file and parsed_ to read only what was added,
 * and apply() folds those lines into the table. Changes append a line first and touch the table
 * only once that has succeeded.
 */
#include "VellumarKit/Mirror/Exclusion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "Platform/Files/Iso8601.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "fsutil/fd.hpp"
#include "fsutil/meta.hpp"
#include "paths/nfc.hpp"
#include "paths/utf8.hpp"

namespace vellumar::kit {
namespace {

using platform::files::FileError;

// Indexed by the value of Reason, so the order here must match the enum: gitDir is 3 and gives
// "git-dir". A new reason needs an entry here and a higher bound in reasonNamed().
constexpr std::string_view kRawValues[] = {"stamped", "syncignore", "repos", "git-dir"};

// The table's key of a path: its NFC form, so canonically equivalent texts are one key. Bytes that are not
// UTF-8 stay as they are (they then equal only themselves).
std::string keyOf(std::string_view path) {
    return paths::is_utf8(path) ? paths::to_nfc(path) : std::string(path);
}

}  // namespace

std::string_view Exclusion::rawValue(Reason reason) { return kRawValues[static_cast<int>(reason)]; }

std::optional<Exclusion::Reason> Exclusion::reasonNamed(std::string_view raw) {
    for (int i = 0; i < 4; ++i) {
        if (kRawValues[i] == raw) return static_cast<Reason>(i);
    }
    return std::nullopt;
}

std::string Exclusion::Record::line() const {
    nlohmann::json object = {{"path", path}, {"recordedAt", platform::files::formatIso8601(recordedAt)}};
    if (reason) object["reason"] = rawValue(*reason);
    if (removed) object["removed"] = *removed;
    // Members sorted by key; "/" is not escaped.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The non-throwing parse gives a discarded value for broken JSON, which is_object() then turns
// down. A null reason or removed counts as absent, while a wrong type or an unknown reason name
// rejects the whole line, so an earlier record for that path stays in force.
std::optional<Exclusion::Record> Exclusion::Record::parse(std::string_view line) {
    if (!paths::is_utf8(line)) return std::nullopt;
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto path = json.find("path");
    auto recordedAt = json.find("recordedAt");
    if (path == json.end() || !path->is_string() || recordedAt == json.end() || !recordedAt->is_string()) {
        return std::nullopt;
    }
    Record record;
    record.path = path->get<std::string>();
    auto date = platform::files::parseIso8601(recordedAt->get_ref<const std::string&>());
    if (!date) return std::nullopt;
    record.recordedAt = *date;
    if (auto reason = json.find("reason"); reason != json.end() && !reason->is_null()) {
        if (!reason->is_string()) return std::nullopt;
        record.reason = reasonNamed(reason->get_ref<const std::string&>());
        if (!record.reason) return std::nullopt;
    }
    if (auto removed = json.find("removed"); removed != json.end() && !removed->is_null()) {
        if (!removed->is_boolean()) return std::nullopt;
        record.removed = removed->get<bool>();
    }
    return record;
}

// Lines are applied in file order, so the last one for a key wins. A removal erases exactly its
// own key and leaves records of folders above or below it.
void Exclusion::apply(std::string_view text) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty()) continue;
        auto record = Record::parse(line);
        if (!record || record->path.empty()) continue;
        std::string key = keyOf(record->path);
        // A valid line without a reason works as a removal too, so each record in the table has a
        // reason.
        if (record->removed.value_or(false) || !record->reason) {
            records_.erase(key);
        } else {
            records_.insert_or_assign(std::move(key), std::move(*record));
        }
    }
}

void Exclusion::load() {
    struct ::stat st {};
    if (::stat(file_.c_str(), &st) != 0) {  // missing: no records, and a look at the file at every query
        records_.clear();
        parsed_.reset();
        loaded_.reset();
        return;
    }
    const Stamp stamp{static_cast<std::uint64_t>(st.st_size), fsutil::to_ns(st.st_mtim)};
    if (stamp == loaded_) return;
    // The stamp is taken before the file is read: if the file grows meanwhile, the next stat
    // differs from it and the rest is picked up then.
    loaded_ = stamp;
    fsutil::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    // st is filled again from the open descriptor, because the path may name another file by now,
    // and the identity kept in parsed_ must be that of the bytes read.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {  // unreadable: no records
        records_.clear();
        parsed_.reset();
        return;
    }
    // The file only grows: when it is the file read before, the lines after the last whole line read are
    // applied to the table; otherwise it is read from the start.
    std::uint64_t from = 0;
    if (parsed_ && parsed_->device == st.st_dev && parsed_->inode == st.st_ino &&
        parsed_->offset <= static_cast<std::uint64_t>(st.st_size)) {
        from = parsed_->offset;
    } else {
        records_.clear();
    }
    std::string bytes;
    char buffer[1 << 16];
    while (true) {
        ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, static_cast<off_t>(from + bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a read error ends the text like the end of the file
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    apply(bytes);
    // A last line without its line feed is applied now and again with what follows it.
    std::size_t whole = bytes.rfind('\n');
    // With from at 100 and 50 bytes read whose last line feed is at index 39, the offset becomes
    // 140, and the 10 bytes after it are read again next time. Without a line feed the offset
    // stays at from.
    parsed_ = Position{st.st_dev, st.st_ino, from + (whole == std::string::npos ? 0 : whole + 1)};
}

std::vector<Exclusion::Record> Exclusion::all() {
    std::lock_guard guard(lock_);
    load();
    std::vector<Record> out;
    out.reserve(records_.size());
    for (const auto& [key, record] : records_) out.push_back(record);
    // The map is ordered by NFC key, which can differ from the order of the paths as recorded.
    std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) { return a.path < b.path; });
    return out;
}

std::string Exclusion::key(std::string_view path) {
    const std::string text = keyOf(path);
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        // The min turns "not found" into the end of the text, so the last piece is handled like
        // the others: "/x//y" gives "x" and "y", joined as "x/y".
        std::size_t slash = std::min(text.find('/', start), text.size());
        if (slash > start) {
            if (!out.empty()) out += '/';
            out.append(text, start, slash - start);
        }
        start = slash + 1;
    }
    return out;
}

// Cutting at slashes compares whole components: a record for "a/b" covers "a/b/c" but not "a/bc".
// The record is returned as a copy, so it stays usable after the lock is released.
std::optional<Exclusion::Record> Exclusion::covering(std::string_view path) {
    // The path, then each folder above it: "a/b/c", "a/b", "a".
    std::string candidate = key(path);
    std::lock_guard guard(lock_);
    load();
    while (!candidate.empty()) {
        if (auto found = records_.find(candidate); found != records_.end()) return found->second;
        std::size_t slash = candidate.rfind('/');
        candidate.resize(slash == std::string::npos ? 0 : slash);
    }
    return std::nullopt;
}

void Exclusion::append(const Record& record, bool create) {
    // Checked before anything is created, so a refused path leaves no folder or file behind.
    if (!paths::is_utf8(record.path)) throw FileError("can't record a path that is not UTF-8 in", file_, EILSEQ);
    if (create) platform::files::createDirectories(file_.parent_path());
    platform::files::appendLines(file_, record.line() + "\n", create);
}

void Exclusion::record(const std::string& path, Reason reason, Date at) {
    // covers() takes lock_ itself and the mutex is not recursive, so this has to come before the
    // guard.
    if (path.empty() || covers(path)) return;
    std::lock_guard guard(lock_);
    Record record{path, reason, at, std::nullopt};
    append(record, true);
    records_.insert_or_assign(keyOf(path), std::move(record));
    // Forces the next load() to read the file again. parsed_ is kept, so that reading starts at
    // the old offset and takes in this line and any that other instances added.
    loaded_.reset();
}

void Exclusion::remove(const std::string& path, Date at) {
    std::lock_guard guard(lock_);
    load();
    auto found = records_.find(keyOf(path));
    if (found == records_.end()) return;
    append(Record{path, std::nullopt, at, true}, false);
    records_.erase(found);
    loaded_.reset();
}

}  // namespace vellumar::kit
