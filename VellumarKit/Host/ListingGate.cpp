/*
 * Keeps the latest listing state of one namespace under a lock and filters item lists. Opening,
 * closing and each finished pass replace the state as a whole.
 */
#include "VellumarKit/Host/ListingGate.hpp"

#include <algorithm>

namespace vellumar::kit {

ListingState ListingGate::state() const {
    std::lock_guard guard(lock_);
    return current_;
}

void ListingGate::opened() {
    std::lock_guard guard(lock_);
    current_ = ListingState::noPass();
}

void ListingGate::closed() {
    std::lock_guard guard(lock_);
    current_ = ListingState::noEngine();
}

// The old state must be read before it is replaced. After opened(), complete at 7 answers true and
// complete at 9 false; after a failure, complete at 9 answers true again.
bool ListingGate::passFinished(const std::optional<std::string>& error, std::uint64_t changeSeq) {
    std::lock_guard guard(lock_);
    bool wasComplete = current_.isComplete();
    current_ = error ? ListingState::failed(*error) : ListingState::complete(changeSeq);
    return !error && !wasComplete;
}

std::vector<EngineItem> ListingGate::visible(std::vector<EngineItem> items,
                                             const std::function<bool(const std::string&)>& excluded,
                                             bool includingExcluded) {
    if (includingExcluded) return items;
    std::erase_if(items, [&](const EngineItem& item) { return excluded(item.path); });
    return items;
}

}  // namespace vellumar::kit
