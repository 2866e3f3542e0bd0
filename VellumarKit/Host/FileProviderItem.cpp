/*
 * Presents an engine entry as a File Provider item. Identifier and parent are settled in the
 * constructor, while name, type, policy and versions are worked out from the entry on each call,
 * largely through ItemMapper. The optional constructor arguments take precedence over what the
 * entry would give, except that a pinned path overrules the lazy flag.
 */
#include "VellumarKit/Host/FileProviderItem.hpp"

#include <charconv>
#include <cmath>

#include "VellumarKit/Host/ItemMapper.hpp"

namespace vellumar::kit {

namespace fp = platform::fileprovider;

namespace {

// The shortest text that reads back as the same double: plain digits while the first digit's power of ten
// lies in [-4, 15], with ".0" after a whole number (1.5, 0.0, 1700000000.0), else the exponent form (1e-05,
// 1e+16).
std::string doubleText(double value) {
    double magnitude = std::fabs(value);
    // Zero is named separately because it lies below the lower bound yet must print as 0.0, not in
    // exponent form.
    bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                   plain ? std::chars_format::fixed : std::chars_format::scientific);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // Text of digits and a sign alone is a whole number: 1700000000 gets ".0", while 1.5 and 1e-05
    // hold another character and stay as they are.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

// entry_ is declared first and so initialised first; the default identifier must be made from it,
// since the parameter has been moved from by then.
FileProviderItem::FileProviderItem(EngineItem entry, ItemIdentifier parent, std::optional<ItemIdentifier> id,
                                   std::optional<ItemCapabilities> capabilities, bool lazy,
                                   std::optional<std::string> contentVersionOverride)
    : entry_(std::move(entry)),
      itemIdentifier_(id ? std::move(*id) : ItemMapper::identifier(entry_)),
      parentItemIdentifier_(std::move(parent)),
      fixedCapabilities_(capabilities),
      lazy_(lazy),
      contentVersionOverride_(std::move(contentVersionOverride)) {}

FileProviderItem FileProviderItem::root() {
    EngineItem entry;
    entry.kind = "dir";
    entry.isDir = true;
    entry.version = 0;
    entry.materialized = true;
    return FileProviderItem(std::move(entry), fp::rootContainer, fp::rootContainer);
}

FileProviderItem FileProviderItem::acknowledging(std::string contentVersion) const {
    FileProviderItem copy = *this;
    // Identifier, parent, capabilities and metadata version stay the same; just the content
    // version differs.
    copy.contentVersionOverride_ = std::move(contentVersion);
    return copy;
}

std::string FileProviderItem::filename() const {
    return entry_.path.empty() ? std::string("Vellumar") : ItemMapper::name(entry_.path);
}

fp::ContentType FileProviderItem::contentType() const { return ItemMapper::contentType(entry_); }

std::optional<std::uint64_t> FileProviderItem::documentSize() const {
    // A folder reports no size even when its entry carries one.
    if (entry_.isDir) return std::nullopt;
    return entry_.size;
}

std::optional<FileProviderItem::Date> FileProviderItem::contentModificationDate() const { return entry_.modified(); }

fp::ContentPolicy FileProviderItem::contentPolicy() const {
    // A pinned path skips the lazy answer and gets the mapper's policy, as an item that is not
    // lazy does.
    if (lazy_ && !ItemMapper::isPinned(entry_.path)) return fp::ContentPolicy::downloadLazily;
    return ItemMapper::contentPolicy(entry_);
}

FileProviderItem::ItemCapabilities FileProviderItem::capabilities() const {
    return fixedCapabilities_.value_or(defaultCapabilities);
}

fp::ItemVersion FileProviderItem::itemVersion() const {
    std::string mtime = doubleText(entry_.mtime.value_or(0));
    fp::ItemVersion version;
    // Without override or hash, 2048 bytes at mtime 1.5 give "2048-1.5", and an entry with neither
    // size nor mtime gives "0-0.0". With a hash, a new mtime alone changes the metadata version
    // but not the content version.
    if (contentVersionOverride_) {
        version.contentVersion = *contentVersionOverride_;
    } else if (entry_.hash) {
        version.contentVersion = *entry_.hash;
    } else {
        version.contentVersion = std::to_string(entry_.size.value_or(0)) + "-" + mtime;
    }
    version.metadataVersion = entry_.path + "|" + mtime;
    return version;
}

}  // namespace vellumar::kit
