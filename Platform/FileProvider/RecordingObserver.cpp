/*
 * Collects what a change enumeration reports, under one mutex, so the callbacks may run on another
 * thread than the one reading the results. The callbacks append to the lists and set the done
 * flag, and the getters hand out copies taken under the lock. A breach is recorded, not thrown,
 * and a second finish leaves the first outcome in place.
 */
#include "Platform/FileProvider/RecordingObserver.hpp"

#include "Platform/FileProvider/ProviderError.hpp"

namespace platform::fileprovider {

// Expects lock_ to be held by the caller. The late items are still stored after the fault is
// noted.
void RecordingObserver::noteCall(const char* what) {
    if (done_) faults_.push_back(std::string(what) + " after the finish");
}

void RecordingObserver::didUpdate(std::vector<std::shared_ptr<const Item>> items) {
    std::lock_guard guard(lock_);
    noteCall("didUpdate");
    if (items.empty()) faults_.push_back("didUpdate without items");
    for (auto& item : items) updated_.push_back(std::move(item));
}

void RecordingObserver::didDelete(std::vector<ItemIdentifier> identifiers) {
    std::lock_guard guard(lock_);
    noteCall("didDelete");
    if (identifiers.empty()) faults_.push_back("didDelete without identifiers");
    for (auto& id : identifiers) deleted_.push_back(std::move(id));
}

void RecordingObserver::finish(SyncAnchor anchor, bool moreComing) {
    std::lock_guard guard(lock_);
    if (done_) {
        faults_.push_back("a second finish");
        return;
    }
    done_ = true;
    finished_ = Finish{std::move(anchor), moreComing};
}

void RecordingObserver::finishWithError(std::exception_ptr error) {
    std::lock_guard guard(lock_);
    if (done_) {
        faults_.push_back("a second finish");
        return;
    }
    done_ = true;
    // A null error still ends the enumeration: error() and finished() both stay empty then, and
    // this fault is the sole trace.
    if (!error) faults_.push_back("finishWithError without an error");
    error_ = std::move(error);
}

std::vector<std::shared_ptr<const Item>> RecordingObserver::updated() const {
    std::lock_guard guard(lock_);
    return updated_;
}

std::vector<ItemIdentifier> RecordingObserver::updatedIdentifiers() const {
    std::lock_guard guard(lock_);
    std::vector<ItemIdentifier> ids;
    for (const auto& item : updated_) ids.push_back(item->itemIdentifier());
    return ids;
}

std::vector<ItemIdentifier> RecordingObserver::deleted() const {
    std::lock_guard guard(lock_);
    return deleted_;
}

std::optional<RecordingObserver::Finish> RecordingObserver::finished() const {
    std::lock_guard guard(lock_);
    return finished_;
}

std::exception_ptr RecordingObserver::error() const {
    std::lock_guard guard(lock_);
    return error_;
}

// error() takes and releases lock_ itself, so the rethrow runs on a copy without the lock. Holding
// lock_ here would deadlock, as the mutex is not recursive.
std::optional<long> RecordingObserver::errorCode() const {
    auto e = error();
    if (!e) return std::nullopt;
    try {
        std::rethrow_exception(e);
    } catch (const ProviderError& p) {
        return p.code();
    } catch (...) {
        return std::nullopt;
    }
}

std::string RecordingObserver::errorMessage() const {
    auto e = error();
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "an error that is not a std::exception";
    }
}

std::vector<std::string> RecordingObserver::faults() const {
    std::lock_guard guard(lock_);
    auto faults = faults_;
    // Added to the copy, so asking before the finish leaves no lasting fault.
    if (!done_) faults.push_back("no finish");
    return faults;
}

}  // namespace platform::fileprovider
