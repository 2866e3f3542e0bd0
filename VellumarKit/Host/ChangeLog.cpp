/*
 * Turns pages of the engine's change log into the answers a file provider's change enumeration
 * expects. A sync anchor carries a log position as text; enumerateChanges decodes it, fetches the
 * page after it, and reports updates and deletions to the observer, ending with either finish or
 * finishWithError. A page is held back while it runs past the last complete pass. The page filters
 * narrow a page to one folder or hide excluded paths, but keep its next position, so paging
 * advances the same way in a filtered view.
 */
#include "VellumarKit/Host/ChangeLog.hpp"

#include <limits>
#include <string_view>

#include "Platform/FileProvider/ProviderError.hpp"
#include "paths/utf8.hpp"

namespace vellumar::kit {

namespace ChangeLog {

using platform::fileprovider::ProviderError;

namespace {

constexpr std::string_view prefix = "log:";

// An empty string doesn't count as zeros, so "log:-" is refused while "log:-0" reads as 0.
bool allZeros(std::string_view digits) {
    return !digits.empty() && digits.find_first_not_of('0') == std::string_view::npos;
}

[[noreturn]] void expired(const char* why) {
    throw ProviderError::fileProvider(ProviderError::syncAnchorExpired, why);
}

}  // namespace

// Position 42 becomes "log:42", which seq reads back.
SyncAnchor anchor(std::uint64_t seq) { return {std::string(prefix) + std::to_string(seq)}; }

std::optional<std::uint64_t> seq(const SyncAnchor& anchor) {
    // rest is a view into text, so text must stay alive and unchanged while the digits are read.
    std::string text = paths::lossy_utf8(anchor.bytes);
    std::string_view rest(text);
    if (!rest.starts_with(prefix)) return std::nullopt;
    rest.remove_prefix(prefix.size());
    if (rest.starts_with('-')) {
        if (allZeros(rest.substr(1))) return 0;
        return std::nullopt;
    }
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With value 1844674407370955161 a next digit of 5
        // gives exactly the 64-bit maximum and passes, while a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

void enumerateChanges(const SyncAnchor& from, ChangeObserver& observer, const ListingState& listing,
                      const PageFunction& page, const ItemFunction& item,
                      const DeletedIdentifierFunction& deletedIdentifier) {
    // Finishing at the same anchor with nothing more to come loses no change: the next enumeration
    // starts from the same position.
    if (!listing.isComplete()) return observer.finish(from, false);
    // Read before the page is fetched, so changes logged in between count as beyond it and are
    // held back.
    std::uint64_t reached = listing.changeSeq();
    std::vector<std::shared_ptr<const Item>> updated;
    std::vector<ItemIdentifier> deleted;
    ChangePage changes;
    bool beyond = false;
    try {
        auto since = seq(from);
        if (!since) expired("the sync anchor is not a change log position");
        changes = page(*since);
        if (changes.expired) expired("the change log no longer reaches back to the sync anchor");
        // A page that reaches past the last complete pass waits until a pass completes that far.
        beyond = reached < changes.next;
        for (const auto& change : changes.changes) beyond = beyond || change.seq > reached;
        if (!beyond) {
            // Both callbacks may throw, so the results are gathered before the observer hears
            // anything. A failure then gives one error and no partial update.
            for (const auto& record : changes.items) updated.push_back(item(record));
            for (const auto& id : changes.deletedIds) {
                deleted.push_back(deletedIdentifier(id, deletedPath(changes, id)));
            }
        }
    } catch (...) {
        return observer.finishWithError(std::current_exception());
    }
    if (beyond) return observer.finish(from, false);
    if (!updated.empty()) observer.didUpdate(std::move(updated));
    if (!deleted.empty()) observer.didDelete(std::move(deleted));
    // The new anchor is handed out only after the updates and deletions, so it never covers
    // changes the observer wasn't told about.
    observer.finish(anchor(changes.next), changes.more);
}

// True when the position differs from the last one signalled, even if it is lower. The lock makes
// compare and store one step, so two threads with the same new position can't both get true.
bool Signal::shouldSignal(std::uint64_t changeSeq) {
    std::lock_guard guard(lock_);
    if (changeSeq == signalled_) return false;
    signalled_ = changeSeq;
    return true;
}

}  // namespace ChangeLog

namespace {

// "docs/a.txt" gives "docs", and a top-level "a.txt" gives the empty string, which is how the root
// folder is written.
std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The page with its changes, next, more and expired, and no items or deleted ids yet.
ChangePage emptied(const ChangePage& page) {
    ChangePage out = page;
    out.items.clear();
    out.deletedIds.clear();
    return out;
}

// Searches from the newest change back. The pointer leads into page.changes, so it is valid only
// while that list lives unmodified.
const ChangePage::Change* lastChangeOf(const ChangePage& page, const std::string& fileId) {
    for (auto it = page.changes.rbegin(); it != page.changes.rend(); ++it) {
        if (it->fileId == fileId) return &*it;
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> deletedPath(const ChangePage& page, const std::string& fileId) {
    if (const auto* change = lastChangeOf(page, fileId)) return change->path;
    return std::nullopt;
}

// Keeps direct children only: for "docs", "docs/a.txt" stays and "docs/x/b.txt" goes. A deleted id
// without a change record is dropped, since its folder can't be told.
ChangePage scoped(const ChangePage& page, const std::string& folder) {
    ChangePage out = emptied(page);
    for (const auto& item : page.items) {
        if (parentOf(item.path) == folder) out.items.push_back(item);
    }
    for (const auto& id : page.deletedIds) {
        const auto* change = lastChangeOf(page, id);
        if (change && parentOf(change->path) == folder) out.deletedIds.push_back(id);
    }
    // Files now elsewhere that moved out of the folder: gone from its listing.
    for (const auto& item : page.items) {
        if (parentOf(item.path) == folder || !item.fileId) continue;
        // A file moved from "docs/a.txt" to "old/a.txt" is reported deleted in "docs". The break
        // adds its id once, however many of its changes match.
        for (const auto& change : page.changes) {
            if (change.fileId == *item.fileId && change.oldPath && parentOf(*change.oldPath) == folder) {
                out.deletedIds.push_back(*item.fileId);
                break;
            }
        }
    }
    return out;
}

ChangePage excluding(const ChangePage& page, const std::function<bool(const std::string&)>& excluded) {
    ChangePage out = emptied(page);
    for (const auto& item : page.items) {
        if (!excluded(item.path)) out.items.push_back(item);
    }
    for (const auto& id : page.deletedIds) {
        const auto* change = lastChangeOf(page, id);
        // An id without a change record is kept here, unlike in scoped, because nothing shows that
        // its path was excluded.
        if (!change || !excluded(change->path)) out.deletedIds.push_back(id);
    }
    // Files that moved into an excluded place: their old, visible place reports them deleted.
    for (const auto& item : page.items) {
        if (!item.fileId || !excluded(item.path)) continue;
        for (auto it = page.changes.rbegin(); it != page.changes.rend(); ++it) {
            if (it->fileId == *item.fileId && it->oldPath && !excluded(*it->oldPath)) {
                out.deletedIds.push_back(*item.fileId);
                // Added at the end so that deletedPath, which searches from the back, finds the
                // old visible path and not the excluded one. It reuses the move's seq, so the page
                // reaches no further than before.
                out.changes.push_back(ChangePage::Change{it->seq, *item.fileId, "delete", *it->oldPath, std::nullopt});
                break;
            }
        }
    }
    return out;
}

}  // namespace vellumar::kit
