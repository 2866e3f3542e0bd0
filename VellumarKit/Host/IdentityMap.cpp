#include "VellumarKit/Host/IdentityMap.hpp"

#include <algorithm>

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

// The key of the first entry holding the value.
std::optional<std::string> keyOf(const std::map<std::string, std::string>& table, const std::string& value) {
    for (const auto& [key, v] : table) {
        if (v == value) return key;
    }
    return std::nullopt;
}

}  // namespace

IdentityMap::IdentityMap(std::filesystem::path file) : file_(std::move(file)) {
    try {
        if (auto bytes = platform::files::readFile(file_)) {
            if (auto decoded = decode(*bytes)) stored_ = std::move(*decoded);
        }
    } catch (const std::exception&) {
        // An unreadable file starts an empty map; the next save replaces it.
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

void IdentityMap::save() {
    auto bytes = encode(stored_);
    if (!bytes) return;
    try {
        const auto folder = file_.parent_path();
        platform::files::createDirectories(folder);
        platform::files::FileLock lock(folder / ".lock");
        platform::files::writeAtomically(file_, *bytes, 0600);
    } catch (const std::exception&) {
        // The tables in memory stay as they are; the next save tries again.
    }
}

void IdentityMap::created(const std::string& path, std::optional<std::uint64_t> inode) {
    std::lock_guard guard(lock_);
    // An item moved away from this path (or uploaded and moved) may still hold "path:" + path: the new item
    // gets an identifier of its own, which no path can spell ("//" never occurs in one).
    auto used = [&](const ItemIdentifier& identifier) {
        for (const auto& [at, held] : stored_.pending) {
            if (at != path && held == identifier) return true;
        }
        for (const auto& [fileId, held] : stored_.aliases) {
            if (held == identifier) return true;
        }
        return retired_.contains(identifier);
    };
    ItemIdentifier identifier = ItemMapper::pathPrefix + path;
    for (int n = 2; used(identifier); ++n) identifier = ItemMapper::pathPrefix + path + "//" + std::to_string(n);
    stored_.pending[path] = identifier;
    if (inode) inodes_[identifier] = *inode;
    save();
}

void IdentityMap::moved(const std::string& from, const std::string& to) {
    std::lock_guard guard(lock_);
    const auto snapshot = stored_.pending;
    for (const auto& [key, identifier] : snapshot) {
        if (!within(key, from)) continue;
        stored_.pending.erase(key);
        stored_.pending[to + key.substr(from.size())] = identifier;
    }
    save();
}

void IdentityMap::keep(const std::map<std::string, ItemIdentifier>& identifiers) {
    std::lock_guard guard(lock_);
    for (const auto& [path, identifier] : identifiers) stored_.pending[path] = identifier;
    save();
}

void IdentityMap::aliasKept(const std::string& fileId, const ItemIdentifier& identifier) {
    if (!identifier.starts_with(ItemMapper::pathPrefix)) return;
    std::lock_guard guard(lock_);
    if (stored_.aliases.try_emplace(fileId, identifier).second) save();
}

void IdentityMap::replaced(const std::string& fileId, const ItemIdentifier& identifier) {
    std::lock_guard guard(lock_);
    retire(identifier);
    if (stored_.aliases.try_emplace(fileId, identifier).second) save();
}
void IdentityMap::removed(const std::string& path) {
    std::lock_guard guard(lock_);
    const auto dropped = std::erase_if(stored_.pending, [&](const auto& entry) {
        if (!within(entry.first, path)) return false;
        retire(entry.second);
        inodes_.erase(entry.second);
        return true;
    });
    if (dropped > 0) save();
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
    const auto inode = inodes_.find(made);
    return item.isDir && item.inode && inode != inodes_.end() && *item.inode != inode->second;
}

bool IdentityMap::removedHere(const ItemIdentifier& identifier) const {
    std::lock_guard guard(lock_);
    return retired_.contains(identifier);
}

std::optional<IdentityMap::ItemIdentifier> IdentityMap::earlierAt(const std::string& path, const ItemIdentifier& now,
                                                                 bool removedToo) const {
    const ItemIdentifier earlier = ItemMapper::pathPrefix + path;
    if (now == earlier || madeAt(now) != path) return std::nullopt;
    const bool known = std::any_of(stored_.aliases.begin(), stored_.aliases.end(),
                                   [&](const auto& entry) { return entry.second == earlier; });
    if (known) return std::nullopt;
    const bool waiting = std::any_of(stored_.pending.begin(), stored_.pending.end(),
                                     [&](const auto& entry) { return entry.second == earlier; });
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
            if (pending != stored_.pending.end() && pending->second == alias->second) {
                stored_.pending.erase(pending);  // a kept identifier the engine has caught up with
                save();
            }
            return alias->second;
        }
        if (pending == stored_.pending.end()) return fileId;
        // An item moved locally that keeps its file id as its identifier, reported at its old path before the
        // engine saw the move: the item now at that path is another one.
        const bool keptElsewhere = std::any_of(stored_.pending.begin(), stored_.pending.end(), [&](const auto& entry) {
            return entry.first != item.path && entry.second == fileId;
        });
        if (keptElsewhere) return fileId;
        auto identifier = pending->second;
        // The engine's record is of another local copy than the item made here (a pass that began before the
        // item at this path was removed and made again): the earlier item's, never this one's.
        if (differentCopy(item, identifier)) {
            if (auto earlier = earlierAt(item.path, identifier, true)) {
                stored_.aliases[fileId] = *earlier;
                save();
                return *earlier;
            }
            return fileId;
        }
        // A new item took this path right after the one before it moved away (its identifier has the "//" mark):
        // a file id reported here that no item is known by yet is the earlier item, seen by the engine before
        // its move, as long as that item still waits under its identifier elsewhere.
        if (auto earlier = earlierAt(item.path, identifier, false)) {
            stored_.aliases[fileId] = *earlier;
            save();
            return *earlier;
        }
        stored_.pending.erase(pending);
        inodes_.erase(identifier);
        if (identifier != fileId) stored_.aliases[fileId] = identifier;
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
        if (const auto at = keyOf(stored_.pending, alias->second); at && path && *at != *path) {
            stored_.aliases.erase(alias);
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
                stored_.aliases[deletedFileId] = *earlier;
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
    return keyOf(stored_.aliases, identifier);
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
    return keyOf(stored_.pending, identifier);
}

}  // namespace vellumar::kit
