/*
 * Plays the extension's server from a flat map of entries and a list of changes, so that tests can
 * alter the remote side and look at what reached it. put and drop change an entry and append to
 * the history, which enumerateChanges replays from an anchor. Creates, modifications and deletes
 * coming through the extension interface change the entries and are logged in calls, but add
 * nothing to the history. One mutex guards this state; it is released before observers, progress
 * callbacks or the hook between two halves run.
 */
#pragma once
// An extension over a server in memory, for tests of the File Provider system.

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/FileProvider/Extension.hpp"
#include "Platform/FileProvider/ItemTable.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Files/SharedFile.hpp"

namespace fakes {

using platform::fileprovider::ChangeObserver;
using platform::fileprovider::ContentPolicy;
using platform::fileprovider::ContentType;
using platform::fileprovider::Extension;
using platform::fileprovider::Item;
using platform::fileprovider::ItemFields;
using platform::fileprovider::ItemIdentifier;
using platform::fileprovider::ItemPtr;
using platform::fileprovider::ItemVersion;
using platform::fileprovider::ProviderError;
using platform::fileprovider::rootContainer;
using platform::fileprovider::StoredItem;
using platform::fileprovider::SyncAnchor;

// A server in memory with a numbered change history; anchors are history positions.
class FakeExtension final : public Extension {
public:
    // Tests fill this by position, as in {"d", "a.txt", false, "alpha"}, so the order of the
    // fields matters.
    struct Entry {
        ItemIdentifier parent = rootContainer;
        std::string name;
        bool folder = false;
        std::string bytes;
        // make reports this one number as both parts of the item's version, so a mere rename also
        // gives a new content version.
        int version = 1;
        ContentPolicy policy = ContentPolicy::downloadLazily;
    };

    // Not recursive: methods that hold it build items with make, as calling item would deadlock.
    std::mutex lock;
    std::map<ItemIdentifier, Entry> entries;
    std::vector<std::pair<ItemIdentifier, bool>> history;  // (item, deleted)
    // At 0 no anchor is too old; a test raises it to have smaller anchors answered with
    // syncAnchorExpired.
    std::size_t oldestAnchor = 0;                           // anchors before it have expired
    std::set<std::string> refusedNames;                     // creates answered excludedFromSync
    // Counted when a fetch begins, so failed ones are included.
    std::map<ItemIdentifier, int> fetches;
    std::map<ItemIdentifier, int> uses;  // reports of a last use
    // Refused creates are logged too; modifications turned down as out of date and mere uses are
    // not.
    std::vector<std::string> calls;
    int listings = 0;
    int nextId = 1;
    // Which content versions it says hold the same bytes (besides equal ones).
    std::function<bool(const std::string& held, const std::string& reported)> sameBytes;
    // Folders the server now knows by another identifier, unreported: items placed into them get the new one.
    std::map<ItemIdentifier, ItemIdentifier> knownAs;
    // Follows a single step, not a chain of renamings. Takes no lock itself; the callers here hold
    // it.
    ItemIdentifier current(const ItemIdentifier& id) const {
        auto it = knownAs.find(id);
        return it == knownAs.end() ? id : it->second;
    }

    // Server-side changes.
    void put(const ItemIdentifier& id, Entry entry) {
        std::lock_guard guard(lock);
        // An entry that exists goes one version up whatever the caller passed: a second put of "a"
        // makes it version 2. A new one, or one put again after a drop, keeps the version given, 1
        // by default.
        if (auto old = entries.find(id); old != entries.end()) entry.version = old->second.version + 1;
        entries[id] = std::move(entry);
        history.emplace_back(id, false);
    }
    void drop(const ItemIdentifier& id) {
        std::lock_guard guard(lock);
        entries.erase(id);
        history.emplace_back(id, true);
    }

    // Call with the lock held. An unknown identifier throws std::out_of_range from at, not a
    // ProviderError.
    ItemPtr make(const ItemIdentifier& id) {
        const Entry& e = entries.at(id);
        auto item = std::make_shared<StoredItem>();
        item->identifier = id;
        item->parent = e.parent;
        item->name = e.name;
        item->type = e.folder ? ContentType::folder().identifier() : ContentType::data().identifier();
        item->size = e.bytes.size();
        item->policy = e.policy;
        item->version = {std::to_string(e.version), std::to_string(e.version)};
        return item;
    }

    ItemPtr item(const ItemIdentifier& id) override {
        std::lock_guard guard(lock);
        return make(id);
    }
    // The container asked for is ignored: the whole table is returned in identifier order, and
    // each item's parent tells where it belongs.
    std::vector<ItemPtr> enumerateItems(const ItemIdentifier&) override {
        std::lock_guard guard(lock);
        ++listings;
        std::vector<ItemPtr> all;
        for (const auto& [id, entry] : entries) all.push_back(make(id));
        return all;
    }
    SyncAnchor currentAnchor() override {
        std::lock_guard guard(lock);
        return {std::to_string(history.size())};
    }
    void enumerateChanges(const SyncAnchor& from, ChangeObserver& observer) override {
        std::unique_lock guard(lock);
        const std::size_t start = std::stoul(from.bytes);
        if (start < oldestAnchor) {
            guard.unlock();
            observer.finishWithError(std::make_exception_ptr(
                ProviderError::fileProvider(ProviderError::syncAnchorExpired, "anchor expired")));
            return;
        }
        // One change per batch, so "more coming" is exercised.
        const std::size_t end = std::min(history.size(), start + 1);
        std::vector<ItemPtr> updated;
        std::vector<ItemIdentifier> deleted;
        for (std::size_t i = start; i < end; ++i) {
            const auto& [id, gone] = history[i];
            // A record says only that an item changed; what is told is its state now. For an item
            // put and later dropped, even the first record becomes a deletion, since make would
            // throw for it.
            if (gone || !entries.contains(id)) {
                deleted.push_back(id);
            } else {
                updated.push_back(make(id));
            }
        }
        const bool more = end < history.size();
        // The observer may call back into this extension, which would deadlock with the lock held.
        guard.unlock();
        if (!updated.empty()) observer.didUpdate(updated);
        if (!deleted.empty()) observer.didDelete(deleted);
        observer.finish({std::to_string(end)}, more);
    }
    // When set, a fetch writes its bytes in two halves beside the destination, telling the progress after each,
    // and calls this between them (unlocked); what it throws fails the fetch.
    std::function<void(const ItemIdentifier&)> betweenHalves;
    // The requested version is ignored; the bytes held at the start of the call are served.
    ItemPtr fetchContents(const ItemIdentifier& id, const std::optional<ItemVersion>&, const std::filesystem::path& destination,
                          const platform::fileprovider::FetchProgress& progress) override {
        std::unique_lock guard(lock);
        ++fetches[id];
        const std::string bytes = entries.at(id).bytes;
        const auto between = betweenHalves;
        // Without the hook or a progress callback the file is written in one go under the lock,
        // and no progress is told.
        if (!between || !progress) {
            platform::files::writeAtomically(destination, bytes);
            return make(id);
        }
        // A hook may block for long; other calls must still get through meanwhile.
        guard.unlock();
        const std::filesystem::path part = destination.string() + ".part";
        const auto cancelled = [] { return ProviderError("NSPOSIXErrorDomain", ECANCELED, "fetch stopped"); };
        try {
            // The temporary stream closes at the end of the statement, so the half is in the file
            // before progress names it. Five bytes are split into 2 and 3.
            std::ofstream(part, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
            if (!progress(part, bytes.size() / 2, false)) throw cancelled();
            between(id);
            std::ofstream(part, std::ios::binary | std::ios::app) << bytes.substr(bytes.size() / 2);
            if (!progress(part, bytes.size(), true)) throw cancelled();
            // The destination appears only when whole; until then the bytes are in the .part file
            // alone.
            std::filesystem::rename(part, destination);
        } catch (...) {
            // The error_code form does not throw, so the exception that stopped the fetch is the
            // one passed on.
            std::error_code ignored;
            std::filesystem::remove(part, ignored);
            throw;
        }
        guard.lock();
        return make(id);
    }
    ItemPtr createItem(const Item& draft, const std::optional<std::filesystem::path>& contents) override {
        std::lock_guard guard(lock);
        calls.push_back("create " + draft.filename());
        if (refusedNames.contains(draft.filename())) {
            throw ProviderError::fileProvider(ProviderError::excludedFromSync, "excluded");
        }
        const ItemIdentifier id = "new-" + std::to_string(nextId++);
        // The parent goes through current, so a draft for a folder the server has renumbered lands
        // under the new identifier. Folders, and files without readable contents, get empty bytes.
        entries[id] = {current(draft.parentItemIdentifier()), draft.filename(),
                       draft.contentType() == ContentType::folder(),
                       contents ? platform::files::readFile(*contents).value_or("") : ""};
        return make(id);
    }
    ItemPtr modifyItem(const Item& item, const ItemVersion& base, ItemFields fields,
                       const std::optional<std::filesystem::path>& contents) override {
        std::lock_guard guard(lock);
        Entry& e = entries.at(item.itemIdentifier());
        // Compared before anything is changed, so a stale edit leaves the entry as it was. Only
        // the content part of the base version counts.
        if (base.contentVersion != std::to_string(e.version)) {
            throw ProviderError::fileProvider(ProviderError::versionOutOfDate, "changed on the server");
        }
        // A use of the item (its last-used date alone) is counted apart and changes no version.
        if (fields == ItemFields{ItemFields::lastUsedDate}) {
            ++uses[item.itemIdentifier()];
            return make(item.itemIdentifier());
        }
        calls.push_back("modify " + item.itemIdentifier() + " fields " + std::to_string(fields.rawValue));
        // Contents among the fields requires a path to be given. Parent and name are taken from
        // the item whatever the fields say.
        if (fields.contains(ItemFields::contents)) e.bytes = platform::files::readFile(*contents).value_or("");
        e.parent = current(item.parentItemIdentifier());
        e.name = item.filename();
        ++e.version;
        return make(item.itemIdentifier());
    }
    bool sameContents(const std::string& held, const std::string& reported) override {
        return held == reported || (sameBytes && sameBytes(held, reported));
    }
    std::function<void()> onMaterialized;  // called at each report that the downloaded set changed
    void materializedItemsDidChange() override {
        if (onMaterialized) onMaterialized();
    }
    // No version check is made, and an unknown identifier is logged without failing. Children of a
    // deleted folder stay in the table.
    void deleteItem(const ItemIdentifier& id, const ItemVersion&) override {
        std::lock_guard guard(lock);
        calls.push_back("delete " + id);
        entries.erase(id);
    }
};

}  // namespace fakes
