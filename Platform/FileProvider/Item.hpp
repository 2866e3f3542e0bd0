#pragma once
// What the File Provider system knows of one item: its identifiers, capabilities, content policy and version,
// and the interface every item handed to the system implements.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "Platform/FileProvider/ContentType.hpp"

namespace platform::fileprovider {

// An item's identifier: an opaque string chosen by the extension, apart from the three containers below.
using ItemIdentifier = std::string;

// The container identifiers. None holds a ":" and none can be a server file id, so the extension's own forms
// stay unambiguous beside them.
inline const ItemIdentifier rootContainer = "@root";
inline const ItemIdentifier workingSetContainer = "@workingset";
inline const ItemIdentifier trashContainer = "@trash";

// A set of capability bits.
struct ItemCapabilities {
    std::uint64_t rawValue = 0;

    static const ItemCapabilities allowsReading;            // also enumerating a folder's content
    static const ItemCapabilities allowsWriting;            // also adding sub-items
    static const ItemCapabilities allowsReparenting;
    static const ItemCapabilities allowsRenaming;
    static const ItemCapabilities allowsTrashing;
    static const ItemCapabilities allowsDeleting;
    static const ItemCapabilities allowsEvicting;
    static const ItemCapabilities allowsExcludingFromSync;

    constexpr ItemCapabilities operator|(ItemCapabilities other) const { return {rawValue | other.rawValue}; }
    constexpr bool contains(ItemCapabilities other) const { return (rawValue & other.rawValue) == other.rawValue; }
    bool operator==(const ItemCapabilities&) const = default;
};
inline constexpr ItemCapabilities ItemCapabilities::allowsReading{1};
inline constexpr ItemCapabilities ItemCapabilities::allowsWriting{2};
inline constexpr ItemCapabilities ItemCapabilities::allowsReparenting{4};
inline constexpr ItemCapabilities ItemCapabilities::allowsRenaming{8};
inline constexpr ItemCapabilities ItemCapabilities::allowsTrashing{16};
inline constexpr ItemCapabilities ItemCapabilities::allowsDeleting{32};
inline constexpr ItemCapabilities ItemCapabilities::allowsEvicting{64};
inline constexpr ItemCapabilities ItemCapabilities::allowsExcludingFromSync{128};

// Whether the system downloads an item's content when asked for it, or eagerly and keeps it.
enum class ContentPolicy : int {
    inherited = 0,
    downloadLazily = 1,
    downloadLazilyAndEvictOnRemoteUpdate = 2,
    downloadEagerlyAndKeepDownloaded = 3,
};

// An item's version: raw bytes for its content and for its metadata. The system compares them byte for byte.
struct ItemVersion {
    std::string contentVersion;
    std::string metadataVersion;
    bool operator==(const ItemVersion&) const = default;
};

class Item {
public:
    using Date = std::chrono::system_clock::time_point;

    virtual ~Item() = default;
    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual std::string filename() const = 0;
    virtual ContentType contentType() const = 0;
    virtual std::optional<std::uint64_t> documentSize() const = 0;
    virtual std::optional<Date> contentModificationDate() const = 0;
    virtual ContentPolicy contentPolicy() const = 0;
    virtual ItemCapabilities capabilities() const = 0;
    virtual ItemVersion itemVersion() const = 0;
};

}  // namespace platform::fileprovider
