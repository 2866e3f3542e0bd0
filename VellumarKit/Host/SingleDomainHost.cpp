/*
 * Presents one File Provider domain that joins the personal namespace with a folder of
 * organization namespaces, whose NamespaceHosts are made on first use and kept in hosts_.
 * Identifiers and paths are resolved by target() and targetForPath() to a host and a path inside
 * it, and results go back through DomainMap, which ties an identifier to its namespace.
 * enumerateChanges() drops the hosts of lost organizations, waits for announced changes, then
 * reads the change logs and finishes with a new anchor. lock_ guards hosts_, the record of hints
 * acted on and the settings, and is released before a host is retired or waited for.
 */
#include "VellumarKit/Host/SingleDomainHost.hpp"

#include <set>
#include <unordered_map>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "VellumarKit/Engine/DomainEngine.hpp"
#include "VellumarKit/Host/DomainAnchor.hpp"
#include "VellumarKit/Host/DomainMap.hpp"
#include "VellumarKit/Host/ItemMapper.hpp"
#include "VellumarKit/Mirror/Exclusion.hpp"
#include "VellumarKit/Mirror/Mirror.hpp"

namespace vellumar::kit {

namespace fp = platform::fileprovider;
using fp::ProviderError;

namespace {

ProviderError noSuchItem(const std::string& what) {
    return ProviderError::fileProvider(ProviderError::noSuchItem, "no such item: " + what);
}

const char* const crossNamespaceMove =
    "Moving between Personal and an organization (or two organizations) isn't supported; copy it instead.";

// Makes a record for a folder that has none in any engine, such as the organizations folder.
// Version 0 marks it as not committed.
EngineItem folderEntry(std::string path) {
    EngineItem entry;
    entry.path = std::move(path);
    entry.kind = "dir";
    entry.isDir = true;
    entry.version = 0;
    entry.materialized = true;
    return entry;
}

// An unknown membership is not an empty one. Callers test this before relying on `orgs`, or they
// would take the organizations for gone while the list merely can't be told.
bool listsOrgs(const Membership::Snapshot& snapshot) { return snapshot.kind != Membership::Snapshot::Case::unknown; }

bool contains(const std::vector<std::string>& list, const std::string& value) {
    for (const auto& each : list) {
        if (each == value) return true;
    }
    return false;
}

std::string describe(const NamespaceHost::CatchUp& result) {
    switch (result.kind) {
        case NamespaceHost::CatchUp::Case::failed: return "failed: " + result.error;
        case NamespaceHost::CatchUp::Case::notAhead: return "notAhead";
        case NamespaceHost::CatchUp::Case::caughtUp: return "caughtUp";
        case NamespaceHost::CatchUp::Case::timedOut: return "timedOut";
    }
    return "notAhead";
}

// A name handed in by the system must stay one component of its parent folder.
bool isPlainName(const std::string& name) {
    // A slash would put the item into another folder, and a NUL would cut the path short in a C
    // file call: "a", NUL, "b" would name "a".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

platform::dispatch::Dispatcher& SingleDomainHost::defaultDispatcher() {
    return platform::dispatch::SystemDispatcher::shared();
}

// The one serial queue made here is handed to the hosts of all namespaces, so their evictions run
// one after another. layout_ must stay declared ahead of the members built from it, because
// members are initialised in the order of declaration, not of this list.
SingleDomainHost::SingleDomainHost(AppGroupLayout layout, NamespaceHost::Hooks hooks,
                                   platform::dispatch::Dispatcher& dispatcher)
    : layout_(std::move(layout)),
      membership_(layout_.orgs()),
      policies_(layout_.policyOverrides()),
      dispatcher_(dispatcher),
      writes_(dispatcher.serialQueue(platform::bundle::Bundle::main().identifier() + ".FileProvider.writes",
                                     platform::dispatch::QoS::userInitiated)),
      hooks_(std::move(hooks)),
      hints_(layout_),
      log_(platform::bundle::Bundle::main().identifier() + ".FileProvider", "extension") {
    // Holds the dispatcher by reference, so the dispatcher has to outlive this host and the copies
    // of this function that changeSet() takes.
    retryLater_ = [&dispatcher](Closure work) {
        dispatcher.global(platform::dispatch::QoS::defaultQoS)
            ->after(platform::dispatch::Seconds(30.0), std::move(work));
    };
}

void SingleDomainHost::setRetryLater(std::function<void(Closure)> retryLater) {
    std::lock_guard guard(lock_);
    retryLater_ = std::move(retryLater);
}

void SingleDomainHost::setHintWait(double seconds) {
    std::lock_guard guard(lock_);
    hintWait_ = seconds;
}

double SingleDomainHost::hintWait() const {
    std::lock_guard guard(lock_);
    return hintWait_;
}

// MARK: - Namespaces

bool SingleDomainHost::isMember(const std::string& ns) {
    // The personal namespace needs no membership. A well-formed organization name passes while the
    // membership is unknown, so that its items stay reachable; once the list is known to be a and
    // b, c is refused.
    if (ns == DomainMap::personal) return true;
    if (!isValidOrgNamespace(ns)) return false;
    auto snapshot = membership_.read();
    return !listsOrgs(snapshot) || contains(snapshot.orgs, ns);
}

SingleDomainHost::HostPtr SingleDomainHost::namespace_(const std::string& ns) {
    if (!isMember(ns)) throw noSuchItem(ns);
    // Lookup and creation share one locked section, so two threads asking at once get the same
    // host and a namespace does not end up with two engines. Creating a host does no engine work,
    // which keeps the section short.
    std::lock_guard guard(lock_);
    if (auto found = hosts_.find(ns); found != hosts_.end()) return found->second;
    auto host = NamespaceHost::create(DomainEngine(ns, layout_), layout_, writes_, hooks_);
    if (waitsEnded_) host->endWaits();  // a new host has no waiters yet: only its own lock is taken
    hosts_.emplace(ns, host);
    return host;
}

// Looks only at hosts that exist already and does not check the membership, so it neither creates
// anything nor throws noSuchItem; null means there is none.
SingleDomainHost::HostPtr SingleDomainHost::namespaceIfOpen(const std::string& ns) const {
    std::lock_guard guard(lock_);
    auto found = hosts_.find(ns);
    return found == hosts_.end() ? nullptr : found->second;
}

// Takes the hosts out under the lock but retires them after it, since that joins their sync
// threads and would block other callers of lock_. They are retired, not just stopped, because a
// caller may still hold one and could open its engine again.
void SingleDomainHost::stop() {
    std::map<std::string, HostPtr> stopping;
    {
        std::lock_guard guard(lock_);
        stopping.swap(hosts_);
    }
    for (auto& [ns, host] : stopping) host->retire(true);
}

void SingleDomainHost::endWaits() {
    std::vector<HostPtr> hosts;
    {
        std::lock_guard guard(lock_);
        // The flag is set in the same locked section that copies the hosts. A host being made at
        // this moment is therefore either in the copy or sees the flag in namespace_(), and none
        // is left waiting.
        waitsEnded_ = true;
        for (const auto& [ns, host] : hosts_) hosts.push_back(host);
    }
    for (const auto& host : hosts) host->endWaits();
}

// MARK: - Resolution

SingleDomainHost::Target SingleDomainHost::target(const ItemIdentifier& identifier) {
    // The personal root comes back as an item with an empty path, while an organization's root
    // carries only its slug, so callers that need its host get it from namespace_(). The working
    // set and the trash have no target and end in noSuchItem.
    auto ref = DomainMap::ref(identifier);
    switch (ref.kind) {
        case DomainMap::Ref::Case::orgRoot:
            if (!isMember(ref.ns)) throw noSuchItem(identifier);
            return Target::orgRoot(ref.ns);
        case DomainMap::Ref::Case::item: {
            auto host = namespace_(ref.ns);
            // Asks the identity map before the engine, so an item moved here resolves to its new
            // place. This may throw noSuchItem or an engine error, which passes to the caller.
            auto path = host->path(ref.inner);
            return Target::item(std::move(host), std::move(path));
        }
        case DomainMap::Ref::Case::root: return Target::item(personal(), {});
        case DomainMap::Ref::Case::organizations: return Target::organizations();
        case DomainMap::Ref::Case::workingSet:
        case DomainMap::Ref::Case::trash:
        case DomainMap::Ref::Case::unknown: break;
    }
    throw noSuchItem(identifier);
}

SingleDomainHost::Target SingleDomainHost::targetForPath(const std::string& domainPath) {
    // Takes the path at face value, unlike target(): neither the identity map nor the engine is
    // asked, so a returned target does not mean that an item exists there.
    auto location = DomainMap::locate(domainPath);
    switch (location.kind) {
        case DomainMap::Location::Case::orgRoot:
            if (!isMember(location.ns)) throw noSuchItem(domainPath);
            return Target::orgRoot(location.ns);
        case DomainMap::Location::Case::item: return Target::item(namespace_(location.ns), location.path);
        case DomainMap::Location::Case::root: return Target::item(personal(), {});
        case DomainMap::Location::Case::organizations: return Target::organizations();
        case DomainMap::Location::Case::outside: break;
    }
    throw noSuchItem(domainPath);
}

// MARK: - Items

FileProviderItem SingleDomainHost::orgRootItem(const std::string& slug) {
    // The slug serves as the path and so as the shown name. Renaming, moving and deleting are left
    // out of the capabilities, in line with moveTarget() and deleteTarget(), which refuse an
    // organization's root.
    return FileProviderItem(folderEntry(slug), DomainMap::organizationsIdentifier, DomainMap::orgRootIdentifier(slug),
                            fp::ItemCapabilities::allowsReading | fp::ItemCapabilities::allowsWriting);
}

// Read-only, because an organization comes from the membership and can't be made by creating a
// folder here; createTarget() refuses that too.
FileProviderItem SingleDomainHost::organizationsItem() {
    return FileProviderItem(folderEntry(DomainMap::organizations), fp::rootContainer,
                            DomainMap::organizationsIdentifier, fp::ItemCapabilities::allowsReading);
}

// Turns an engine record into the item the system sees. A caller that knows the parent passes it,
// as children() does for a whole folder, which saves looking the same folder up for its other
// entries. Records with an empty path are roots and get their fixed items, whatever else the
// record says.
FileProviderItem SingleDomainHost::item(const EngineItem& entry, NamespaceHost& host,
                                        const std::optional<ItemIdentifier>& parent, bool includingExcluded) {
    const auto& ns = host.namespace_();
    if (entry.path.empty()) return ns == DomainMap::personal ? FileProviderItem::root() : orgRootItem(ns);
    ItemIdentifier parentId;
    if (parent) {
        parentId = *parent;
    } else {
        auto parentPath = ItemMapper::parent(entry.path);
        // Identifiers from the identity map are unique only within their namespace, so they go
        // through DomainMap::identifier() before leaving the host. For "docs/a.txt" the parent is
        // the identifier of "docs"; for "a.txt" it is the root container, which DomainMap ties to
        // the namespace.
        parentId = DomainMap::identifier(ns, parentPath.empty() ? fp::rootContainer
                                                                : folderAt(host, parentPath, includingExcluded));
    }
    return FileProviderItem(entry, std::move(parentId), DomainMap::identifier(ns, host.ids().identifier(entry)),
                            std::nullopt, policies_.isLazy(ns, entry.path));
}

FileProviderItem SingleDomainHost::itemAtPath(const std::string& path, NamespaceHost& host, bool includingExcluded) {
    return item(host.entry(path, includingExcluded), host, std::nullopt, includingExcluded);
}

// The folder at the path now: one made or moved here that the engine has yet to see is the pending entry's,
// whatever the engine still records there.
SingleDomainHost::ItemIdentifier SingleDomainHost::folderAt(NamespaceHost& host, const std::string& path,
                                                             bool includingExcluded) {
    if (auto here = host.ids().pendingAt(path)) return *here;
    return host.ids().identifier(host.entry(path, includingExcluded));
}

// Builds the item from the record at the path, then rebuilds it under the pending identifier when
// there is one, with the other parts carried over. Otherwise an item just made here could appear
// under the identifier of what the engine still records at that path.
FileProviderItem SingleDomainHost::madeItem(const std::string& path, NamespaceHost& host) {
    FileProviderItem made = itemAtPath(path, host, false);
    const auto pending = host.ids().pendingAt(path);
    if (!pending) return made;
    return FileProviderItem(made.entry(), made.parentItemIdentifier(), DomainMap::identifier(host.namespace_(), *pending),
                            made.fixedCapabilities(), made.lazy(), made.contentVersionOverride());
}

// Gives both the engine's untouched record, with the old path, and an item that shows the same
// record at the new path. None is returned for an identifier of another namespace, for roots, and
// when the host knows of no such move.
std::optional<SingleDomainHost::UnseenMove> SingleDomainHost::unseenMove(const ItemIdentifier& identifier,
                                                                         NamespaceHost& host, const std::string& path) {
    const auto ref = DomainMap::ref(identifier);
    if (ref.kind != DomainMap::Ref::Case::item || ref.ns != host.namespace_()) return std::nullopt;
    auto record = host.unseenMove(ref.inner, path);
    if (!record) return std::nullopt;
    // Works on a copy, because the record returned to the caller must keep the place where the
    // engine still has the file.
    EngineItem shown = *record;
    shown.path = path;
    // Built under the identifier asked for: looked up again, the record at this path would count as the engine
    // having caught up with the move, and the kept identifier would go.
    const auto parentPath = ItemMapper::parent(path);
    auto parentId = DomainMap::identifier(host.namespace_(), parentPath.empty()
                                                                 ? fp::rootContainer
                                                                 : host.ids().identifier(host.entry(parentPath)));
    FileProviderItem item(shown, std::move(parentId), identifier, std::nullopt,
                          policies_.isLazy(host.namespace_(), path));
    return UnseenMove{std::move(*record), std::move(item)};
}

FileProviderItem SingleDomainHost::item(const ItemIdentifier& identifier) {
    auto target = this->target(identifier);
    switch (target.kind) {
        case Target::Case::orgRoot: return orgRootItem(target.slug);
        case Target::Case::item: return itemAtPath(target.path, *target.host, false);
        case Target::Case::organizations: break;
    }
    return organizationsItem();
}

// Errors while resolving or reading do not reach the caller: it gets a candidate with only the
// identifier set, as it does for roots and the organizations folder. The full one is built
// separately in `found`, so a failure halfway can't return a mix of set and unset fields.
Recency::Candidate SingleDomainHost::coldCandidate(const ItemIdentifier& identifier) {
    Recency::Candidate candidate;
    candidate.id = identifier;
    try {
        auto target = this->target(identifier);
        if (target.kind != Target::Case::item || target.path.empty()) return candidate;
        auto& host = *target.host;
        // Excluded entries are asked for as well, so that such an item is found and flagged below
        // instead of ending as noSuchItem.
        auto entry = host.entry(target.path, true);
        const auto& ns = host.namespace_();
        const auto& path = target.path;
        Recency::Candidate found;
        found.id = identifier;
        found.namespace_ = ns;
        found.size = entry.size.value_or(0);
        found.isFile = entry.kind == "file" && !entry.isDir;
        found.excluded = (ns == DomainMap::personal && DomainMap::isShadowed(path)) || host.exclusions()->covers(path);
        // Pending covers an item the engine has not committed (no file id, or version 0) and also
        // one that has something in the mirror at its path.
        found.pending = !entry.fileId || entry.version == 0 || host.mirror().exists(path);
        return found;
    } catch (...) {
        return candidate;
    }
}

// MARK: - Listings

std::vector<std::string> SingleDomainHost::knownOrgs() {
    // Throws while the membership is unknown. An empty list would tell the system that there are
    // no organizations, and it would take away those it shows.
    auto snapshot = membership_.read();
    if (!listsOrgs(snapshot)) {
        throw ProviderError::fileProvider(ProviderError::serverUnreachable,
                                          "the organisation membership is not known yet");
    }
    return snapshot.orgs;
}

// An engine record of an item removed here (or, on disk by the record but missing from the mirror, moved away)
// is from before that, made by a pass that began earlier: reported, it would bring the item back at its old
// place. The engine's next pass reports what became of it.
bool SingleDomainHost::removedHere(NamespaceHost& host, const EngineItem& entry, const ItemIdentifier& inner) {
    if (host.ids().removedHere(inner)) return true;
    // A placeholder has no bytes in the mirror, so a missing file says nothing about it. Only a
    // record that claims to be on disk can be contradicted by the mirror.
    if (!entry.materialized || entry.path.empty() || host.mirror().exists(entry.path)) return false;
    // Evicted since the record was read: the engine makes a file a placeholder before it takes its bytes away,
    // so its record read now says so.
    if (!entry.fileId) return true;
    const auto now = host.running()->item(*entry.fileId);
    // Only a fresh record that is a placeholder at the same path means a mere eviction. No record,
    // one still marked as on disk, or one at another path means that the entry in hand is out of
    // date.
    return !now || now->materialized || now->path != entry.path;
}

// Works in two rounds: the first gives the paths their identifiers, the second looks parents up
// among them. A child may thus come before its folder in the listing, and parents are resolved
// without asking the engine again.
std::vector<FileProviderItem> SingleDomainHost::namespaceItems(NamespaceHost& host) {
    const auto& ns = host.namespace_();
    auto entries = host.allEntries();
    std::unordered_map<std::string, ItemIdentifier> inner;
    inner.reserve(entries.size());
    for (const auto& entry : entries) inner.try_emplace(entry.path, host.ids().identifier(entry));
    std::vector<FileProviderItem> items;
    items.reserve(entries.size());
    for (const auto& entry : entries) {
        if (removedHere(host, entry, inner.at(entry.path))) continue;
        auto parentPath = ItemMapper::parent(entry.path);
        ItemIdentifier parent = fp::rootContainer;
        if (!parentPath.empty()) {
            auto found = inner.find(parentPath);
            // A pending folder goes before the recorded one, as in folderAt(), so children point
            // to the folder that is there now. A parent missing from the listing gets an
            // identifier made from its path, and the child is still reported.
            if (auto here = host.ids().pendingAt(parentPath)) {
                parent = *here;
            } else {
                parent = found != inner.end() ? found->second : ItemMapper::pathPrefix + parentPath;
            }
        }
        items.emplace_back(entry, DomainMap::identifier(ns, parent), DomainMap::identifier(ns, inner.at(entry.path)),
                           std::nullopt, policies_.isLazy(ns, entry.path));
    }
    return items;
}

std::vector<FileProviderItem> SingleDomainHost::children(const ItemIdentifier& container) {
    auto target = this->target(container);
    if (target.kind == Target::Case::organizations) {
        std::vector<FileProviderItem> roots;
        for (const auto& slug : knownOrgs()) roots.push_back(orgRootItem(slug));
        return roots;
    }
    // Both kinds of container end up as a host and a folder: an organization's root is the empty
    // folder of its own namespace.
    auto host = target.kind == Target::Case::orgRoot ? namespace_(target.slug) : target.host;
    const auto& folder = target.kind == Target::Case::orgRoot ? std::string() : target.path;
    const auto& ns = host->namespace_();
    auto parent = DomainMap::identifier(
        ns, folder.empty() ? fp::rootContainer : host->ids().identifier(host->entry(folder, false)));
    std::vector<FileProviderItem> items;
    // No engine records the organizations folder, so it is added here, and only to the root of the
    // personal namespace. A real entry of that name there is excluded, so it does not appear
    // twice.
    if (target.kind == Target::Case::item && ns == DomainMap::personal && folder.empty()) {
        items.push_back(organizationsItem());
    }
    for (const auto& entry : host->entries(folder, false)) items.push_back(item(entry, *host, parent, false));
    return items;
}

std::vector<FileProviderItem> SingleDomainHost::workingSet() {
    // Comes first so that an unknown membership fails the listing before any engine is opened. A
    // working set without the organizations would read as their removal.
    auto orgs = knownOrgs();
    auto me = personal();
    std::vector<FileProviderItem> items{organizationsItem()};
    auto append = [&items](std::vector<FileProviderItem> more) {
        items.insert(items.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    };
    append(namespaceItems(*me));
    for (const auto& slug : orgs) {
        items.push_back(orgRootItem(slug));
        append(namespaceItems(*namespace_(slug)));
    }
    return items;
}

fp::SyncAnchor SingleDomainHost::anchor() {
    auto snapshot = membership_.read();
    std::vector<std::string> orgs = listsOrgs(snapshot) ? snapshot.orgs : std::vector<std::string>{};
    std::map<std::string, std::uint64_t> seqs;
    auto seqOf = [this](const std::string& ns) -> std::uint64_t {
        try {
            return namespace_(ns)->running()->status().changeSeq;
        } catch (...) {
            // A namespace whose engine can't be opened or asked gets position 0. The next
            // enumeration then reads its log from the start, which may repeat changes but does not
            // skip them.
            return 0;
        }
    };
    seqs[DomainMap::personal] = seqOf(DomainMap::personal);
    for (const auto& slug : orgs) seqs[slug] = seqOf(slug);
    // Taking the current override generation and pin revision marks both as already reported, so
    // enumerateChanges() reports only what comes after this anchor.
    return DomainAnchor::make(std::move(seqs), std::move(orgs), policies_.generation(), ItemMapper::pinRevision)
        .syncAnchor();
}

// MARK: - Change sets

std::optional<SingleDomainHost::ChangeSet> SingleDomainHost::changeSet(const std::string& ns, std::uint64_t since,
                                                                       const std::optional<std::string>& folder) {
    // Returning none means that nothing can be said yet: the caller keeps the namespace's
    // position, and the changes come with a later enumeration. An expired change log throws
    // instead, since waiting would not bring it back.
    HostPtr host;
    try {
        host = namespace_(ns);
        host->running();
    } catch (...) {
        log_.info("no engine for %{public}s: reporting no changes for it", ns);
        return std::nullopt;
    }
    auto listing = host->listing();
    if (!listing.isComplete()) return std::nullopt;
    // This is the ceiling for what may be reported, and it is read before the log because a pass
    // can extend the log meanwhile. With a listing at 40, a page that reaches 43 is held back
    // whole, since its entries could point to folders the listing does not have yet.
    const auto last = listing.changeSeq();

    ChangePage page;
    try {
        page = host->running()->changes(since);
    } catch (const std::exception& e) {
        log_.error("change log of %{public}s: %{public}s", ns, e.what());
        std::function<void(Closure)> retryLater;
        {
            std::lock_guard guard(lock_);
            // Copied under the lock and called outside it, as the function can be replaced at any
            // time and may call into other code.
            retryLater = retryLater_;
        }
        // Captures a copy of the hook and not this object, so a retry that fires late does not
        // depend on the host still existing.
        retryLater([signal = hooks_.signal] {
            if (signal) signal();
        });
        return std::nullopt;
    }
    if (page.expired) {
        // On this error the system discards its anchor and enumerates everything afresh, which is
        // the way to recover once changes are missing from the log.
        throw ProviderError::fileProvider(ProviderError::syncAnchorExpired, "the change log of " + ns + " has expired");
    }
    if (page.next > last) return std::nullopt;
    for (const auto& change : page.changes) {
        if (change.seq > last) return std::nullopt;
    }
    page = excluding(page, [&host](const std::string& path) { return host->isExcluded(path); });
    if (folder) page = scoped(page, *folder);

    ChangeSet set;
    set.next = page.next;
    set.more = page.more;
    // Keeps the parent identifiers found for this page by path, so a folder with many changed
    // children is looked up once.
    std::unordered_map<std::string, ItemIdentifier> parents;
    for (const auto& entry : page.items) {
        if (entry.path.empty()) {
            set.items.push_back(std::make_shared<FileProviderItem>(ns == DomainMap::personal ? FileProviderItem::root()
                                                                                             : orgRootItem(ns)));
            continue;
        }
        auto parentPath = ItemMapper::parent(entry.path);
        auto found = parents.find(parentPath);
        if (found == parents.end()) {
            ItemIdentifier inner = fp::rootContainer;
            if (!parentPath.empty()) {
                try {
                    inner = folderAt(*host, parentPath, false);
                } catch (...) {
                    // The parent may be gone or not listed. An identifier made from its path keeps
                    // the change in the set, where an exception would lose the whole page.
                    inner = ItemMapper::pathPrefix + parentPath;
                }
            }
            found = parents.emplace(parentPath, DomainMap::identifier(ns, inner)).first;
        }
        const ItemIdentifier inner = host->ids().identifier(entry);
        if (removedHere(*host, entry, inner)) continue;
        // Moved here to where the mirror holds it now, and the engine has yet to see the move: its record is
        // from before the move, which the system would take back. Reported once the engine records it there.
        if (auto at = host->ids().provisionalPath(inner); at && *at != entry.path && host->mirror().exists(*at)) continue;
        set.items.push_back(std::make_shared<FileProviderItem>(entry, found->second, DomainMap::identifier(ns, inner),
                                                               std::nullopt, policies_.isLazy(ns, entry.path)));
    }
    for (const auto& fileId : page.deletedIds) {
        // A deleted item has no record to take the identifier from, so it is derived from the file
        // id and what deletedPath() finds for it in the page.
        set.deleted.push_back(DomainMap::identifier(ns, host->ids().identifier(fileId, deletedPath(page, fileId))));
    }
    return set;
}

// Collects all updates and deletions before telling the observer anything, so an error on the way
// ends the enumeration without a half-reported set. The returns here come after finish() or
// finishWithError(), because the system waits for one of them. An anchor that can't be decoded is
// answered as expired, which leads to a full enumeration.
void SingleDomainHost::enumerateChanges(const fp::SyncAnchor& from, fp::ChangeObserver& observer,
                                        const ItemIdentifier& container) {
    auto old = DomainAnchor::decode(from);
    if (!old) {
        observer.finishWithError(std::make_exception_ptr(
            ProviderError::fileProvider(ProviderError::syncAnchorExpired, "the sync anchor has expired")));
        return;
    }
    auto change = Membership::reconcile(old->orgs, membership_.read());
    for (const auto& slug : change.dropped) {
        HostPtr dropped;
        {
            std::lock_guard guard(lock_);
            if (auto found = hosts_.find(slug); found != hosts_.end()) {
                // The host leaves the map under the lock and is retired after it, as retiring
                // joins the sync thread. Its engine is not parked, unlike in stop(), because the
                // organization is no longer part of the domain.
                dropped = std::move(found->second);
                hosts_.erase(found);
            }
        }
        if (dropped) dropped->retire(false);
    }

    // Pairs a namespace with the folder to report. None takes the page whole, while a string, even
    // the empty one for a namespace's root, narrows it through scoped().
    std::vector<std::pair<std::string, std::optional<std::string>>> scope;
    bool orgsFlag = false;
    auto ref = DomainMap::ref(container);
    const bool workingSet = ref.kind == DomainMap::Ref::Case::workingSet;
    if (workingSet) {
        scope.emplace_back(DomainMap::personal, std::nullopt);
        for (const auto& slug : change.orgs) scope.emplace_back(slug, std::nullopt);
        orgsFlag = true;
    } else if (ref.kind == DomainMap::Ref::Case::organizations) {
        orgsFlag = true;
    } else {
        try {
            auto target = this->target(container);
            if (target.kind == Target::Case::item) {
                scope.emplace_back(target.host->namespace_(), target.path);
            } else if (target.kind == Target::Case::orgRoot) {
                // Called for its effect: it makes the host when there is none, or throws
                // noSuchItem if the membership was lost since target() looked.
                namespace_(target.slug);
                scope.emplace_back(target.slug, std::string());
            }
        } catch (...) {
            observer.finishWithError(std::current_exception());
            return;
        }
    }

    std::vector<std::string> namespaces;
    for (const auto& [ns, folder] : scope) namespaces.push_back(ns);
    // Has to come before the logs are read, so that changes already announced are in them. If the
    // wait runs out, the enumeration goes on with what is there.
    catchUp(namespaces);

    std::map<std::string, std::uint64_t> seqs;
    // Positions outside the scope are kept too, or enumerating one folder would forget where the
    // other namespaces stood. From me 5, a 9 and b 3 with the organizations now a and c, this
    // keeps me 5 and a 9; c has no position and is read from 0.
    for (const auto& [ns, seq] : old->seqs) {
        if (ns == DomainMap::personal || contains(change.orgs, ns)) seqs.emplace(ns, seq);
    }
    std::vector<std::shared_ptr<const fp::Item>> updates;
    std::vector<ItemIdentifier> deletions;
    bool moreComing = false;
    std::uint64_t policiesGeneration = old->policies.value_or(0);
    std::uint64_t pins = old->pins.value_or(0);

    // Overrides and pins are reported for the working set only. Other containers carry both marks
    // over unchanged, so that a change is not marked as reported where it was left out.
    if (workingSet) {
        auto changed = policies_.changes(policiesGeneration);
        for (const auto& entry : changed.entries) {
            if (!contains(namespaces, entry.ns) || !isMember(entry.ns)) continue;
            try {
                auto host = namespace_(entry.ns);
                updates.push_back(std::make_shared<FileProviderItem>(itemAtPath(entry.path, *host, false)));
            } catch (...) {
                // an override of an item that is gone or hidden: nothing to report
            }
        }
        policiesGeneration = changed.generation;

        // Pinned items are reported again when the anchor's revision is older than the code's,
        // because a new revision adds nothing to an engine's change log. The new anchor stores the
        // current revision, so this happens once for an anchor.
        if (pins < ItemMapper::pinRevision) {
            for (const auto& ns : namespaces) {
                try {
                    auto host = namespace_(ns);
                    host->running();
                    if (!host->listing().isComplete()) continue;
                    for (auto& each : namespaceItems(*host)) {
                        if (ItemMapper::isPinned(each.entry().path)) {
                            updates.push_back(std::make_shared<FileProviderItem>(std::move(each)));
                        }
                    }
                } catch (...) {
                    // no engine or no listing yet: its pinned items come with its change log
                }
            }
            pins = ItemMapper::pinRevision;
        }
    }

    if (orgsFlag) {
        // Roots are added before the change logs are read, so a new organization's folder stands
        // ahead of its contents in the updates.
        for (const auto& slug : change.dropped) deletions.push_back(DomainMap::orgRootIdentifier(slug));
        for (const auto& slug : change.added) updates.push_back(std::make_shared<FileProviderItem>(orgRootItem(slug)));
    }

    for (const auto& [ns, folder] : scope) {
        auto found = seqs.find(ns);
        std::optional<ChangeSet> set;
        try {
            set = changeSet(ns, found == seqs.end() ? 0 : found->second, folder);
        } catch (...) {
            observer.finishWithError(std::current_exception());
            return;
        }
        // Leaves the position in `seqs` as it was, so the next enumeration asks for the same
        // changes again.
        if (!set) continue;
        updates.insert(updates.end(), set->items.begin(), set->items.end());
        deletions.insert(deletions.end(), set->deleted.begin(), set->deleted.end());
        seqs[ns] = set->next;
        // One namespace with a further page is enough: the system then asks again from the new
        // anchor, and the finished ones have little or nothing left to report.
        moreComing = moreComing || set->more;
    }

    std::set<ItemIdentifier> seen;
    std::vector<std::shared_ptr<const fp::Item>> unique;
    unique.reserve(updates.size());
    for (auto& each : updates) {
        // An item can be listed for an override, for a pin and for its log entry. The first one
        // stays, in the order the updates were collected.
        if (seen.insert(each->itemIdentifier()).second) unique.push_back(std::move(each));
    }
    if (!unique.empty()) observer.didUpdate(std::move(unique));
    if (!deletions.empty()) observer.didDelete(std::move(deletions));

    auto next = DomainAnchor::make(std::move(seqs), change.orgs, policiesGeneration, pins);
    // An equal anchor is returned in the form the system sent it, so nothing looks changed merely
    // because it was encoded anew.
    observer.finish(next == *old ? from : next.syncAnchor(), moreComing);
}

// MARK: - Catch-up on hints

SingleDomainHost::HostPtr SingleDomainHost::catchUpHost(const std::string& ns) {
    // Answers null where namespace_() would throw, so that one namespace that was left or can't be
    // served does not end the wait for the others.
    if (ns != DomainMap::personal) {
        if (!isValidOrgNamespace(ns)) return nullptr;
        auto snapshot = membership_.read();
        if (listsOrgs(snapshot) && !contains(snapshot.orgs, ns)) return nullptr;
    }
    try {
        return namespace_(ns);
    } catch (...) {
        return nullptr;
    }
}

// Brings the namespaces up to date in two stages: a new poll mark asks for a full pass of them
// all, then the hints of single namespaces are followed. Jobs of a stage run side by side, so the
// waits add up to about four times `wait` and not to one for each namespace: 8 s for a wait of 2
// s.
void SingleDomainHost::catchUp(const std::vector<std::string>& namespaces) {
    const double wait = hintWait();

    auto poll = hints_.readPoll();
    bool pollIsNew = false;
    {
        std::lock_guard guard(lock_);
        pollIsNew = poll != actedPoll_;
        // Noted before the passes run, so a second enumeration that starts meanwhile does not
        // request them again.
        actedPoll_ = poll;
    }
    if (pollIsNew) {
        std::vector<std::pair<std::string, HostPtr>> jobs;
        for (const auto& ns : namespaces) {
            if (auto host = catchUpHost(ns)) jobs.emplace_back(ns, std::move(host));
        }
        // The jobs are captured by reference, which holds because concurrentPerform() returns only
        // after its calls are done.
        dispatcher_.concurrentPerform(jobs.size(), [&](std::size_t i) {
            auto result = jobs[i].second->requestPass(wait);
            log_.info("poll for %{public}s: %{public}s", jobs[i].first, describe(result));
        });
    }

    // A hint can arrive while an earlier one is being waited for, and the next sweep picks it up.
    // The bound keeps a steady stream of hints from holding the enumeration open.
    for (int sweep = 0; sweep < 3; ++sweep) {
        struct Job {
            std::string ns;
            HostPtr host;
            std::uint64_t seq;
        };
        std::vector<Job> jobs;
        for (const auto& ns : namespaces) {
            auto hint = hints_.read(ns);
            if (!hint) continue;
            {
                std::lock_guard guard(lock_);
                auto [at, inserted] = actedHints_.try_emplace(ns, hint->seq);
                // Acts on a number that is new or differs from the last one: 7 is followed, 7
                // again is skipped, 9 is followed. The test is for difference and not for growth,
                // so a number that went back is acted on as well.
                if (!inserted && at->second == hint->seq) continue;
                at->second = hint->seq;
            }
            if (auto host = catchUpHost(ns)) jobs.push_back({ns, std::move(host), hint->seq});
        }
        dispatcher_.concurrentPerform(jobs.size(), [&](std::size_t i) {
            auto result = jobs[i].host->catchUp(jobs[i].seq, wait);
            if (result.kind == NamespaceHost::CatchUp::Case::notAhead) return;
            log_.info("hint %llu for %{public}s: %{public}s", static_cast<unsigned long long>(jobs[i].seq), jobs[i].ns,
                      describe(result));
        });
    }
}

// MARK: - Item operations

void SingleDomainHost::refuse(const std::string& domainPath) {
    // The record goes to the personal namespace, because paths under the organizations folder
    // itself belong to no organization. This function does not return normally, and its callers
    // depend on that: createTarget() would otherwise go on with a target that has no host.
    personal()->exclusions()->record(domainPath, Exclusion::Reason::syncignore, std::chrono::system_clock::now());
    throw ProviderError::fileProvider(ProviderError::excludedFromSync, domainPath + " is excluded from sync");
}

std::string SingleDomainHost::checkedJoin(const std::string& base, const std::string& filename) const {
    // The joined path is checked as a whole before any caller sees it, so a bad one fails here and
    // not halfway through a file operation.
    return Mirror::checked(ItemMapper::join(base, filename));
}

// Decides where a new item goes without creating it: the result is either a folder that exists
// already or a host and path to write to. The parent is resolved first, so a missing parent is
// reported ahead of a bad name.
SingleDomainHost::Create SingleDomainHost::createTarget(const ItemIdentifier& parent, const std::string& filename,
                                                        bool isDir, bool mayAlreadyExist) {
    auto target = this->target(parent);
    if (!isPlainName(filename)) throw MirrorError::badPath(filename);
    if (target.kind == Target::Case::organizations) {
        // The system may offer an organization's folder that it already has, and the answer is the
        // existing root. The membership must be known here, because isMember() accepts any
        // well-formed name while it is not, and an arbitrary folder would pass for an
        // organization.
        if (isDir && mayAlreadyExist && isValidOrgNamespace(filename) && isMember(filename) &&
            listsOrgs(membership_.read())) {
            return {Create::Case::existing, orgRootItem(filename), nullptr, {}};
        }
        refuse(ItemMapper::join(DomainMap::organizations, filename));
    }
    auto host = target.kind == Target::Case::orgRoot ? namespace_(target.slug) : target.host;
    auto path = checkedJoin(target.kind == Target::Case::orgRoot ? std::string() : target.path, filename);
    // What the namespace's rules keep out of sync stays on this machine, recorded so that it stays covered.
    host->backstop().refuseIfExcluded(path, isDir);
    return {Create::Case::write, std::nullopt, std::move(host), std::move(path)};
}

// Resolves both ends and refuses moves that can't be done, without moving anything. Putting
// "docs/a.txt" into "old" as "b.txt" gives the paths "docs/a.txt" and "old/b.txt"; a plain rename
// is the same with the parent unchanged.
SingleDomainHost::Move SingleDomainHost::moveTarget(const ItemIdentifier& item, const ItemIdentifier& parent,
                                                    const std::string& filename) {
    auto moved = target(item);
    if (moved.kind != Target::Case::item) refuse(DomainMap::organizations);
    auto into = target(parent);
    if (!isPlainName(filename)) throw MirrorError::badPath(filename);
    if (into.kind == Target::Case::organizations) refuse(ItemMapper::join(DomainMap::organizations, filename));
    auto host = into.kind == Target::Case::orgRoot ? namespace_(into.slug) : into.host;
    // Comparing pointers is enough, since hosts_ holds one host for a namespace. Two hosts mean
    // two engines with separate mirrors, which a single move can't span.
    if (host != moved.host) throw ProviderError::cocoa(ProviderError::cocoaFileWriteUnknown, crossNamespaceMove);
    auto to = checkedJoin(into.kind == Target::Case::orgRoot ? std::string() : into.path, filename);
    return {std::move(host), std::move(moved.path), std::move(to)};
}

// Resolves the item and leaves the deletion to the caller. The organizations folder and the
// organizations' roots are refused, as they follow the membership and not the user's files.
std::pair<SingleDomainHost::HostPtr, std::string> SingleDomainHost::deleteTarget(const ItemIdentifier& item) {
    auto target = this->target(item);
    if (target.kind != Target::Case::item) refuse(DomainMap::organizations);
    return {std::move(target.host), std::move(target.path)};
}

}  // namespace vellumar::kit
