#pragma once
// The record the File Provider system receives for every file and folder of the domain, made from an
// engine item (or one made up for a mirror-only file, a synthetic folder or the root). Immutable.
//
// Versions: content = the override, else the content hash, else size "-" mtime; metadata = path "|" mtime;
// an mtime (0 when absent) in the shortest text that reads back exactly, whole numbers ending in ".0".

#include <optional>
#include <string>

#include "Platform/FileProvider/Item.hpp"
#include "VellumarKit/Engine/EngineModels.hpp"

namespace vellumar::kit {

class FileProviderItem final : public platform::fileprovider::Item {
public:
    using ItemIdentifier = platform::fileprovider::ItemIdentifier;
    using ItemCapabilities = platform::fileprovider::ItemCapabilities;

    // Every item of a namespace: reading, writing, reparenting, renaming and deleting (47).
    static const ItemCapabilities defaultCapabilities;

    // `id` defaults to ItemMapper::identifier of the entry; `capabilities` to the default set.
    FileProviderItem(EngineItem entry, ItemIdentifier parent, std::optional<ItemIdentifier> id = std::nullopt,
                     std::optional<ItemCapabilities> capabilities = std::nullopt, bool lazy = false,
                     std::optional<std::string> contentVersionOverride = std::nullopt);

    // The domain root: an empty path, its own parent.
    static FileProviderItem root();
    // The same item reporting this content version.
    FileProviderItem acknowledging(std::string contentVersion) const;

    const EngineItem& entry() const { return entry_; }
    bool lazy() const { return lazy_; }
    const std::optional<ItemCapabilities>& fixedCapabilities() const { return fixedCapabilities_; }
    const std::optional<std::string>& contentVersionOverride() const { return contentVersionOverride_; }

    ItemIdentifier itemIdentifier() const override { return itemIdentifier_; }
    ItemIdentifier parentItemIdentifier() const override { return parentItemIdentifier_; }
    // The last path component; "Vellumar" for the root.
    std::string filename() const override;
    platform::fileprovider::ContentType contentType() const override;
    std::optional<std::uint64_t> documentSize() const override;
    std::optional<Date> contentModificationDate() const override;
    platform::fileprovider::ContentPolicy contentPolicy() const override;
    ItemCapabilities capabilities() const override;
    platform::fileprovider::ItemVersion itemVersion() const override;

private:
    EngineItem entry_;
    ItemIdentifier itemIdentifier_;
    ItemIdentifier parentItemIdentifier_;
    std::optional<ItemCapabilities> fixedCapabilities_;
    bool lazy_;
    std::optional<std::string> contentVersionOverride_;
};

inline const FileProviderItem::ItemCapabilities FileProviderItem::defaultCapabilities =
    ItemCapabilities::allowsReading | ItemCapabilities::allowsWriting | ItemCapabilities::allowsReparenting |
    ItemCapabilities::allowsRenaming | ItemCapabilities::allowsDeleting;

}  // namespace vellumar::kit
