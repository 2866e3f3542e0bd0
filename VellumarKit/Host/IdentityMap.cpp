#include "VellumarKit/Host/IdentityMap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Files/SharedFile.hpp"
#include "VellumarKit/Host/ItemMapper.hpp"

namespace vellumar::kit {

namespace {

using platform::fileprovider::rootContainer;

std::optional<std::map<std::string, std::string>> table(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : it->items()) {
        if (!v.is_string()) return std::nullopt;
        out.emplace(k, v.get<std::string>());
    }
    return out;
}

// Whether the path is `folder` or lies below it.
bool within(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

IdentityMap::IdentityMap(std::filesystem::path file) : file_(std::move(file)), journal_(journalOf(file_)) {
    try {
        std::error_code error;
        if (std::filesystem::is_directory(file_.parent_path(), error)) {
            // Under the lock: a compaction of another process can't come between the file and its journal.
            platform::files::FileLock lock(file_.parent_path() / ".lock");
            if (auto loaded = load()) stored_ = std::move(*loaded);
        }
    } catch (const std::exception&) {
        // An unreadable file starts an empty map; the next save replaces it.
    }
    for (const auto& [key, value] : stored_.pending) pendingHolders_[value].insert(key);
    for (const auto& [key, value] : stored_.aliases) aliasHolders_[value].insert(key);
}

std::filesystem::path IdentityMap::journalOf(const std::filesystem::path& file) {
    return std::filesystem::path(file).replace_extension(".journal");
}

std::optional<IdentityMap::Stored> IdentityMap::load() const {
    Stored stored;
    if (auto bytes = platform::files::readFile(file_)) {
        auto decoded = decode(*bytes);
        if (!decoded) return std::nullopt;
        stored = std::move(*decoded);
    }
    if (auto lines = platform::files::readFile(journal_)) replay(stored, *lines);
    return stored;
}

void IdentityMap::replay(Stored& stored, std::string_view lines) {
    while (!lines.empty()) {
        const auto end = std::min(lines.find('\n'), lines.size());
        // ["pending" | "aliases", key] drops the key, [table, key, value] sets it; a torn or foreign line is skipped.
        auto change = nlohmann::json::parse(lines.substr(0, end), nullptr, false);
        lines.remove_prefix(std::min(end + 1, lines.size()));
        if (!change.is_array() || change.size() < 2 || change.size() > 3 || !change[0].is_string()) continue;
        if (!std::all_of(change.begin(), change.end(), [](const auto& each) { return each.is_string(); })) continue;
        const auto name = change[0].get<std::string>();
        if (name != "pending" && name != "aliases") continue;
        auto& table = name == "pending" ? stored.pending : stored.aliases;
        if (change.size() == 2) {
            table.erase(change[1].get<std::string>());
        } else {
            table[change[1].get<std::string>()] = change[2].get<std::string>();
        }
    }
}

IdentityMap::Stored IdentityMap::stored() const {
    std::lock_guard guard(lock_);
    return stored_;
}

std::optional<std::string> IdentityMap::encode(const Stored& stored) {
    nlohmann::json object = {{"pending", stored.pending}, {"aliases", stored.aliases}};
    try {
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a text that is not UTF-8
    }
}

std::optional<IdentityMap::Stored> IdentityMap::decode(std::string_view bytes) {
    auto object = nlohmann::json::parse(bytes, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    auto pending = table(object, "pending");
    auto aliases = table(object, "aliases");
    if (!pending || !aliases) return std::nullopt;
    return Stored{std::move(*pending), std::move(*aliases)};
}

void IdentityMap::put(Table table, const std::string& key, const std::string& value) {
    auto& entries = table == Table::pending ? stored_.pending : stored_.aliases;
    auto& holders = table == Table::pending ? pendingHolders_ : aliasHolders_;
    auto [it, added] = entries.try_emplace(key, value);
    if (!added) {
        if (it->second == value) return;
        unhold(holders, it->second, key);
        it->second = value;
    }
    holders[value].insert(key);
    changes_.push_back({table, key, value});
}

void IdentityMap::drop(Table table, const std::string& key) {
    auto& entries = table == Table::pending ? stored_.pending : stored_.aliases;
    auto it = entries.find(key);
    if (it == entries.end()) return;
    unhold(table == Table::pending ? pendingHolders_ : aliasHolders_, it->second, key);
    entries.erase(it);
    changes_.push_back({table, key, std::nullopt});
}

void IdentityMap::unhold(Holders& holders, const std::string& value, const std::string& key) {
    auto it = holders.find(value);
    if (it == holders.end()) return;
    it->second.erase(key);
    if (it->second.empty()) holders.erase(it);
}

std::optional<std::string> IdentityMap::firstHolder(const Holders& holders, const std::string& value) {
    auto it = holders.find(value);
    if (it == holders.end() || it->second.empty()) return std::nullopt;
    return *it->second.begin();
}

void IdentityMap::save() {
    if (changes_.empty()) return;
    std::string lines;
    for (const Change& change : changes_) {
        auto line = nlohmann::json::array({change.table == Table::pending ? "pending" : "aliases", change.key});
        if (change.value) line.push_back(*change.value);
        try {
            lines += line.dump() + "\n";
        } catch (const nlohmann::json::exception&) {
            // A text that is not UTF-8: kept in memory only.
        }
    }
    try {
        const auto folder = file_.parent_path();
        platform::files::createDirectories(folder);
        platform::files::FileLock lock(folder / ".lock");
        // Not flushed to disk: every item operation saves, and what a crashed server wrote is the kernel's already;
        // after a crash of the machine the item table and the engine's records name the items again.
        const std::uint64_t journalSize =
            lines.empty() ? 0 : platform::files::appendLines(journal_, lines, true, 0600, false);
        changes_.clear();
        // The journal is folded into the file once it outgrows it, so a save costs about the same however
        // many entries the map holds, and a load reads at most twice the file.
        std::error_code error;
        const auto fileSize = std::filesystem::file_size(file_, error);
        if (error || journalSize > std::max<std::uint64_t>(fileSize, 64 * 1024)) compact();
    } catch (const std::exception&) {
        // The tables in memory stay as they are; the next save tries again.
    }
}

void IdentityMap::compact() {
    // What both processes of an overlap wrote, in the order they wrote it; the map in memory when the file
    // on disk can't be read.
    auto bytes = encode(load().value_or(stored_));
    if (!bytes) return;
    platform::files::writeAtomically(file_, *bytes, 0600);
    const int fd = ::open(journal_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

void IdentityMap::created(const std::string& path, std::optional<std::uint64_t> inode) {
    std::lock_guard guard(lock_);
    // An item moved away from this path (or uploaded and moved) may still hold "path:" + path: the new item
    // gets an identifier of its own, which no path can spell ("//" never occurs in one).
    auto used = [&](const ItemIdentifier& identifier) {
        if (auto held = pendingHolders_.find(identifier); held != pendingHolders_.end()) {
            if (held->second.size() > 1 || !held->second.contains(path)) return true;
        }
        return aliasHolders_.contains(identifier) || retired_.contains(identifier);
    };
    ItemIdentifier identifier = ItemMapper::pathPrefix + path;
    for (int n = 2; used(identifier); ++n) identifier = ItemMapper::pathPrefix + path + "//" + std::to_string(n);
    put(Table::pending, path, identifier);
    if (inode) inodes_[identifier] = {*inode};
    save();
}

void IdentityMap::copied(const std::string& path, std::uint64_t inode) {
    std::lock_guard guard(lock_);
    if (auto pending = stored_.pending.find(path); pending != stored_.pending.end()) inodes_[pending->second].insert(inode);
}

void IdentityMap::moved(const std::string& from, const std::string& to) {
    std::lock_guard guard(lock_);
    std::vector<std::pair<std::string, std::string>> carried;
    for (auto it = stored_.pending.lower_bound(from); it != stored_.pending.end() && it->first.starts_with(from); ++it) {
        if (within(it->first, from)) carried.emplace_back(it->first, it->second);
    }
    for (const auto& [key, identifier] : carried) drop(Table::pending, key);
    for (const auto& [key, identifier] : carried) put(Table::pending, to + key.substr(from.size()), identifier);
    save();
}

void IdentityMap::keep(const std::map<std::string, ItemIdentifier>& identifiers) {
    std::lock_guard guard(lock_);
    for (const auto& [path, identifier] : identifiers) put(Table::pending, path, identifier);
    save();
}

void IdentityMap::aliasKept(const std::string& fileId, const ItemIdentifier& identifier) {
    if (!identifier.starts_with(ItemMapper::pathPrefix)) return;
    std::lock_guard guard(lock_);
    if (!stored_.aliases.contains(fileId)) {
        put(Table::aliases, fileId, identifier);
        save();
    }
}

void IdentityMap::replaced(const std::string& fileId, const ItemIdentifier& identifier) {
    std::lock_guard guard(lock_);
    retire(identifier);
    if (!stored_.aliases.contains(fileId)) {
        put(Table::aliases, fileId, identifier);
        save();
    }
}
void IdentityMap::removed(const std::string& path) {
    std::lock_guard guard(lock_);
    std::vector<std::string> dropped;
    for (auto it = stored_.pending.lower_bound(path); it != stored_.pending.end() && it->first.starts_with(path); ++it) {
        if (!within(it->first, path)) continue;
        retire(it->second);
        inodes_.erase(it->second);
        dropped.push_back(it->first);
    }
    for (const auto& key : dropped) drop(Table::pending, key);
    save();
}
void IdentityMap::retire(const ItemIdentifier& identifier) {
    constexpr std::size_t retiredKept = 10000;
    if (retired_.insert(identifier).second) retiredOrder_.push_back(identifier);
    while (retiredOrder_.size() > retiredKept) {
        retired_.erase(retiredOrder_.front());
        retiredOrder_.pop_front();
    }
}
// Folders only: a file's writes replace its local copy, which the engine records as a change of the same file,
// while a folder keeps its inode and the engine takes one with another for another folder.
bool IdentityMap::differentCopy(const EngineItem& item, const ItemIdentifier& made) const {
    const auto inodes = inodes_.find(made);
    return item.isDir && item.inode && inodes != inodes_.end() && !inodes->second.contains(*item.inode);
}

bool IdentityMap::sameCopy(const EngineItem& item, const ItemIdentifier& made) const {
    const auto inodes = inodes_.find(made);
    return item.inode && inodes != inodes_.end() && inodes->second.contains(*item.inode);
}

bool IdentityMap::removedHere(const ItemIdentifier& identifier) const {
    std::lock_guard guard(lock_);
    return retired_.contains(identifier);
}

std::optional<IdentityMap::ItemIdentifier> IdentityMap::earlierAt(const std::string& path, const ItemIdentifier& now,
                                                                 bool removedToo) const {
    const ItemIdentifier earlier = ItemMapper::pathPrefix + path;
    if (now == earlier || madeAt(now) != path) return std::nullopt;
    if (aliasHolders_.contains(earlier)) return std::nullopt;
    const bool waiting = pendingHolders_.contains(earlier);
    if (!waiting && !(removedToo && retired_.contains(earlier))) return std::nullopt;
    return earlier;
}

IdentityMap::ItemIdentifier IdentityMap::identifier(const EngineItem& item) {
    if (item.path.empty()) return rootContainer;
    std::lock_guard guard(lock_);
    if (item.fileId && !item.fileId->empty()) {
        const auto& fileId = *item.fileId;
        auto pending = stored_.pending.find(item.path);
        if (auto alias = stored_.aliases.find(fileId); alias != stored_.aliases.end()) {
            // The item known by this file id was removed or replaced here, and another one made at its path since,
            // before the engine saw the change: what the engine records at the path is that new item (until
            // the engine reports a file id of its own for it, or the earlier one's deletion).
            if (pending != stored_.pending.end() && pending->second != alias->second && retired_.contains(alias->second)) {
                return differentCopy(item, pending->second) ? alias->second : pending->second;
            }
            // The item known by this file id moved away here and another one was made at its path since: a record
            // of the new one's local copy (the engine took it for a new version of the file at the path) is the
            // new one, and the file id is its from now on; the moved one is reported under a file id of its own.
            if (pending != stored_.pending.end() && pending->second != alias->second && sameCopy(item, pending->second) &&
                !sameCopy(item, alias->second)) {
                const ItemIdentifier made = pending->second;
                put(Table::aliases, fileId, made);
                drop(Table::pending, item.path);
                inodes_.erase(made);
                save();
                return made;
            }
            if (pending != stored_.pending.end() && pending->second == alias->second) {
                drop(Table::pending, item.path);  // a kept identifier the engine has caught up with
                inodes_.erase(alias->second);
                save();
            }
            return alias->second;
        }
        if (pending == stored_.pending.end()) {
            // The item made at this path moved away before the engine reported it: the engine's record of its
            // local copy, from before the move, is that item.
            const ItemIdentifier made = ItemMapper::pathPrefix + item.path;
            if (pendingHolders_.contains(made) && !aliasHolders_.contains(made) && sameCopy(item, made)) {
                put(Table::aliases, fileId, made);
                save();
                return made;
            }
            return fileId;
        }
        // An item moved locally that keeps its file id as its identifier, reported at its old path before the
        // engine saw the move: the item now at that path is another one.
        const auto holders = pendingHolders_.find(fileId);
        const bool keptElsewhere = holders != pendingHolders_.end() &&
                                   (holders->second.size() > 1 || !holders->second.contains(item.path));
        if (keptElsewhere) return fileId;
        auto identifier = pending->second;
        // The engine's record is of another local copy than the item made here (a pass that began before the
        // item at this path was removed and made again): the earlier item's, never this one's.
        if (differentCopy(item, identifier)) {
            if (auto earlier = earlierAt(item.path, identifier, true)) {
                put(Table::aliases, fileId, *earlier);
                save();
                return *earlier;
            }
            return fileId;
        }
        // A new item took this path right after the one before it moved away (its identifier has the "//" mark):
        // a file id reported here that no item is known by yet is the earlier item, seen by the engine before
        // its move, as long as that item still waits under its identifier elsewhere, and unless the record is
        // of the new item's own local copy.
        if (auto earlier = sameCopy(item, identifier) ? std::nullopt : earlierAt(item.path, identifier, false)) {
            put(Table::aliases, fileId, *earlier);
            save();
            return *earlier;
        }
        drop(Table::pending, item.path);
        inodes_.erase(identifier);
        if (identifier != fileId) put(Table::aliases, fileId, identifier);
        save();
        return identifier;
    }
    if (auto pending = stored_.pending.find(item.path); pending != stored_.pending.end()) return pending->second;
    return ItemMapper::pathPrefix + item.path;
}

IdentityMap::ItemIdentifier IdentityMap::identifier(const std::string& deletedFileId,
                                                    const std::optional<std::string>& path) {
    std::lock_guard guard(lock_);
    if (auto alias = stored_.aliases.find(deletedFileId); alias != stored_.aliases.end()) {
        // Its item was moved here to a path the engine has yet to see it at: what the engine deleted is its record
        // at the old place (a move it took for a removal), and the item lives on where it was moved.
        if (const auto at = firstHolder(pendingHolders_, alias->second); at && path && *at != *path) {
            drop(Table::aliases, deletedFileId);
            save();
            return deletedFileId;
        }
        retired_.erase(alias->second);  // the engine has seen it go: a later record of the file id is a new one
        return alias->second;
    }
    if (path) {
        if (auto pending = stored_.pending.find(*path); pending != stored_.pending.end()) {
            // A deletion no item is known by, at a path whose item was made after an earlier one: the earlier one's.
            if (auto earlier = earlierAt(*path, pending->second, true)) {
                put(Table::aliases, deletedFileId, *earlier);
                save();
                return *earlier;
            }
            // The item there was moved there and the engine has yet to see it: the engine records it at its old
            // place, so what it deleted here is the item it replaced.
            if (madeAt(pending->second) != *path) return deletedFileId;
            return pending->second;
        }
    }
    return deletedFileId;
}

std::optional<std::string> IdentityMap::fileId(const ItemIdentifier& identifier) {
    if (!identifier.starts_with(ItemMapper::pathPrefix)) return std::nullopt;
    std::lock_guard guard(lock_);
    return firstHolder(aliasHolders_, identifier);
}

std::optional<std::string> IdentityMap::madeAt(const ItemIdentifier& identifier) {
    if (!identifier.starts_with(ItemMapper::pathPrefix)) return std::nullopt;
    std::string path = identifier.substr(ItemMapper::pathPrefix.size());
    if (const auto mark = path.rfind("//"); mark != std::string::npos && mark + 2 < path.size() &&
        path.find_first_not_of("0123456789", mark + 2) == std::string::npos) {
        path.resize(mark);
    }
    return path;
}
std::optional<IdentityMap::ItemIdentifier> IdentityMap::pendingAt(const std::string& path) {
    std::lock_guard guard(lock_);
    auto it = stored_.pending.find(path);
    if (it == stored_.pending.end()) return std::nullopt;
    return it->second;
}
std::optional<std::string> IdentityMap::provisionalPath(const ItemIdentifier& identifier) {
    std::lock_guard guard(lock_);
    return firstHolder(pendingHolders_, identifier);
}

}  // namespace vellumar::kit
