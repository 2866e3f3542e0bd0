/*
 * Decides whether a deletion stays on this machine or goes on to the server. An excluded path is
 * handled by deleteLocally(), which first evicts what the engine holds and then removes local
 * files it doesn't list. Other items go through the mirror, or through the engine when only a
 * placeholder exists.
 */
#include "VellumarKit/Mirror/ItemDeletion.hpp"

#include <set>
#include <string>
#include <vector>

#include "Platform/FileProvider/ProviderError.hpp"

namespace vellumar::kit::ItemDeletion {
namespace {

using platform::fileprovider::ProviderError;

// Paths compared as Unicode text: a local name in another normalisation form is still the engine's file.
std::string keyOf(const std::string& path) { return Exclusion::key(path); }

// The item at the path and, for a folder, everything the listings show below it.
void gather(const Mirror& mirror, const LocalEntry& entry, std::vector<LocalEntry>& out) {
    out.push_back(entry);
    if (!entry.isDir) return;
    for (const LocalEntry& child : mirror.entries(entry.path)) gather(mirror, child, out);
}

Outcome deleteLocally(const std::string& path, const Mirror& mirror, DeletionEngine& engine) {
    // The added slash keeps siblings out: deleting "a" matches "a/b" but not "ab".
    const std::string below = path + "/";
    std::set<std::string> known;
    for (const EngineItem& item : engine.listAll()) {
        if (item.path != path && !item.path.starts_with(below)) continue;
        // Noted before the filters below, so a file the engine lists but that isn't evicted, such
        // as one without a fileId, is also spared by the second loop.
        known.insert(keyOf(item.path));
        if (item.isDir || !item.fileId || !item.materialized) continue;
        try {
            Mirror::checked(item.path);
        } catch (const MirrorError&) {
            continue;
        }
        if (mirror.exists(item.path)) engine.evict(item.path);
    }
    std::vector<LocalEntry> local;
    if (auto top = mirror.entry(path)) gather(mirror, *top, local);
    for (const LocalEntry& entry : local) {
        if (entry.isDir || known.contains(keyOf(entry.path))) continue;
        Mirror::checked(entry.path);
        if (mirror.exists(entry.path)) mirror.remove(entry.path, false);
    }
    return Outcome::localOnly;
}

}  // namespace

Outcome deleteItem(const EngineItem& item, bool recursive, const std::function<bool()>& hasChildren,
                   const Mirror& mirror, DeletionEngine& engine, Exclusion& exclusions) {
    const std::string& path = item.path;
    if (exclusions.covers(path)) return deleteLocally(path, mirror, engine);
    if (item.isDir) {
        // hasChildren() is asked only for a non-recursive deletion.
        if (!recursive && hasChildren()) {
            throw ProviderError::fileProvider(ProviderError::directoryNotEmpty, path + " is not empty");
        }
        mirror.remove(path, recursive);
        return Outcome::server;
    }
    // With no local file there is nothing for the mirror to remove, so the engine has to be told.
    if (!item.materialized && !mirror.exists(path)) {
        engine.deletePlaceholder(path);
        return Outcome::server;
    }
    mirror.remove(path, recursive);
    return Outcome::server;
}

}  // namespace vellumar::kit::ItemDeletion
