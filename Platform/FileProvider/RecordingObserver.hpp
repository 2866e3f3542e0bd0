#pragma once
// A change observer for tests: keeps everything it is told, in order, and notes every breach of the
// "exactly one finish, nothing after it" rule as a fault.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/ChangeObserver.hpp"

namespace platform::fileprovider {

class RecordingObserver final : public ChangeObserver {
public:
    struct Finish {
        SyncAnchor anchor;
        bool moreComing = false;
    };

    void didUpdate(std::vector<std::shared_ptr<const Item>> items) override;
    void didDelete(std::vector<ItemIdentifier> identifiers) override;
    void finish(SyncAnchor anchor, bool moreComing) override;
    void finishWithError(std::exception_ptr error) override;

    // The items of every didUpdate, and the identifiers of every didDelete, in the order they came.
    std::vector<std::shared_ptr<const Item>> updated() const;
    std::vector<ItemIdentifier> updatedIdentifiers() const;
    std::vector<ItemIdentifier> deleted() const;
    // The first finish, when the enumeration finished with an anchor.
    std::optional<Finish> finished() const;
    // The first error, when it finished with one.
    std::exception_ptr error() const;
    // The error's ProviderError code (none for another error or none at all) and its what() text.
    std::optional<long> errorCode() const;
    std::string errorMessage() const;
    // Breaches of the finishing rule ("no finish", "a second finish", "didUpdate after the finish", ...).
    std::vector<std::string> faults() const;

private:
    void noteCall(const char* what);

    mutable std::mutex lock_;
    std::vector<std::shared_ptr<const Item>> updated_;
    std::vector<ItemIdentifier> deleted_;
    std::optional<Finish> finished_;
    std::exception_ptr error_;
    bool done_ = false;
    std::vector<std::string> faults_;
};

}  // namespace platform::fileprovider
