/*
 * Keeps a local mirror of an extension's items: rows in a table, bytes under "contents", and files
 * on their way in or out under "staging". One thread applies enumerated changes to the mirror, two
 * more fetch eager content and report uses, and user calls on synced items ask the extension
 * before they record its answer. They share lock_ for queues, counters and marks, and changed_ for
 * wakeups; lock_ is released before the extension is called. ItemLock lets one fetch or write of
 * an item's bytes run at a time. The touched and changing marks keep an enumeration begun before a
 * local change from overwriting it.
 */
#include "Platform/FileProvider/System.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <future>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Files/Copy.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Log/Logger.hpp"

namespace platform::fileprovider {

namespace fs = std::filesystem;

namespace {

// A name that stays one component of a path in the store and in the mount.
bool validName(const std::string& name) {
    // An embedded null byte would cut the name short once it is passed as a C string. The length
    // counts bytes, not characters, and a name of exactly NAME_MAX bytes is accepted.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() <= NAME_MAX;
}

// A name given by a user's call: refused as the call's own error, as a local file system does.
void checkName(const std::string& name) {
    // Length is tested ahead of validName, which also refuses long names: the other way round the
    // caller would get EINVAL where a file system answers ENAMETOOLONG.
    if (name.size() > NAME_MAX) throw ProviderError("NSPOSIXErrorDomain", ENAMETOOLONG, "name too long");
    if (!validName(name)) throw ProviderError("NSPOSIXErrorDomain", EINVAL, "invalid name \"" + name + "\"");
}

ProviderError posix(int error, const std::string& message) { return ProviderError("NSPOSIXErrorDomain", error, message); }

// Marks the identifier of a new file whose content has not been handed to the extension. isPending
// tests for it, and the constructor clears the rows that carry it.
const std::string pendingPrefix = "@new:";

// Opens a path below the content store's folder without following any link on the way.
int openBeneath(int store, const std::string& relative, std::uint64_t flags) {
    // Zeroed in full because openat2 refuses unknown bits, and a mode without a creating flag,
    // with EINVAL.
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    // An absolute path or a ".." that would leave the store fails, and so does a link in any
    // component, with ELOOP, which openContents reports as EIO.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // An empty relative path stands for the store folder itself; the kernel would answer it with
    // ENOENT, hence the ".".
    return static_cast<int>(::syscall(SYS_openat2, store, relative.empty() ? "." : relative.c_str(), &how, sizeof how));
}

// Whether the process exists and has not ended (a server killed just now may be a zombie still).
bool running(pid_t pid) {
    // Signal 0 tests for existence without sending anything. A failure other than ESRCH, such as
    // EPERM, still means that the process exists. Zero and negative numbers would address process
    // groups, so they are ruled out first.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) return false;
    const auto stat = files::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    // The command name stands in parentheses and may hold a ")" itself, so the last one is sought
    // and the state letter is two places on. In "12 (a) b) Z" that is index 8, and index 10 holds
    // the Z. Text too short to tell counts as running, which keeps the file.
    const auto close = stat->rfind(')');
    return close == std::string::npos || close + 2 >= stat->size() || ((*stat)[close + 2] != 'Z' && (*stat)[close + 2] != 'X');
}

// Removes what a crash cut short in the staging folder: the staged files of processes no longer running
// ("<pid>-<n>"), bytes of writes that never got to the extension, and the temporaries (".vl-…") of fetches
// into them, which no fetch of this process has begun yet.
void removeLeftStaging(const fs::path& staging) {
    std::error_code error;
    // With the error_code forms an unreadable folder ends the loop instead of failing the start.
    for (fs::directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const auto dash = name.find('-');
        bool left = name.starts_with(".vl-");
        // True when everything before the first dash is digits: "412-7" belongs to process 412,
        // while "a-7" and "-7" are left alone.
        if (dash != 0 && dash != std::string::npos && name.find_first_not_of("0123456789") == dash) {
            const long pid = std::strtol(name.c_str(), nullptr, 10);
            left = pid != ::getpid() && !running(static_cast<pid_t>(pid));
        }
        std::error_code ignored;
        if (left) fs::remove(it->path(), ignored);
    }
}

// Gathers one change enumeration and hands it over at its finish.
class Collector final : public ChangeObserver {
public:
    // What one enumeration round brought. The anchor belongs to the items gathered with it, so
    // applyBatch stores both together.
    struct Batch {
        std::vector<ItemPtr> updated;
        std::vector<ItemIdentifier> deleted;
        SyncAnchor anchor;
        bool more = false;
    };
    void didUpdate(std::vector<ItemPtr> items) override {
        std::lock_guard guard(lock_);
        for (auto& item : items) batch_.updated.push_back(std::move(item));
    }
    void didDelete(std::vector<ItemIdentifier> identifiers) override {
        std::lock_guard guard(lock_);
        for (auto& identifier : identifiers) batch_.deleted.push_back(std::move(identifier));
    }
    void finish(SyncAnchor anchor, bool moreComing) override {
        std::lock_guard guard(lock_);
        // The first outcome stands. Setting the promise a second time would throw into the
        // extension's callback.
        if (done_) return;
        done_ = true;
        batch_.anchor = std::move(anchor);
        batch_.more = moreComing;
        result_.set_value(std::move(batch_));
    }
    void finishWithError(std::exception_ptr error) override {
        std::lock_guard guard(lock_);
        if (done_) return;
        done_ = true;
        result_.set_exception(error);
    }
    // May be called once per collector, since a promise gives out a single future.
    std::future<Batch> result() { return result_.get_future(); }

private:
    std::mutex lock_;
    bool done_ = false;
    Batch batch_;
    std::promise<Batch> result_;
};

platform::log::Logger logger() { return {platform::bundle::Bundle::main().identifier(), "fileprovider"}; }

// Needs a non-null error. ProviderError is caught ahead of its base std::exception so that domain
// and code are not lost, as in "no item x (NSFileProviderErrorDomain -1005)".
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ProviderError& e) {
        return e.message() + " (" + e.domain() + " " + std::to_string(e.code()) + ")";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// The comma expression creates the folder before its path is moved into folder_, and so before
// table_ opens its database there. Members are initialised in the order of their declaration, so
// folder_ has to be declared ahead of table_.
System::System(fs::path folder, std::shared_ptr<Extension> extension)
    : folder_((files::createDirectories(folder, 0700), std::move(folder))),
      extension_(std::move(extension)),
      table_(folder_ / "items.sqlite") {
    files::createDirectories(folder_ / "contents", 0700);
    files::createDirectories(folder_ / "staging", 0700);
    // Kept open as the base for openBeneath, so later opens start from this folder and not from a
    // path resolved anew.
    store_ = ::open((folder_ / "contents").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (store_ < 0) throw posix(errno, "can't open the content store " + (folder_ / "contents").string());
    removeLeftStaging(folder_ / "staging");
    // New files of an earlier process that never got their content handed over have no bytes left.
    std::vector<ItemIdentifier> unsent;
    // No createPending has run on this object yet, so each pending row found here is a leftover.
    // They are gathered first and removed in one apply.
    for (const ItemIdentifier& identifier : table_.identifiers()) {
        if (isPending(identifier)) unsent.push_back(identifier);
    }
    if (!unsent.empty()) table_.apply({}, unsent, std::nullopt);
}

// Sets the flag under lock_, so a thread between testing its condition and going to sleep can't
// miss it. The joins run without the lock, because the loops need it to see the flag and leave.
System::~System() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
    // Fetches for opens stop at their next report (their readers get an error).
    std::map<std::uint64_t, std::thread> streams;
    {
        std::lock_guard guard(lock_);
        // Swapped out and joined unlocked: each stream thread takes lock_ as its last step to
        // enter itself in streamsDone_, and would block forever if the lock were held here.
        streams.swap(streams_);
    }
    for (auto& [number, thread] : streams) thread.join();
    ::close(store_);
}

// Calls after the first do nothing. Raising requested_ above applied_ makes the enumeration thread
// run its first pass without waiting for a signal.
void System::start() {
    std::lock_guard guard(lock_);
    if (started_) return;
    started_ = true;
    ++requested_;
    threads_.emplace_back([this] { enumerationLoop(); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { fetchLoop(); });
}

// Counts requests instead of setting a flag, so a signal that comes during a pass is not lost.
// Before start() it raises the count and no thread acts on it yet.
void System::signal() {
    {
        std::lock_guard guard(lock_);
        ++requested_;
    }
    changed_.notify_all();
}

void System::waitUntilIdle() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] {
        // Returns at once when nothing was started or the system is stopping. A failed pass counts
        // as applied, and a fetch waiting in retries_ for its next try does not hold this up; nor
        // do the streams begun by opens.
        return stopping_ || !started_ ||
               (applied_ == requested_ && fetchQueue_.empty() && useQueue_.empty() && backgroundFetches_ == 0);
    });
}

std::optional<std::string> System::enumerationError() {
    std::lock_guard guard(lock_);
    // The outcome of the latest pass: a later success clears it.
    return error_;
}

void System::enumerationLoop() {
    bool first = true;
    for (;;) {
        std::uint64_t target;
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [&] { return stopping_ || applied_ < requested_; });
            if (stopping_) return;
            // Read before the pass begins. If requested_ is 3 here and two signals raise it to 5
            // meanwhile, applied_ becomes 3 and one further pass covers both.
            target = requested_;
        }
        std::optional<std::string> failure;
        try {
            // The missing anchor is tested on the first pass alone. Later passes ask for changes,
            // and enumerateChanges turns to a full listing when the extension reports the anchor
            // as expired.
            if (first && !table_.anchor()) {
                listWorkingSet();
            } else {
                enumerateChanges();
            }
        } catch (...) {
            failure = describe(std::current_exception());
            logger().error("enumeration failed: %{public}s", *failure);
        }
        first = false;
        {
            std::lock_guard guard(lock_);
            // Set after a failure too, so a failed pass is not repeated in a tight loop; the next
            // signal brings the next try.
            applied_ = target;
            error_ = failure;
            // The extension answers again: fetches that failed meanwhile need not wait out their delay.
            if (!failure) {
                std::multimap<std::chrono::steady_clock::time_point, ItemIdentifier> due;
                // The clock's zero point lies before now, so each entry is due at once. The notify
                // below wakes fetch threads that sleep until the old times.
                for (auto& [when, identifier] : retries_) due.emplace(std::chrono::steady_clock::time_point{}, identifier);
                retries_.swap(due);
            }
        }
        changed_.notify_all();
    }
}

void System::onIdentifierChange(std::function<void(const ItemIdentifier&, const ItemIdentifier&)> follow) {
    std::lock_guard guard(lock_);
    follow_ = std::move(follow);
}

void System::onStale(Staleness stale) {
    std::lock_guard guard(lock_);
    stale_ = std::move(stale);
}

// The callbacks are copied under lock_ and called without it, so they may call back into this
// object. Nothing is told unless both are set.
void System::staled(const std::vector<StaleItem>& items) {
    Staleness stale;
    {
        std::lock_guard guard(lock_);
        stale = stale_;
    }
    if (!stale.item || !stale.name) return;
    for (const StaleItem& each : items) {
        stale.item(each.identifier, each.contents);
        for (const auto& [parent, name] : each.names) stale.name(parent, name);
    }
}

void System::identifierChanged(const ItemIdentifier& from, const ItemIdentifier& to) {
    std::function<void(const ItemIdentifier&, const ItemIdentifier&)> follow;
    {
        std::lock_guard guard(lock_);
        follow = follow_;
    }
    // An unchanged identifier is not passed on, so callers may hand over the answer without
    // comparing first.
    if (follow && from != to) follow(from, to);
}

// Stamps the items with a new local change number. An enumeration that noted 4 before it asked the
// extension skips an item stamped 5, since its answer may predate that change. Callers pass an
// empty identifier for an absent replaced item, and those are passed over.
void System::touch(std::initializer_list<ItemIdentifier> identifiers) {
    std::lock_guard guard(lock_);
    ++localChanges_;
    for (const ItemIdentifier& identifier : identifiers) {
        if (!identifier.empty()) touched_[identifier] = localChanges_;
    }
}

// Marks the items as being changed for as long as this object lives, so applyBatch leaves them
// alone while the extension works on the change. The marks are counted because two calls may
// change one item at once: the first to end takes 2 down to 1 and the item stays marked.
System::Changing::Changing(System& system, std::initializer_list<ItemIdentifier> identifiers) : system_(system) {
    std::lock_guard guard(system_.lock_);
    ++system_.localChanges_;
    for (const ItemIdentifier& identifier : identifiers) {
        if (identifier.empty()) continue;
        identifiers_.push_back(identifier);
        ++system_.changing_[identifier];
        system_.touched_[identifier] = system_.localChanges_;
    }
}

System::Changing::~Changing() {
    std::lock_guard guard(system_.lock_);
    ++system_.localChanges_;
    for (const ItemIdentifier& identifier : identifiers_) {
        if (--system_.changing_[identifier] == 0) system_.changing_.erase(identifier);
        // Stamped again at the end: an enumeration that began halfway through the change has a
        // mark above the first stamp, and could bring the old state once the item is no longer
        // marked as changing.
        system_.touched_[identifier] = system_.localChanges_;
    }
}

// Has to be read before the extension is asked. Taken afterwards, it would hide local changes made
// while the answer was on its way.
std::uint64_t System::localMark() {
    std::lock_guard guard(lock_);
    return localChanges_;
}

void System::listWorkingSet() {
    const std::uint64_t since = localMark();
    const SyncAnchor anchor = extension_->currentAnchor();  // before the listing: what changes during it comes again
    const std::vector<ItemPtr> items = extension_->enumerateItems(workingSetContainer);
    std::set<ItemIdentifier> seen;
    for (const auto& item : items) seen.insert(item->itemIdentifier());
    std::vector<ItemIdentifier> unseen;
    for (const ItemIdentifier& identifier : table_.identifiers()) {
        auto stored = table_.item(identifier);
        // The extension does not know local-only rows, so their absence from the listing says
        // nothing. Other rows it did not list are treated as deleted.
        if (stored && !stored->localOnly && !seen.contains(identifier)) unseen.push_back(identifier);
    }
    applyBatch(items, unseen, anchor.bytes, since);
}

void System::enumerateChanges() {
    // Each batch is applied with its own anchor. If the third of three fails, the first two are
    // kept and the next pass goes on from the second's anchor.
    for (bool more = true; more;) {
        Collector collector;
        auto result = collector.result();
        const std::uint64_t since = localMark();
        extension_->enumerateChanges(SyncAnchor{table_.anchor().value_or("")}, collector);
        Collector::Batch batch;
        try {
            // Blocks until the extension calls one of the finish methods, which may happen on
            // another thread, and rethrows the error it finished with.
            batch = result.get();
        } catch (const ProviderError& e) {
            if (e.code() != ProviderError::syncAnchorExpired || e.domain() != ProviderError::fileProviderDomain) throw;
            listWorkingSet();
            return;
        }
        applyBatch(batch.updated, batch.deleted, batch.anchor.bytes, since);
        more = batch.more;
    }
}

fs::path System::storePath(const ItemIdentifier& identifier) { return folder_ / "contents" / storeRelative(identifier); }

std::string System::storeRelative(const ItemIdentifier& identifier) {
    auto path = table_.path(identifier);
    if (!path) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + identifier);
    // The sum is the store folder, a slash and the relative path, and PATH_MAX also counts the
    // closing null byte. With a limit of 4096 and a folder of 30 bytes, 4064 bytes still fit (4095
    // in all) and 4065 are refused.
    if (path->size() + (folder_ / "contents").native().size() + 1 >= PATH_MAX) {
        throw posix(ENAMETOOLONG, "path too long");
    }
    return *path;
}

// Brings one batch into table and store. Items changed here since the mark are left out, the old
// paths are collected while the table still knows them, outdated bytes are removed, the rows
// applied, and then the kept bytes are moved to their new paths. A null anchor in apply elsewhere
// stands for a local change that has none to store.
void System::applyBatch(const std::vector<ItemPtr>& updatedItems, const std::vector<ItemIdentifier>& deletedItems,
                        const std::optional<std::string>& anchor, std::uint64_t since) {
    std::vector<ItemPtr> updated;
    std::vector<ItemIdentifier> deleted;
    {
        std::lock_guard guard(lock_);
        auto changedHere = [&](const ItemIdentifier& identifier) {
            // An item still being changed is skipped whatever its stamp; one whose change has
            // ended is skipped if its stamp is above the mark.
            if (changing_.contains(identifier)) return true;
            auto it = touched_.find(identifier);
            return it != touched_.end() && it->second > since;
        };
        for (const auto& item : updatedItems) {
            if (!changedHere(item->itemIdentifier())) updated.push_back(item);
        }
        for (const auto& identifier : deletedItems) {
            if (!changedHere(identifier)) deleted.push_back(identifier);
        }
        // Later rounds start from a mark at least as high, as the counter just grows, so these
        // stamps can't hold back anything more.
        std::erase_if(touched_, [&](const auto& entry) { return entry.second <= since; });
    }
    std::vector<StoredItem> rows;
    std::vector<std::pair<fs::path, ItemIdentifier>> moved;  // old store path, item
    std::vector<fs::path> dropped;
    std::vector<ItemIdentifier> eager;
    std::vector<StaleItem> stale;
    for (const auto& item : updated) {
        StoredItem row(*item);
        // Such a row is dropped without an error, so one bad name doesn't stop the rest of the
        // batch. The root has no row of its own to take over.
        if (!validName(row.name) || row.identifier == rootContainer) continue;
        const auto old = table_.item(row.identifier);
        // Asked before table_.apply, since a new name or parent changes the path of the item and
        // of what lies below it.
        const auto oldPath = old ? table_.path(row.identifier) : std::nullopt;
        // What the kernel may show of it changes (a new item's name may hide an entry of one gone meanwhile). The
        // entry of an item that stays where it is still names it: dropping it would cut a shell inside a folder off
        // its working folder.
        const bool inPlace = old && old->parent == row.parent && old->name == row.name;
        const bool shownAlike = inPlace && old->type == row.type && old->size == row.size &&
                                old->modified == row.modified && old->version == row.version;
        StaleItem ignoredItem;
        // An item that looks the same gets a throwaway target, so the lines below can fill
        // staleItem without testing for it each time.
        StaleItem& staleItem = shownAlike ? ignoredItem : stale.emplace_back(StaleItem{row.identifier, false, {}});
        // A changed type invalidates the name even in place. A rename from "a" to "b" gives two
        // entries, "b" here and "a" on the next line, so neither keeps an outdated lookup.
        if (!inPlace || old->type != row.type) staleItem.names.emplace_back(row.parent, row.name);
        if (old && !inPlace) staleItem.names.emplace_back(old->parent, old->name);
        if (old) {
            row.downloaded = old->downloaded;
            // The bytes here stay valid when the extension calls both content versions the same,
            // as after a rename. Folders have no bytes to go stale, so they take the branch that
            // moves them.
            if (!row.isFolder() && !extension_->sameContents(old->version.contentVersion, row.version.contentVersion)) {
                staleItem.contents = true;
                row.downloaded = false;  // stale bytes: fetched again when wanted
                if (oldPath) dropped.push_back(folder_ / "contents" / *oldPath);
            } else if (oldPath) {
                // Noted even for an item that kept its name and parent, because a folder above it
                // may have moved. Unchanged paths are sorted out once the new ones are known.
                moved.emplace_back(folder_ / "contents" / *oldPath, row.identifier);
            }
        }
        if (row.policy == ContentPolicy::downloadEagerlyAndKeepDownloaded && !row.downloaded && !row.isFolder()) {
            eager.push_back(row.identifier);
        }
        rows.push_back(std::move(row));
    }
    for (const ItemIdentifier& identifier : deleted) {
        if (auto path = table_.path(identifier)) dropped.push_back(folder_ / "contents" / *path);
        if (auto old = table_.item(identifier)) stale.push_back(StaleItem{identifier, true, {{old->parent, old->name}}});
    }
    // Told before the store and table change and again after. A lookup answered between the two
    // calls could otherwise leave the old row cached.
    staled(stale);
    std::error_code ignored;
    // Bytes go before the rows are applied. If the process ends in between, a row may still say
    // downloaded, but contents() also tests for the file and fetches it again.
    for (const fs::path& path : dropped) fs::remove_all(path, ignored);
    table_.apply(rows, deleted, anchor);
    staled(stale);
    for (const auto& [from, identifier] : moved) {
        auto to = table_.path(identifier);
        // Skips what stays put, what was never fetched, and what has already gone along with its
        // folder: once "a" has become "b", "a/x" no longer exists and needs no move of its own.
        if (!to || from == folder_ / "contents" / *to || !fs::exists(fs::symlink_status(from, ignored))) continue;
        fs::create_directories((folder_ / "contents" / *to).parent_path(), ignored);
        fs::rename(from, folder_ / "contents" / *to, ignored);
    }
    if (!eager.empty()) {
        {
            std::lock_guard guard(lock_);
            // Queued after the rows are in the table, since the fetch thread looks the item up
            // there.
            for (auto& identifier : eager) fetchQueue_.push_back(identifier);
        }
        changed_.notify_all();
    }
}

// Two threads run this. Each takes one job under lock_, works on it unlocked, and puts a failed
// fetch back with a delay through retryLater.
void System::fetchLoop() {
    for (;;) {
        ItemIdentifier identifier;
        bool use = false;
        {
            std::unique_lock guard(lock_);
            for (;;) {
                if (stopping_) return;
                const auto now = std::chrono::steady_clock::now();
                // The map is sorted by time, so the due entries stand at the front and the first
                // one left gives the time to sleep until.
                while (!retries_.empty() && retries_.begin()->first <= now) {
                    fetchQueue_.push_back(retries_.begin()->second);
                    retries_.erase(retries_.begin());
                }
                if (!fetchQueue_.empty() || !useQueue_.empty()) break;
                if (retries_.empty()) {
                    changed_.wait(guard);
                } else {
                    changed_.wait_until(guard, retries_.begin()->first);
                }
            }
            // Use reports go ahead of fetches: with both queues filled, the use is taken first.
            use = !useQueue_.empty();
            auto& queue = use ? useQueue_ : fetchQueue_;
            identifier = queue.front();
            queue.pop_front();
            // Raised under the same lock that took the job off its queue. Otherwise waitUntilIdle
            // could see empty queues and no running work while the job is in hand.
            ++backgroundFetches_;
        }
        try {
            if (use) {
                reportUse(identifier);
            } else {
                contents(identifier);
                std::lock_guard guard(lock_);
                // A success resets the count, so the next failure starts at the shortest delay
                // again.
                fetchFailures_.erase(identifier);
            }
        } catch (...) {
            // A use not reported is reported at the next open; a fetch is tried again (and done by an open
            // that comes first).
            if (use) {
                std::lock_guard guard(lock_);
                usesReported_.erase(identifier);
            } else {
                retryLater(identifier);
            }
        }
        {
            std::lock_guard guard(lock_);
            --backgroundFetches_;
        }
        changed_.notify_all();
    }
}

void System::retryLater(const ItemIdentifier& identifier) {
    const auto item = table_.item(identifier);
    // A fetch is worth repeating just for an eager item that still lacks its bytes. An item that
    // is gone, downloaded meanwhile or no longer eager is forgotten, with its failure count.
    if (!item || item->downloaded || item->localOnly || item->policy != ContentPolicy::downloadEagerlyAndKeepDownloaded) {
        std::lock_guard guard(lock_);
        fetchFailures_.erase(identifier);
        return;
    }
    std::lock_guard guard(lock_);
    // The stored count runs on while the cap holds the shift at 6: the third failure waits 1 << 2,
    // or 4 seconds, and the tenth waits 64 like the seventh.
    const int failures = std::min(++fetchFailures_[identifier], 7);
    const auto delay = std::chrono::seconds(1 << (failures - 1));  // 1 s doubling to 64 s
    retries_.emplace(std::chrono::steady_clock::now() + delay, identifier);
}

// Makes up a path and creates no file. The process number in front, as in "412-3", lets
// removeLeftStaging tell whose it was. Takes lock_, so it can't be called with the lock held.
fs::path System::stagingFile() {
    std::lock_guard guard(lock_);
    return folder_ / "staging" / (std::to_string(::getpid()) + "-" + std::to_string(++staged_));
}

// Moves the bytes out of the staging folder, which is cleared of ended processes' files at the
// next start. When that fails, the old path is returned, so the result names where the bytes are
// either way.
fs::path System::keepUnsent(const fs::path& staged) {
    const fs::path kept = folder_ / "unsent" / staged.filename();
    std::error_code error;
    fs::create_directories(kept.parent_path(), error);
    fs::rename(staged, kept, error);
    return error ? staged : kept;
}

// The rename puts the new bytes in place in one step: an open finds the old file or the new one,
// and descriptors opened earlier go on reading the old one. Failures are thrown to the caller.
void System::placeInStore(const fs::path& staged, const fs::path& target) {
    fs::create_directories(target.parent_path());
    fs::rename(staged, target);
}

// Waits until no other holder has the item. It does not nest: a thread that already holds the item
// would wait for itself, so contents() must not be called from within another ItemLock on it.
System::ItemLock::ItemLock(System& system, ItemIdentifier identifier) : system_(system), identifier_(std::move(identifier)) {
    std::unique_lock guard(system_.lock_);
    system_.changed_.wait(guard, [&] { return !system_.fetching_.contains(identifier_); });
    system_.fetching_.insert(identifier_);
}

System::ItemLock::~ItemLock() {
    {
        std::lock_guard guard(system_.lock_);
        system_.fetching_.erase(identifier_);
    }
    // Wakes all waiters, because threads with quite different conditions sleep on changed_ and a
    // single wakeup could reach the wrong one.
    system_.changed_.notify_all();
}

System::Download::~Download() {
    if (fd_ >= 0) ::close(fd_);
}

// Reports progress to waiting readers: the first call opens the file being written, later ones
// raise the count of ready bytes. False asks the fetch to stop, because the download has ended or
// the bytes now go to a file other than the one readers hold.
bool System::Download::tell(const fs::path& file, std::uint64_t bytes, bool whole) {
    {
        std::lock_guard guard(lock_);
        if (ended_) return false;
        if (fd_ >= 0 && file != file_) return false;  // readers have bytes of the other file
        if (fd_ < 0) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                if (fd >= 0) ::close(fd);
                return true;  // not readable as it comes in: readers wait for the end
            }
            fd_ = fd;
            file_ = file;
        }
        // A report lower than an earlier one takes nothing back from readers already told of more.
        ready_ = std::max(ready_, bytes);
        whole_ = whole_ || whole;
    }
    changed_.notify_all();
    return true;
}

// The first call decides. contents() and the stream thread both end the same download, and the
// second call must not alter the outcome.
void System::Download::end(std::exception_ptr failure) {
    {
        std::lock_guard guard(lock_);
        if (ended_) return;
        ended_ = true;
        if (failure) {
            failure_ = failure;
        } else {
            whole_ = true;
        }
    }
    changed_.notify_all();
}

// Waits for the first readable bytes and returns a descriptor that the caller must close, or -1
// when nothing was streamed and the stored file is to be opened instead. A fetch that failed is
// rethrown here.
int System::Download::begun() {
    std::unique_lock guard(lock_);
    // Bytes told whole at once (a file of one group) are opened once stored, as if never streamed.
    changed_.wait(guard, [&] { return (fd_ >= 0 && !whole_) || ended_; });
    if (failure_) std::rethrow_exception(failure_);
    if (fd_ < 0) return -1;
    // A duplicate stays valid after this object closes its own descriptor, and after the staged
    // file is renamed into the store. It shares the file offset with the original, so concurrent
    // readers have to pass offsets of their own.
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw posix(errno, "can't share the bytes being fetched");
    return fd;
}

bool System::Download::waitFor(std::uint64_t end) {
    std::unique_lock guard(lock_);
    // An end beyond the file's size doesn't hang: the wait also stops when the bytes are whole or
    // the fetch has failed.
    changed_.wait(guard, [&] { return ready_ >= end || whole_ || failure_; });
    return whole_ || !failure_;
}

std::shared_ptr<System::Download> System::adoptDownload(const ItemIdentifier& identifier) {
    std::lock_guard guard(lock_);
    auto& slot = downloads_[identifier];
    // A download set up by openStreamed and not yet taken is used, so its readers see this fetch.
    // One already adopted belongs to an earlier fetch and is replaced by a new one.
    if (!slot || slot->adopted_) slot = std::make_shared<Download>();
    slot->adopted_ = true;
    return slot;
}

void System::dropDownload(const ItemIdentifier& identifier, const std::shared_ptr<Download>& download) {
    std::lock_guard guard(lock_);
    auto it = downloads_.find(identifier);
    // Compared by pointer, since a newer download may stand under the same identifier by now and
    // must stay.
    if (it != downloads_.end() && it->second == download) downloads_.erase(it);
}

// The caller must hold lock_, as the stream maps are changed without taking it here. The new
// thread needs that lock for its ItemLock, so it gets going once the caller lets go.
void System::startStream(const ItemIdentifier& identifier, std::shared_ptr<Download> download) {
    for (const std::uint64_t done : streamsDone_) {
        auto it = streams_.find(done);
        if (it == streams_.end()) continue;
        // Joining under lock_ can't deadlock: the thread listed its number as its last locked
        // step, so it needs the lock no more.
        it->second.join();  // ended already: it only had to return
        streams_.erase(it);
    }
    streamsDone_.clear();
    const std::uint64_t number = ++streamCount_;
    streams_.emplace(number, std::thread([this, identifier, download, number] {
        std::exception_ptr failure;
        try {
            contents(identifier);
        } catch (...) {
            failure = std::current_exception();
        }
        // When no fetch took the download (the bytes came meanwhile, or the item is gone), it ends here.
        download->end(failure);
        dropDownload(identifier, download);
        std::lock_guard guard(lock_);
        streamsDone_.push_back(number);
    }));
}

// Lets a reader start before the whole file is here. The first open of an item without bytes
// starts the fetch, and later opens find the same download and share it. Other items, and fetches
// that showed no partial bytes, go through openContents.
System::Opened System::openStreamed(const ItemIdentifier& identifier) {
    const auto known = table_.item(identifier);
    if (known && !known->downloaded && !known->isFolder() && !known->localOnly && !isPending(identifier)) {
        std::shared_ptr<Download> download;
        {
            std::lock_guard guard(lock_);
            // Tested under the lock the destructor sets it with, so no stream is added after the
            // destructor has taken the map to join it.
            if (!stopping_) {
                auto& slot = downloads_[identifier];
                if (!slot) {
                    slot = std::make_shared<Download>();
                    startStream(identifier, slot);
                }
                download = slot;
            }
        }
        if (download) {
            if (const int fd = download->begun(); fd >= 0) return {fd, download};
        }
    }
    return {openContents(identifier), nullptr};
}

// Returns the store path, fetching the bytes first when they are missing. A fetch overtaken by a
// new version, or refused because the version is gone, is tried again, four attempts at most.
// Folders and files take the same way, and a pending item gives a path with no file behind it.
fs::path System::contents(const ItemIdentifier& identifier) {
    // One fetch or write of an item's bytes at a time: a fetch that ends after a write must not put the
    // bytes from before it in the store.
    ItemLock held(*this, identifier);

    std::shared_ptr<Download> download;
    // The attempt's download ends with it; one that showed no bytes yet may go on with the next attempt.
    const auto ended = [&](std::exception_ptr failure) {
        if (!download) return;
        dropDownload(identifier, download);
        download->end(failure);
        download.reset();
    };
    for (int attempt = 0;; ++attempt) {
        auto item = table_.item(identifier);
        if (!item) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + identifier);
        // Worked out anew in each round, since an enumeration may have renamed the item or a
        // folder above it.
        const fs::path target = storePath(identifier);
        std::error_code error;
        // Both the row and the file have to agree. The link itself is tested, not what it points
        // to, so a stored link with a missing target still counts as present.
        if (item->downloaded && fs::exists(fs::symlink_status(target, error))) return target;
        if (isPending(identifier)) return target;  // no bytes yet: an open of it reads nothing

        const fs::path staged = stagingFile();
        // Kept from the round before if no reader had bytes of it; those readers then get the next
        // attempt's bytes.
        if (!download) download = adoptDownload(identifier);
        try {
            const FetchProgress progress = [&](const fs::path& file, std::uint64_t bytes, bool whole) {
                {
                    std::lock_guard guard(lock_);
                    // lock_ is let go before tell(), which takes the download's own lock, so the
                    // two are not held together here.
                    if (stopping_) return false;
                }
                return download->tell(file, bytes, whole);
            };
            ItemPtr fetched = extension_->fetchContents(identifier, item->version, staged, progress);
            // A change that reached the table during the fetch: these bytes are of the version before it.
            auto now = table_.item(identifier);
            if (!now) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + identifier);
            if (now->version.contentVersion != item->version.contentVersion && attempt < 3) {
                fs::remove(staged, error);
                ended(nullptr);  // its readers opened the version before and read it whole
                continue;
            }
            // The row keeps the version asked for: the bytes are that version's (or newer, which at worst makes a
            // later edit a conflict copy, never an overwrite of a version not seen here).
            (void)fetched;
            StoredItem row = *now;
            const auto written = fs::symlink_status(staged, error);
            // A link has no file size of its own to take over, so its row keeps the size it had.
            if (fs::is_regular_file(written)) row.size = fs::file_size(staged, error);
            // The path is asked for again: the item may have moved during the fetch, and the path
            // from before it would put the bytes where no row points.
            placeInStore(staged, storePath(identifier));
            row.downloaded = true;
            row.localOnly = now->localOnly;
            table_.apply({row}, {}, std::nullopt);
            // The size known so far was shown to the kernel. If the fetched file differs, reads
            // would be cut at the old length until that is dropped.
            if (row.size != now->size) staled({StaleItem{identifier, false, {}}});
            ended(nullptr);
            materialized();
            return storePath(identifier);
        } catch (const ProviderError& e) {
            fs::remove(staged, error);
            // The version known here is gone already (the table is behind the extension): fetched again as
            // the extension has the item now.
            const bool gone = e.is(ProviderError::fileProviderDomain, ProviderError::versionNoLongerAvailable) ||
                              e.is(ProviderError::fileProviderDomain, ProviderError::versionOutOfDate);
            bool shown = false;  // bytes of this attempt given to readers already
            if (download) {
                std::lock_guard guard(download->lock_);
                // Once readers hold the staged file, another attempt could give them bytes of a
                // different version, so the error is passed on instead.
                shown = download->fd_ >= 0;
            }
            if (!gone || attempt >= 3 || shown) {
                ended(std::current_exception());
                throw;
            }
            try {
                // Takes the item as the extension has it now, so the next round asks for a version
                // that exists. If even this fails, the waiting readers are released with that
                // error.
                StoredItem fresh(*extension_->item(identifier));
                fresh.downloaded = false;
                table_.apply({fresh}, {}, std::nullopt);
                staled({StaleItem{identifier, false, {}}});
            } catch (...) {
                ended(std::current_exception());
                throw;
            }
        } catch (...) {
            fs::remove(staged, error);
            ended(std::current_exception());
            throw;
        }
    }
}

void System::materialized() {
    try {
        extension_->materializedItemsDidChange();
    } catch (...) {
        // A report only: the change itself is recorded.
    }
}

void System::noteUse(const ItemIdentifier& identifier) {
    constexpr auto every = std::chrono::hours(1);
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(lock_);
        // The second value tells whether the entry is new. A use 30 minutes after the last report
        // is dropped and one after a full hour is queued. The steady clock keeps changes of the
        // wall clock out of it.
        auto [last, first] = usesReported_.try_emplace(identifier, now);
        if (!first && now - last->second < every) return;
        last->second = now;
        useQueue_.push_back(identifier);
    }
    changed_.notify_all();
}

void System::reportUse(const ItemIdentifier& identifier) {
    const auto item = table_.item(identifier);
    // Checked again here, because the item may have been removed or lost its bytes while it waited
    // in the queue.
    if (!item || item->localOnly || !item->downloaded || item->isFolder()) return;
    // Nothing the extension answers changes the item here: its last use is not part of its version.
    (void)extension_->modifyItem(*item, item->version, ItemFields{ItemFields::lastUsedDate}, std::nullopt);
}

// Returns a descriptor the caller must close. The bytes are fetched first if needed, and the open
// is repeated up to three times if they vanish between fetch and open.
int System::openContents(const ItemIdentifier& identifier) {
    // Bytes fetched by this open reach the extension as the fetch; those already here as a use.
    const auto known = table_.item(identifier);
    if (known && known->downloaded && !known->localOnly && !isPending(identifier)) noteUse(identifier);
    for (int attempt = 0;; ++attempt) {
        contents(identifier);
        const std::string relative = storeRelative(identifier);
        int fd = openBeneath(store_, relative, O_RDONLY | O_NOFOLLOW);
        // A pending file has a row and no bytes, so it reads as empty through the null device.
        if (fd < 0 && errno == ENOENT && isPending(identifier)) {
            fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        // Dropped by a change that reached the table since (its bytes are of the version before): fetched again.
        if (fd < 0 && errno == ENOENT && attempt < 3) continue;
        // A link within the stored path contradicts the table, so the reader gets an input/output
        // error and not a complaint about a loop in its own path.
        if (fd < 0) throw posix(errno == ELOOP ? EIO : errno, "can't open the content of " + identifier);
        return fd;
    }
}

// Opens just what is already here and starts no fetch. -1 stands for missing bytes and for a
// failed open alike.
int System::openStored(const ItemIdentifier& identifier) {
    auto item = table_.item(identifier);
    if (!item || !item->downloaded || item->isFolder()) return -1;
    return openBeneath(store_, storeRelative(identifier), O_RDONLY | O_NOFOLLOW);
}

std::string System::linkTarget(const ItemIdentifier& identifier) {
    contents(identifier);
    const std::string relative = storeRelative(identifier);
    const auto slash = relative.rfind('/');
    // openBeneath refuses links, so the folder is opened through it and the link is read by name
    // inside it. "a/b/l" gives folder "a/b" and name "l"; a path without a slash gives the store
    // folder.
    const int dir = openBeneath(store_, slash == std::string::npos ? "" : relative.substr(0, slash), O_PATH | O_DIRECTORY);
    if (dir < 0) throw posix(errno, "can't open the folder of " + identifier);
    char buffer[PATH_MAX];
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    const ssize_t got = ::readlinkat(dir, name.c_str(), buffer, sizeof buffer);
    // Saved before close, which may change errno.
    const int error = errno;
    ::close(dir);
    // EINVAL says that the entry is not a link, which contradicts what the caller was told of it,
    // so it is passed on as EIO.
    if (got < 0) throw posix(error == EINVAL ? EIO : error, "can't read the link " + identifier);
    return std::string(buffer, static_cast<size_t>(got));
}

std::optional<StoredItem> System::lookup(const ItemIdentifier& parent, const std::string& name) {
    return table_.child(parent, name);
}

std::vector<StoredItem> System::children(const ItemIdentifier& parent) { return table_.children(parent); }

// The stamp follows the row, so an enumeration begun before this point can't put an older answer
// over it. write and setModified also hold a Changing, which covers the time in between.
void System::record(StoredItem item) {
    table_.apply({item}, {}, std::nullopt);
    touch({item.identifier});
}

bool System::isPending(const ItemIdentifier& identifier) { return identifier.starts_with(pendingPrefix); }

// The staging name serves as a running number, and no file is made: process 412 may get
// "@local:412:412-8".
ItemIdentifier System::localIdentifier() { return "@local:" + std::to_string(::getpid()) + ":" + stagingFile().filename().string(); }

// Records a file that was created but not yet written. The extension hears nothing of it until
// write() passes it to create(), which replaces this row.
StoredItem System::createPending(const ItemIdentifier& parent, const std::string& name) {
    checkName(name);
    if (parent != rootContainer && !table_.item(parent)) {
        throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + parent);
    }
    StoredItem row;
    row.identifier = pendingPrefix + std::to_string(::getpid()) + ":" + stagingFile().filename().string();
    row.parent = parent;
    row.name = name;
    row.type = ContentType::forFilename(name).identifier();
    row.size = 0;
    row.modified = std::chrono::system_clock::now();
    row.localOnly = true;
    row.downloaded = false;
    record(row);
    storeRelative(row.identifier);  // refuses a path the store can't hold before anything is written
    return row;
}

// Creates an item at the extension and records its answer, or keeps it as local-only when the
// extension excludes it from sync. write() also comes here with a pending file as the one to
// replace.
StoredItem System::create(const ItemIdentifier& parent, const std::string& name, bool folder,
                          const std::optional<fs::path>& staged, const std::optional<ItemIdentifier>& replaces) {
    checkName(name);
    const auto parentItem = parent == rootContainer ? std::nullopt : table_.item(parent);
    if (parent != rootContainer && !parentItem) {
        throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + parent);
    }
    StoredItem draft;
    draft.parent = parent;
    draft.name = name;
    draft.type = folder ? ContentType::folder().identifier() : ContentType::forFilename(name).identifier();
    std::error_code error;
    if (staged) draft.size = fs::file_size(*staged, error);
    draft.modified = std::chrono::system_clock::now();
    StoredItem row;
    try {
        if (parentItem && parentItem->localOnly) {
            // Thrown to reach the handler below, so a local-only parent and a refusal by the
            // extension end in the same local-only row.
            throw ProviderError::fileProvider(ProviderError::excludedFromSync, "inside a local-only folder");
        }
        row = StoredItem(*extension_->createItem(draft, staged));
        adoptParent(parent, row.parent);
    } catch (const ProviderError& e) {
        if (!e.is(ProviderError::fileProviderDomain, ProviderError::excludedFromSync)) throw;
        row = draft;
        row.identifier = localIdentifier();
        row.localOnly = true;
    }
    // The extension has just been given the content, so what is here counts as complete; folders
    // are not marked.
    row.downloaded = !row.isFolder();
    if (staged) row.size = fs::file_size(*staged, error);
    std::vector<ItemIdentifier> gone;
    if (replaces && *replaces != row.identifier) gone.push_back(*replaces);
    // Followers learn the new identifier before the table drops the old one, so what they hold
    // under the old one can be carried over.
    if (replaces) identifierChanged(*replaces, row.identifier);
    // Stamped on both sides of the apply: the first covers enumerations already under way, the
    // second those that began before the rows were in.
    touch({row.identifier, replaces.value_or("")});
    table_.apply({row}, gone, std::nullopt);
    touch({row.identifier, replaces.value_or("")});
    const fs::path target = storePath(row.identifier);
    if (folder) {
        // The folder gets its place in the store at once, even while it is empty.
        fs::create_directories(target);
    } else if (staged) {
        placeInStore(*staged, target);
        materialized();
    }
    return row;
}

// Sends new content to the extension and then puts it in the store. If the extension refuses, the
// stored bytes and the row stay as they were and the staged file is left to the caller.
StoredItem System::write(const ItemIdentifier& identifier, const fs::path& staged,
                         const std::optional<ItemVersion>& base) {
    auto item = table_.item(identifier);
    if (!item) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + identifier);
    if (isPending(identifier)) return create(item->parent, item->name, false, staged, identifier);
    ItemLock held(*this, identifier);
    // Read again, since a fetch or another write may have changed the row while this call waited
    // for the lock.
    item = table_.item(identifier);
    if (!item) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + identifier);
    Changing changing(*this, {identifier});
    StoredItem row = *item;
    std::error_code error;
    if (!item->localOnly) {
        StoredItem changed = *item;
        changed.size = fs::file_size(staged, error);
        // The base is the version the writer started from, so the extension can tell a conflict
        // from a plain edit. Without one, the version in the row is taken.
        row = StoredItem(
            *extension_->modifyItem(changed, base.value_or(item->version), ItemFields{ItemFields::contents}, staged));
    }
    row.downloaded = true;
    // The extension's answer doesn't carry what is kept here alone, so these fields are set from
    // the old row and the staged file.
    row.localOnly = item->localOnly;
    row.size = fs::file_size(staged, error);
    if (item->localOnly) row.modified = std::chrono::system_clock::now();
    const fs::path target = storePath(identifier);
    placeInStore(staged, target);
    record(row);
    materialized();
    return row;
}

void System::adoptParent(const ItemIdentifier& asked, const ItemIdentifier& answered) {
    // Does nothing when the answer agrees, names no parent, or names one the table already has:
    // renaming onto an existing row would merge two folders. The root keeps its identifier, and a
    // folder that is gone can't take a new one.
    if (answered == asked || asked == rootContainer || answered.empty() || table_.item(answered) || !table_.item(asked)) return;
    logger().notice("the extension knows %{public}s as %{public}s now: the folder takes that identifier", asked, answered);
    identifierChanged(asked, answered);
    touch({asked, answered});
    table_.rename(asked, answered);
    touch({asked, answered});
}

// Gives the row an identity of its own and no version, as the synced item it came from is deleted
// at the extension. Whether it has bytes is carried over and left to the caller to set.
StoredItem System::makeLocalOnly(const StoredItem& item, const ItemIdentifier& parent, const std::string& name) {
    StoredItem row = item;
    row.identifier = localIdentifier();
    row.parent = parent;
    row.name = name;
    row.localOnly = true;
    row.version = {};
    return row;
}

// Moves or renames an item, replacing another at the destination if given. A local-only file may
// become synced, a synced file may become local-only, and other items keep their kind. Each of
// these ends in settle except a local file written over a synced one.
StoredItem System::move(const ItemIdentifier& identifier, const ItemIdentifier& parent, const std::string& name,
                        const std::optional<ItemIdentifier>& replacing) {
    checkName(name);
    auto item = table_.item(identifier);
    if (!item) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + identifier);
    const auto into = parent == rootContainer ? std::nullopt : table_.item(parent);
    if (parent != rootContainer && !into) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + parent);
    const auto replaced = replacing ? table_.item(*replacing) : std::nullopt;
    // Taken before the table changes, because afterwards it would name the new place and the bytes
    // could not be found.
    const fs::path from = storePath(identifier);
    Changing changing(*this, {identifier, replacing.value_or("")});
    std::error_code error;
    // Moves the item's bytes (and everything below a folder) to the row's place once the table has it.
    auto settle = [&](StoredItem row, std::vector<ItemIdentifier> gone) {
        if (!row.localOnly) adoptParent(parent, row.parent);
        // An answer naming another item the table holds (the extension's records lag behind a quick chain of
        // renames) can't take that item's identifier: the moved item keeps its own until enumerated.
        if (row.identifier != identifier && table_.item(row.identifier) &&
            !(replaced && replaced->identifier == row.identifier)) {
            logger().info("the move of %{public}s was answered as %{public}s, which is another item: kept as it is",
                          identifier, row.identifier);
            row.identifier = identifier;
        }
        // When the extension gave a new identifier, the row under the old one has to go, or the
        // item would show twice.
        if (row.identifier != identifier) gone.push_back(identifier);
        identifierChanged(identifier, row.identifier);
        std::optional<fs::path> replacedPath;
        // Read while the replaced item still has a row; after the apply it has no path.
        if (replaced) replacedPath = storePath(replaced->identifier);
        touch({row.identifier, identifier, replacing.value_or("")});
        table_.apply({row}, gone, std::nullopt);
        touch({row.identifier, identifier, replacing.value_or("")});
        if (fs::exists(fs::symlink_status(from, error))) {
            const fs::path to = storePath(row.identifier);
            fs::create_directories(to.parent_path());
            // A rename replaces a file by itself but can't put a file over a folder or replace a
            // folder that is not empty, so a folder in the way is removed first.
            if (replacedPath && fs::is_directory(fs::symlink_status(*replacedPath, error))) fs::remove_all(*replacedPath, error);
            fs::rename(from, to);
        } else if (replacedPath) {
            // The moved item was never fetched, so no rename overwrites the replaced bytes and
            // they are removed here.
            fs::remove_all(*replacedPath, error);
        }
        return row;
    };

    StoredItem row = *item;
    row.parent = parent;
    row.name = name;
    if (item->localOnly) {
        // A pending new file, a file inside a local-only folder or one the extension keeps out of sync: a file
        // moved to where the extension syncs becomes a synced file there (its bytes as a new version of the
        // file it replaces); anything else stays the system's own.
        const bool intoLocal = into && into->localOnly;
        if (!isPending(identifier) && !item->isFolder() && !intoLocal) {
            // The extension gets a copy. If it refuses, the original is still in place under its
            // local-only row.
            const fs::path copy = stagingFile();
            files::copyFile(from, copy);
            try {
                StoredItem synced;
                if (replaced && !replaced->localOnly && !replaced->isFolder()) {
                    // The replaced file keeps its identifier and gets these bytes as its next
                    // version. The moved file's row and bytes are then removed, and settle is not
                    // needed because write() has filled the store.
                    synced = write(replaced->identifier, copy, replaced->version);
                    table_.apply({}, {identifier}, std::nullopt);
                    touch({identifier});
                    fs::remove(from, error);
                    return synced;
                }
                StoredItem draft = row;
                // The "@local:" identifier means nothing to the extension, which answers with its
                // own.
                draft.identifier.clear();
                synced = StoredItem(*extension_->createItem(draft, copy));
                synced.downloaded = true;
                synced.size = item->size;
                std::vector<ItemIdentifier> gone;
                if (replaced) {
                    // Deleted after the new file was accepted, so a refused create leaves the
                    // destination untouched.
                    if (!replaced->localOnly) extension_->deleteItem(replaced->identifier, replaced->version);
                    gone.push_back(replaced->identifier);
                }
                fs::remove(copy, error);
                return settle(synced, gone);
            } catch (const ProviderError& e) {
                fs::remove(copy, error);
                // An exclusion is no failure here: control falls through to the code below, which
                // moves the file as local-only.
                if (!e.is(ProviderError::fileProviderDomain, ProviderError::excludedFromSync)) throw;
            } catch (...) {
                fs::remove(copy, error);
                throw;
            }
        }
        std::vector<ItemIdentifier> gone;
        if (replaced) {
            // A synced item at the destination is still known to the extension and would come back
            // with a later enumeration if it were not deleted there.
            if (!replaced->localOnly) extension_->deleteItem(replaced->identifier, replaced->version);
            gone.push_back(replaced->identifier);
        }
        return settle(row, gone);
    }

    ItemFields fields;
    // Names just what differs: a move into another folder under a new name sets both bits, a plain
    // rename one.
    if (parent != item->parent) fields.rawValue |= ItemFields::parentItemIdentifier;
    if (name != item->name) fields.rawValue |= ItemFields::filename;
    try {
        if (into && into->localOnly) {
            // Shares the handler for the extension's own refusal: a file becomes local-only, while
            // for a folder the error goes to the caller.
            throw ProviderError::fileProvider(ProviderError::excludedFromSync, "into a local-only folder");
        }
        row = StoredItem(*extension_->modifyItem(row, item->version, fields, std::nullopt));
        // The answer can't know whether the bytes are on this machine, so that is carried over
        // from the old row.
        row.downloaded = item->downloaded;
    } catch (const ProviderError& e) {
        if (!e.is(ProviderError::fileProviderDomain, ProviderError::excludedFromSync) || item->isFolder()) throw;
        // Kept out of sync at its new name: its bytes stay here as a local-only file, and the synced file goes.
        contents(identifier);
        extension_->deleteItem(identifier, item->version);
        // The row is read again because contents() may have updated its size. The fetch has to
        // come before the delete, after which the extension no longer has the bytes.
        StoredItem local = makeLocalOnly(*table_.item(identifier), parent, name);
        local.downloaded = true;
        std::vector<ItemIdentifier> gone;
        if (replaced) {
            if (!replaced->localOnly) extension_->deleteItem(replaced->identifier, replaced->version);
            gone.push_back(replaced->identifier);
        }
        return settle(local, gone);
    }
    // The extension replaced the destination in the same step; the system drops its record of it.
    std::vector<ItemIdentifier> gone;
    // If the moved item answers under the replaced one's identifier, that row is being overwritten
    // and must not be listed for removal as well.
    if (replaced && replaced->identifier != row.identifier) gone.push_back(replaced->identifier);
    return settle(row, gone);
}

// The extension is asked first, so its refusal leaves row and bytes as they are. The path is read
// before the row goes, and for a folder all that is stored below it is removed too.
void System::remove(const ItemIdentifier& identifier) {
    auto item = table_.item(identifier);
    if (!item) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + identifier);
    Changing changing(*this, {identifier});
    if (!item->localOnly) extension_->deleteItem(identifier, item->version);
    const fs::path path = storePath(identifier);
    table_.apply({}, {identifier}, std::nullopt);
    std::error_code error;
    fs::remove_all(path, error);
}

StoredItem System::setModified(const ItemIdentifier& identifier, Item::Date modified) {
    auto item = table_.item(identifier);
    if (!item) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + identifier);
    Changing changing(*this, {identifier});
    StoredItem row = *item;
    if (!item->localOnly) {
        if (!item->isFolder()) contents(identifier);  // the time belongs to bytes on this machine
        // Read after the fetch, which may have stored a new size and the downloaded mark.
        StoredItem changed = *table_.item(identifier);
        changed.modified = modified;
        row = StoredItem(*extension_->modifyItem(changed, changed.version, ItemFields{ItemFields::contentModificationDate},
                                                 std::nullopt));
        row.downloaded = changed.downloaded;
        row.size = changed.size;
        // The bytes here are still those of the version held before, so the row keeps that content
        // version even if the answer names another.
        row.version.contentVersion = changed.version.contentVersion;
    }
    // The time asked for is kept even when the extension answers with a different one, so the
    // caller reads back what was set.
    row.modified = modified;
    row.localOnly = item->localOnly;
    record(row);
    return row;
}

}  // namespace platform::fileprovider
