#pragma once
// The one File Provider domain over every namespace of the account: "me" at the root and each organisation
// under "organizations". It maps domain identifiers and paths to namespace hosts (made on first use, kept
// until stop()), builds the domain's items, listings, anchors and change sets, decides where creates, moves
// and deletes land, and catches the namespaces up on the push link's hints before a change set is built. It
// never opens an engine itself: the hosts do, through the hooks.
//
// All methods may be called from any thread. `lock_` is held only to look up, create or remove hosts and to
// compare and record the hints acted upon; never around a host call, an engine call or a wait.
//
// enumerateChanges() blocks its caller for up to about four `hintWait`s plus the engine calls. Never call it
// on an engine's sync thread or inside a host hook (the hooks only enqueue work): run it on a thread of its
// own, as the File Provider system's enumeration thread is.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/FileProvider/ChangeObserver.hpp"
#include "Platform/FileProvider/Item.hpp"
#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Host/DomainMap.hpp"
#include "VellumarKit/Host/FileProviderItem.hpp"
#include "VellumarKit/Host/Membership.hpp"
#include "VellumarKit/Host/NamespaceHost.hpp"
#include "VellumarKit/Mirror/ContentPolicyOverrides.hpp"
#include "VellumarKit/Mirror/Recency.hpp"
#include "VellumarKit/Push/PushHints.hpp"

namespace vellumar::kit {

class SingleDomainHost {
public:
    using ItemIdentifier = platform::fileprovider::ItemIdentifier;
    using HostPtr = std::shared_ptr<NamespaceHost>;
    using Closure = std::function<void()>;

    // Where a domain identifier or path lands.
    struct Target {
        enum class Case { orgRoot, item, organizations };
        Case kind = Case::organizations;
        std::string slug;  // orgRoot
        HostPtr host;      // item
        std::string path;  // item: namespace-relative; empty for the namespace root
        static Target orgRoot(std::string slug) { return {Case::orgRoot, std::move(slug), nullptr, {}}; }
        static Target item(HostPtr host, std::string path) {
            return {Case::item, {}, std::move(host), std::move(path)};
        }
        static Target organizations() { return {Case::organizations, {}, nullptr, {}}; }
    };

    // The outcome of a create: the item exists already (nothing to write), or the caller writes the new item
    // into this host's mirror at this path.
    struct Create {
        enum class Case { existing, write };
        Case kind = Case::write;
        std::optional<FileProviderItem> item;  // existing
        HostPtr host;                          // write
        std::string path;                      // write
    };

    struct Move {
        HostPtr host;
        std::string from;
        std::string to;
    };

    // The hooks are handed unchanged to every host. The dispatcher runs the catch-up jobs and the default
    // retryLater.
    SingleDomainHost(AppGroupLayout layout, NamespaceHost::Hooks hooks,
                     platform::dispatch::Dispatcher& dispatcher = defaultDispatcher());
    SingleDomainHost(const SingleDomainHost&) = delete;
    SingleDomainHost& operator=(const SingleDomainHost&) = delete;

    const AppGroupLayout& layout() const { return layout_; }
    Membership& membership() { return membership_; }
    ContentPolicyOverrides& policies() { return policies_; }
    const platform::dispatch::QueuePtr& writes() const { return writes_; }

    // Schedules the closure for later; the default runs it once 30 s from now on the global queue.
    void setRetryLater(std::function<void(Closure)> retryLater);
    // Seconds one catch-up waits for a pass report; 20 by default.
    void setHintWait(double seconds);
    double hintWait() const;

    bool isMember(const std::string& ns);
    // The namespace's host, made on first use. ProviderError noSuchItem for a non-member.
    HostPtr namespace_(const std::string& ns);
    HostPtr namespaceIfOpen(const std::string& ns) const;
    HostPtr personal() { return namespace_(DomainMap::personal); }
    // Stops (and parks) every host for good; later uses make fresh ones.
    void stop();
    // The extension is stopping: every wait for a pass report ends now, in the hosts there are and in those
    // made later, so enumerations answer at once and the system's threads can be joined before stop().
    void endWaits();

    Target target(const ItemIdentifier& identifier);
    Target targetForPath(const std::string& domainPath);

    FileProviderItem item(const ItemIdentifier& identifier);
    FileProviderItem item(const EngineItem& entry, NamespaceHost& host, const std::optional<ItemIdentifier>& parent,
                          bool includingExcluded);
    FileProviderItem itemAtPath(const std::string& path, NamespaceHost& host, bool includingExcluded);
    // The item just made at the path, under the identifier it was made with: the engine's record there may still
    // be of an item removed before it.
    FileProviderItem madeItem(const std::string& path, NamespaceHost& host);
    // A file not on disk moved locally with its folder to `path`, whose move its engine has yet to see (see
    // NamespaceHost::unseenMove): the engine's record of it at its old place, and its item at `path` under the
    // identifier asked for. None for every other item.
    struct UnseenMove {
        EngineItem record;
        FileProviderItem item;
    };
    std::optional<UnseenMove> unseenMove(const ItemIdentifier& identifier, NamespaceHost& host, const std::string& path);
    static FileProviderItem orgRootItem(const std::string& slug);
    static FileProviderItem organizationsItem();
    Recency::Candidate coldCandidate(const ItemIdentifier& identifier);

    std::vector<FileProviderItem> children(const ItemIdentifier& container);
    std::vector<FileProviderItem> workingSet();
    platform::fileprovider::SyncAnchor anchor();
    // Blocks: see the top of this file. Ends in exactly one finish or finishWithError on the observer.
    void enumerateChanges(const platform::fileprovider::SyncAnchor& from,
                          platform::fileprovider::ChangeObserver& observer, const ItemIdentifier& container);

    Create createTarget(const ItemIdentifier& parent, const std::string& filename, bool isDir, bool mayAlreadyExist);
    Move moveTarget(const ItemIdentifier& item, const ItemIdentifier& parent, const std::string& filename);
    std::pair<HostPtr, std::string> deleteTarget(const ItemIdentifier& item);
    std::pair<HostPtr, std::string> contentTarget(const ItemIdentifier& item) { return deleteTarget(item); }

    static platform::dispatch::Dispatcher& defaultDispatcher();

private:
    struct ChangeSet {
        std::vector<std::shared_ptr<const platform::fileprovider::Item>> items;
        std::vector<ItemIdentifier> deleted;
        std::uint64_t next = 0;
        bool more = false;
    };

    std::vector<std::string> knownOrgs();
    std::vector<FileProviderItem> namespaceItems(NamespaceHost& host);
    static bool removedHere(NamespaceHost& host, const EngineItem& entry, const ItemIdentifier& inner);
    static ItemIdentifier folderAt(NamespaceHost& host, const std::string& path, bool includingExcluded);
    std::optional<ChangeSet> changeSet(const std::string& ns, std::uint64_t since,
                                       const std::optional<std::string>& folder);
    // The host of a namespace that counts for a catch-up, or none (never throws).
    HostPtr catchUpHost(const std::string& ns);
    void catchUp(const std::vector<std::string>& namespaces);
    [[noreturn]] void refuse(const std::string& domainPath);
    std::string checkedJoin(const std::string& base, const std::string& filename) const;

    const AppGroupLayout layout_;
    Membership membership_;
    ContentPolicyOverrides policies_;
    platform::dispatch::Dispatcher& dispatcher_;
    const platform::dispatch::QueuePtr writes_;
    const NamespaceHost::Hooks hooks_;
    const PushHints hints_;
    const platform::log::Logger log_;

    mutable std::mutex lock_;  // guards hosts_, waitsEnded_, actedHints_, actedPoll_, retryLater_ and hintWait_
    std::map<std::string, HostPtr> hosts_;
    bool waitsEnded_ = false;
    std::function<void(Closure)> retryLater_;
    double hintWait_ = 20.0;
    std::map<std::string, std::uint64_t> actedHints_;
    std::optional<PushHint> actedPoll_;
};

}  // namespace vellumar::kit
