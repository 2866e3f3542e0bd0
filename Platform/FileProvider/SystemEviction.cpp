// The system's eviction of downloaded content, kept apart from the item operations in System.cpp.
#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/FileProvider/System.hpp"

namespace platform::fileprovider {

namespace fs = std::filesystem;

void System::evict(const ItemIdentifier& identifier) {
    auto item = table_.item(identifier);
    if (!item) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + identifier);
    if (item->isFolder()) {
        std::optional<ProviderError> kept;
        for (const StoredItem& child : table_.children(identifier)) {
            try {
                evict(child.identifier);
            } catch (const ProviderError& e) {
                if (!e.is(ProviderError::fileProviderDomain, ProviderError::nonEvictable)) throw;
                kept = e;
            }
        }
        if (kept) throw *kept;
        return;
    }
    // A local-only file's bytes exist nowhere else.
    if (item->localOnly || item->policy == ContentPolicy::downloadEagerlyAndKeepDownloaded) {
        throw ProviderError::fileProvider(ProviderError::nonEvictable, item->name + " is kept downloaded");
    }
    // Not while the item's content is being fetched or written: the fetch would mark it downloaded again.
    ItemLock held(*this, identifier);
    if (auto current = table_.item(identifier); current && current->downloaded) {
        table_.setDownloaded(identifier, false);
        std::error_code ignored;
        fs::remove(storePath(identifier), ignored);
    }
}

}  // namespace platform::fileprovider
