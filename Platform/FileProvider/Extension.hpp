#pragma once
// What the File Provider system asks of an extension: items, listings, anchors and change enumerations, item
// contents, and the three item operations. Every call may block and throws ProviderError (or another error,
// which the system reports as an I/O failure). The system never calls it on a file-system thread while an
// enumeration of its own would be needed to answer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/FileProvider/ChangeObserver.hpp"
#include "Platform/FileProvider/Item.hpp"
#include "Platform/FileProvider/ItemFields.hpp"

namespace platform::fileprovider {

using ItemPtr = std::shared_ptr<const Item>;

// Told by a fetch as the content comes in, so that readers need not wait for all of it: the first `bytes` bytes
// of `file` (the file being written, which becomes the destination by rename and keeps its inode) are final and
// checked; `whole` once all of the content is (checked as a whole too). False asks the fetch to stop and fail.
// An extension that can't tell progress never calls it.
using FetchProgress = std::function<bool(const std::filesystem::path& file, std::uint64_t bytes, bool whole)>;

class Extension {
public:
    virtual ~Extension() = default;

    virtual ItemPtr item(const ItemIdentifier& identifier) = 0;
    // The items of a container; for workingSetContainer every item the system should know.
    virtual std::vector<ItemPtr> enumerateItems(const ItemIdentifier& container) = 0;
    virtual SyncAnchor currentAnchor() = 0;
    // The working set's changes since the anchor; ends in one finish or finishWithError (syncAnchorExpired
    // when the anchor is too old: the system then lists the whole working set again).
    virtual void enumerateChanges(const SyncAnchor& from, ChangeObserver& observer) = 0;

    // Writes the item's content (the requested version, or the newest when none) to `destination`, telling
    // `progress` (when set) as it comes in.
    virtual ItemPtr fetchContents(const ItemIdentifier& identifier, const std::optional<ItemVersion>& requested,
                                  const std::filesystem::path& destination, const FetchProgress& progress) = 0;
    // The template gives parent, file name and type; `contents` is the new file's content (none for a folder).
    virtual ItemPtr createItem(const Item& itemTemplate, const std::optional<std::filesystem::path>& contents) = 0;
    // `item` carries the changed fields' new values; `contents` is set when ItemFields::contents changed.
    virtual ItemPtr modifyItem(const Item& item, const ItemVersion& baseVersion, ItemFields changedFields,
                               const std::optional<std::filesystem::path>& contents) = 0;
    virtual void deleteItem(const ItemIdentifier& identifier, const ItemVersion& baseVersion) = 0;

    // Whether the bytes of content version `held` are those of `reported` as well (an extension that answers a
    // write with a provisional version and later reports the final one for the same bytes): the system then
    // keeps the bytes it holds instead of fetching them again. Only equal versions, unless the extension knows.
    virtual bool sameContents(const std::string& held, const std::string& reported) { return held == reported; }

    // The set of items whose content is on this machine changed (a fetch, new content), told once the system
    // has recorded it. From any thread; must not block.
    virtual void materializedItemsDidChange() {}
};

}  // namespace platform::fileprovider
