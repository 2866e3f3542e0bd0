#pragma once
// How an extension answers a change enumeration: sync anchors and the observer that receives the changes.
// Every enumeration ends in exactly one finish or finishWithError; nothing is reported after it.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Platform/FileProvider/Item.hpp"

namespace platform::fileprovider {

// The extension's position in its change history, as raw bytes the system keeps and hands back.
struct SyncAnchor {
    std::string bytes;
    bool operator==(const SyncAnchor&) const = default;
};

class ChangeObserver {
public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdate(std::vector<std::shared_ptr<const Item>> items) = 0;
    virtual void didDelete(std::vector<ItemIdentifier> identifiers) = 0;
    virtual void finish(SyncAnchor anchor, bool moreComing) = 0;
    // The error as it was thrown (a ProviderError, or another error passed on unchanged).
    virtual void finishWithError(std::exception_ptr error) = 0;
};

}  // namespace platform::fileprovider
