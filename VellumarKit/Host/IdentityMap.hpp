#pragma once
// The identifiers of one namespace's items that the File Provider system must keep seeing: an item created
// locally is "path:" + its path until the server gives it a file id, and keeps that identifier afterwards
// (its file id becomes an alias of it, for good). An item moved locally keeps the identifier it had until
// the engine reports it at its new path.
//
// Kept in the namespace's identity file (fileprovider/ids/<ns>.json): {"pending": {path: identifier},
// "aliases": {fileId: identifier}}, compact JSON, and its journal beside it (<ns>.journal): the changes made
// since, one JSON line each (["pending", path, identifier] sets an entry, ["pending", path] drops it; the same
// with "aliases"), appended and flushed by every save, so that a save costs the same however many entries
// the map holds. Once the journal outgrows the file it is folded into it: the file is replaced atomically
// and the journal emptied. Saves, folds and loads hold an exclusive flock on ".lock" in the file's folder
// (a restarted extension can overlap the old one: the fold keeps what both appended); both files have mode
// 0600 (they list the user's paths). The tables in memory stay authoritative: a failed save is ignored and
// the next one tries again with its changes too. Nothing reports a failure.

#include <filesystem>
#include <deque>
#include <set>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileProvider/Item.hpp"
#include "VellumarKit/Engine/EngineModels.hpp"

namespace vellumar::kit {

class IdentityMap {
public:
    using ItemIdentifier = platform::fileprovider::ItemIdentifier;

    // Ordered maps, so that "the first entry met" of a value held twice is always the same one.
    struct Stored {
        std::map<std::string, std::string> pending;  // path -> "path:" + path, or an identifier kept (keep)
        std::map<std::string, std::string> aliases;  // file id -> the pending identifier it keeps
        bool operator==(const Stored&) const = default;
    };

    // Loads the file; a missing, unreadable or undecodable one gives empty tables.
    explicit IdentityMap(std::filesystem::path file);
    IdentityMap(const IdentityMap&) = delete;
    IdentityMap& operator=(const IdentityMap&) = delete;

    const std::filesystem::path& file() const { return file_; }
    // The journal of an identity file.
    static std::filesystem::path journalOf(const std::filesystem::path& file);
    Stored stored() const;

    // An item was created locally at the path: "path:" + path, or "path:" + path + "//" + n while another item
    // still holds that identifier. `inode` is a new folder's, when known.
    void created(const std::string& path, std::optional<std::uint64_t> inode = std::nullopt);
    // The item waiting at the path (made or moved here, not reported yet) has a local copy of this inode now
    // (a write replaces a file's copy, a move keeps it): the engine's record of that copy is this item's.
    void copied(const std::string& path, std::uint64_t inode);
    // Carries the pending identifiers of `from` and everything under it to `to`.
    void moved(const std::string& from, const std::string& to);
    // Items about to be changed locally (moved) keep these identifiers (by path) until the engine has seen
    // the change: pending entries, which `moved` carries along. An entry whose identifier is the file id the
    // engine then reports at its path is dropped without forming an alias.
    void keep(const std::map<std::string, ItemIdentifier>& identifiers);
    // An item about to be moved that the engine already knows by its file id: the "path:" identifier it keeps
    // becomes its file id's alias now, so that the engine's report of it at its old path can't take the
    // identifier of a new item made there meanwhile.
    void aliasKept(const std::string& fileId, const ItemIdentifier& identifier);
    // A file about to be replaced by a rename or deleted: its identifier stays its file id's (even when that is the file
    // id itself), so that the engine's report of it, or of its deletion, at that path can't take the identifier
    // of the file that replaced it.
    void replaced(const std::string& fileId, const ItemIdentifier& identifier);
    // The item at the path, and everything under it, was removed locally: their pending entries go.
    void removed(const std::string& path);
    // Whether the item with this identifier was removed or replaced by this process: a record of it the engine
    // still holds is from before that.
    bool removedHere(const ItemIdentifier& identifier) const;

    // The identifier of an engine item within the namespace: the root container for the empty path; for a
    // file id its alias (a pending entry of its path with that identifier has been reached and goes), else
    // the pending identifier of its path (which becomes the file id's alias), else the file id; without a
    // file id the pending identifier of its path, else "path:" + path.
    ItemIdentifier identifier(const EngineItem& item);
    // The identifier a deleted item was reported under: its alias, else its path's pending identifier, else
    // the file id.
    ItemIdentifier identifier(const std::string& deletedFileId, const std::optional<std::string>& path);
    // For a "path:" identifier, the file id whose alias it is.
    std::optional<std::string> fileId(const ItemIdentifier& identifier);
    // The path a "path:" identifier was made at: "path:" + path, or with the "//" + n mark; none for another one.
    static std::optional<std::string> madeAt(const ItemIdentifier& identifier);
    // The pending identifier of the path.
    std::optional<ItemIdentifier> pendingAt(const std::string& path);
    // The path of the pending entry with this identifier.
    std::optional<std::string> provisionalPath(const ItemIdentifier& identifier);

    // The file's bytes, and back: both keys required, every value a string, other members ignored.
    static std::optional<std::string> encode(const Stored& stored);
    static std::optional<Stored> decode(std::string_view bytes);

private:
    enum class Table { pending, aliases };
    struct Change {
        Table table;
        std::string key;
        std::optional<std::string> value;  // none: dropped
    };
    // value -> the keys holding it, so that lookups by identifier don't look at every entry.
    using Holders = std::map<std::string, std::set<std::string>>;

    // The entries change only through these (with lock_ held): they keep the holders and the unsaved changes.
    void put(Table table, const std::string& key, const std::string& value);
    void drop(Table table, const std::string& key);
    static void unhold(Holders& holders, const std::string& value, const std::string& key);
    // The first key (in order) holding the value.
    static std::optional<std::string> firstHolder(const Holders& holders, const std::string& value);
    // The file and its journal as on disk (with the flock held); none when the file can't be decoded.
    std::optional<Stored> load() const;
    static void replay(Stored& stored, std::string_view lines);
    void save();     // with lock_ held
    void compact();  // with lock_ and the flock held
    void retire(const ItemIdentifier& identifier);  // with lock_ held
    // Whether the engine's record is of another local copy than the item made here under `made`.
    bool differentCopy(const EngineItem& item, const ItemIdentifier& made) const;  // with lock_ held
    // Whether the engine's record is of a local copy of the item made or moved here under `made`.
    bool sameCopy(const EngineItem& item, const ItemIdentifier& made) const;  // with lock_ held

    const std::filesystem::path file_;
    const std::filesystem::path journal_;
    mutable std::mutex lock_;
    Stored stored_;
    Holders pendingHolders_, aliasHolders_;
    std::vector<Change> changes_;  // not yet in the journal
    // Pending identifiers of items removed by this process: never handed out again, so that the engine's late
    // report of a removed item can't reach the item made at its path afterwards (the oldest are forgotten).
    std::set<ItemIdentifier> retired_;
    std::deque<ItemIdentifier> retiredOrder_;
    // The inodes of the local copies of items made or moved here by this process, until the engine reports them.
    std::map<ItemIdentifier, std::set<std::uint64_t>> inodes_;
    // The identifier an item at `path` had before the one there now, when the one there now was made after it
    // (its identifier has the "//" mark) and the earlier one still waits elsewhere (or, `removedToo`, was
    // removed here: only a deletion can be of an item that may never have been reported).
    std::optional<ItemIdentifier> earlierAt(const std::string& path, const ItemIdentifier& now, bool removedToo) const;
};

}  // namespace vellumar::kit
