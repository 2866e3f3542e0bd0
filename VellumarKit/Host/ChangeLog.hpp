#pragma once
// One namespace's change log as the File Provider system sees it: sync anchors "log:" followed by a change
// sequence number, one page of the engine's log as the answer to one change enumeration, pages narrowed to
// one folder or stripped of excluded paths, and the flag that keeps a change from being signalled twice.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/FileProvider/ChangeObserver.hpp"
#include "VellumarKit/Engine/EngineModels.hpp"
#include "VellumarKit/Host/ListingGate.hpp"

namespace vellumar::kit {

namespace ChangeLog {

using platform::fileprovider::ChangeObserver;
using platform::fileprovider::Item;
using platform::fileprovider::ItemIdentifier;
using platform::fileprovider::SyncAnchor;

// "log:" and the number in decimal.
SyncAnchor anchor(std::uint64_t seq);
// The number of a "log:" anchor: digits after an optional "+" within 64 bits ("-" only before zeros, giving
// 0); none for anything else.
std::optional<std::uint64_t> seq(const SyncAnchor& anchor);

using PageFunction = std::function<ChangePage(std::uint64_t since)>;
using ItemFunction = std::function<std::shared_ptr<const Item>(const EngineItem&)>;
using DeletedIdentifierFunction =
    std::function<ItemIdentifier(const std::string& fileId, const std::optional<std::string>& path)>;

// Answers one change enumeration from `from`: reports the page after the anchor's number once the listing is
// complete at least as far as the page reaches, and finishes up to the page's `next`. A listing that is not
// complete, or a page beyond it, finishes at `from` with nothing reported; an unreadable anchor or an
// expired page finishes with syncAnchorExpired; an error of `page` or `item` finishes with that error, with
// nothing reported before it. Every path ends in exactly one finish.
void enumerateChanges(const SyncAnchor& from, ChangeObserver& observer, const ListingState& listing,
                      const PageFunction& page, const ItemFunction& item,
                      const DeletedIdentifierFunction& deletedIdentifier);

// The change sequence number for which enumerators were last signalled.
class Signal {
public:
    // True, and remembers the number, when it differs from the one last signalled.
    bool shouldSignal(std::uint64_t changeSeq);

private:
    std::mutex lock_;
    std::uint64_t signalled_ = 0;
};

}  // namespace ChangeLog

// The path of the last change entry of the file id, when there is one.
std::optional<std::string> deletedPath(const ChangePage& page, const std::string& fileId);
// The page narrowed to the direct children of `folder` ("" for the namespace root): a file that moved out of
// the folder is reported there as deleted.
ChangePage scoped(const ChangePage& page, const std::string& folder);
// The page without the paths `excluded` excludes: a file that moved into an excluded place leaves its old
// visible place as a deletion (a synthetic "delete" entry).
ChangePage excluding(const ChangePage& page, const std::function<bool(const std::string&)>& excluded);

}  // namespace vellumar::kit
