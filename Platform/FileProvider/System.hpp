#pragma once
// The File Provider system of one domain, without its file-system face: the item table, the content store
// (<folder>/contents/, each present file at its path in the domain), the enumeration thread and the item
// operations the file system turns user actions into. Lookups and listings read the table only.
//
// The enumeration thread starts from the stored anchor (changes since it), or lists the whole working set when
// there is none or the extension says it expired (items it no longer lists are dropped). Each signal then
// enumerates changes until the extension says no more are coming; the anchor is stored with each applied
// batch. Items whose policy keeps them downloaded are fetched by two background workers; others on first open.
//
// The store is only ever opened beneath its own folder without following links: a link the extension hands over
// is kept as a link, and a file's bytes never come from outside the store.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/Extension.hpp"
#include "Platform/FileProvider/ItemTable.hpp"

namespace platform::fileprovider {

class System {
public:
    // `folder` is the domain's system folder; it is created when missing.
    System(std::filesystem::path folder, std::shared_ptr<Extension> extension);
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // Starts the enumeration thread and the fetch workers.
    void start();
    // Enumerate changes (from any thread; never blocks).
    void signal();
    // Blocks until every signal given so far, and the start, have been enumerated and applied.
    void waitUntilIdle();
    // The last enumeration failure, if the latest enumeration failed.
    std::optional<std::string> enumerationError();

    ItemTable& table() { return table_; }
    // Called when an item takes another identifier (a new file created with the extension, a move answered
    // under another identifier), before the table has it under the new one: whoever maps identifiers to
    // something of its own (the mount's inodes) follows at once, so nothing meets the item under neither.
    void onIdentifierChange(std::function<void(const ItemIdentifier& from, const ItemIdentifier& to)> follow);
    // What a kernel may have cached of items that change without a file operation asking for the change
    // (enumerated changes, fetched bytes of another size): `item` for its attributes, and its bytes too when
    // `contents` is set; `name` for the entry of that name in the folder. Called before an enumerated batch reaches the table and again
    // after, so that nothing cached in between outlives it.
    struct Staleness {
        std::function<void(const ItemIdentifier& identifier, bool contents)> item;
        std::function<void(const ItemIdentifier& parent, const std::string& name)> name;
    };
    void onStale(Staleness stale);
    std::optional<StoredItem> lookup(const ItemIdentifier& parent, const std::string& name);
    std::vector<StoredItem> children(const ItemIdentifier& parent);

    // Where the item's bytes are, fetched from the extension first when they are not on this machine. The stored
    // version is always the version of the stored bytes: a change that arrives during the fetch is fetched again.
    std::filesystem::path contents(const ItemIdentifier& identifier);
    // The item's bytes opened read-only (fetched first when needed); never through a link. Opening bytes that
    // were on this machine already is a use of the file: the extension hears of it as a change of the item's
    // last-used date alone (from a worker, at most once an hour per item), as it hears of a fetch.
    int openContents(const ItemIdentifier& identifier);
    // Bytes of an item being fetched, readable as far as the fetch has them written and checked.
    class Download {
    public:
        Download() = default;
        ~Download();
        Download(const Download&) = delete;
        Download& operator=(const Download&) = delete;
        // Blocks until the first `end` bytes can be read (all there are, when the file is shorter); false when
        // the fetch failed or stopped before: a reader then gets an error, never a file cut short.
        bool waitFor(std::uint64_t end);

    private:
        friend class System;
        // The fetch's progress: opens the file on its first report. False once it can't follow (another file).
        bool tell(const std::filesystem::path& file, std::uint64_t bytes, bool whole);
        // The fetch ended (failed when `failure` is set); only the first end counts.
        void end(std::exception_ptr failure);
        // Waits for the first bytes (for the end when the first report is the whole): the file opened again for
        // one reader, or -1 when it ended without any (the bytes are in the store, or were never fetched here);
        // throws the fetch's failure.
        int begun();

        std::mutex lock_;
        std::condition_variable changed_;
        int fd_ = -1;  // the file being written, read-only
        std::filesystem::path file_;
        std::uint64_t ready_ = 0;
        bool whole_ = false;
        bool ended_ = false;
        std::exception_ptr failure_;
        bool adopted_ = false;  // taken by a fetch (under the system's lock)
    };
    // The item's bytes opened read-only, as openContents opens them, except that bytes not on this machine are
    // shared as soon as their fetch has the first of them: `download` is then set, and a read must wait for
    // what it needs through it. Concurrent opens of the item share one fetch.
    struct Opened {
        int fd = -1;
        std::shared_ptr<Download> download;
    };
    Opened openStreamed(const ItemIdentifier& identifier);
    // The item's bytes opened read-only when the store holds them, never fetched (and never through a link);
    // -1 when it does not. For whoever wants them only if they are here: a check of what they are is theirs.
    int openStored(const ItemIdentifier& identifier);
    // A link item's target.
    std::string linkTarget(const ItemIdentifier& identifier);
    // A fresh file in the staging folder (same file system as the store) for content being written, named
    // "<pid>-<n>" after the process writing it: what a process that is gone left there (writes a crash cut
    // short) is removed when the system is made.
    std::filesystem::path stagingFile();
    // Moves the staged bytes of a file whose hand-over failed to <folder>/unsent/, kept there; returns where.
    std::filesystem::path keepUnsent(const std::filesystem::path& staged);

    // The item operations. The staged file is taken over (moved into the store). A create the extension
    // answers with excludedFromSync stays a local-only item of the system, and so does everything created inside
    // a local-only folder (the extension is not asked).
    // `replaces` is an item of the system's own that the new item takes the place of.
    StoredItem create(const ItemIdentifier& parent, const std::string& name, bool folder,
                      const std::optional<std::filesystem::path>& staged,
                      const std::optional<ItemIdentifier>& replaces = std::nullopt);
    // A new file's item before its first content reaches the extension: the system's own, listed and renamed
    // like any item; its first write creates it with the extension.
    StoredItem createPending(const ItemIdentifier& parent, const std::string& name);
    static bool isPending(const ItemIdentifier& identifier);
    // `base` is the version the new content was made from (the current one when not given).
    StoredItem write(const ItemIdentifier& identifier, const std::filesystem::path& staged,
                     const std::optional<ItemVersion>& base = std::nullopt);
    // Moves or renames the item; `replacing` is the item at the destination that it replaces in the same step.
    // A move the extension refuses changes nothing. A synced file moved to a name the extension keeps out of
    // sync becomes a local-only file (deleted for the extension); a local-only file moved to a name it syncs
    // becomes a synced file (over `replacing`, as a new version of it).
    StoredItem move(const ItemIdentifier& identifier, const ItemIdentifier& parent, const std::string& name,
                    const std::optional<ItemIdentifier>& replacing = std::nullopt);
    void remove(const ItemIdentifier& identifier);
    // Sets the content modification time (kept by the extension as its records allow).
    StoredItem setModified(const ItemIdentifier& identifier, Item::Date modified);
    // Drops the bytes of a file (of every file below a folder) from the store; they are fetched again when
    // wanted. nonEvictable for a local-only file and one its policy keeps downloaded (SystemEviction.cpp).
    void evict(const ItemIdentifier& identifier);

private:
    // Holds one item's bytes for a fetch or a write; others of the same item wait.
    class ItemLock {
    public:
        ItemLock(System& system, ItemIdentifier identifier);
        ~ItemLock();
        ItemLock(const ItemLock&) = delete;
        ItemLock& operator=(const ItemLock&) = delete;

    private:
        System& system_;
        const ItemIdentifier identifier_;
    };

    // Marks items as being changed here for the length of an operation (and touched at both ends): a batch
    // made while the extension is asked may show them from before the change, whenever it is applied.
    class Changing {
    public:
        Changing(System& system, std::initializer_list<ItemIdentifier> identifiers);
        ~Changing();
        Changing(const Changing&) = delete;
        Changing& operator=(const Changing&) = delete;

    private:
        System& system_;
        std::vector<ItemIdentifier> identifiers_;
    };

    void enumerationLoop();
    void listWorkingSet();
    void enumerateChanges();
    // Applies one batch to the table and the content store. Items changed here since `since` (the mark taken
    // before the extension was asked) keep what this system made of them: the batch may predate the change.
    void applyBatch(const std::vector<ItemPtr>& updated, const std::vector<ItemIdentifier>& deleted,
                    const std::optional<std::string>& anchor, std::uint64_t since);
    // Marks items as changed here now (before an item operation asks the extension, and once it is recorded).
    void touch(std::initializer_list<ItemIdentifier> identifiers);
    std::uint64_t localMark();
    void fetchLoop();
    // Queues a failed background fetch again later, unless the item needs it no more.
    void retryLater(const ItemIdentifier& identifier);
    // The download the next fetch of the item tells its progress to: one an open is waiting on, else a new one.
    std::shared_ptr<Download> adoptDownload(const ItemIdentifier& identifier);
    void dropDownload(const ItemIdentifier& identifier, const std::shared_ptr<Download>& download);
    // Fetches the item on a thread of its own for the opens waiting on `download` (under lock_).
    void startStream(const ItemIdentifier& identifier, std::shared_ptr<Download> download);
    // Tells the extension that the downloaded set changed (after the table records it).
    void materialized();
    // Queues a report of the item's last use unless one was made within the hour.
    void noteUse(const ItemIdentifier& identifier);
    void reportUse(const ItemIdentifier& identifier);
    std::filesystem::path storePath(const ItemIdentifier& identifier);
    void placeInStore(const std::filesystem::path& staged, const std::filesystem::path& target);
    void record(StoredItem item);
    // The store path relative to its folder, for opens beneath it.
    std::string storeRelative(const ItemIdentifier& identifier);
    // A fresh identifier for an item of the system's own.
    ItemIdentifier localIdentifier();
    StoredItem makeLocalOnly(const StoredItem& item, const ItemIdentifier& parent, const std::string& name);
    // The extension answered an item operation with `answered` as the parent asked for as `asked`, which the
    // table does not know: the extension's records of the folder moved on while no system ran (a crash between a
    // change and its report). The folder takes the extension's identifier, so that it and its children agree.
    void adoptParent(const ItemIdentifier& asked, const ItemIdentifier& answered);

    const std::filesystem::path folder_;
    const std::shared_ptr<Extension> extension_;
    ItemTable table_;
    int store_ = -1;  // the content store's folder

    std::mutex lock_;  // guards everything below
    std::condition_variable changed_;
    bool stopping_ = false;
    bool started_ = false;
    std::uint64_t requested_ = 0;  // signals given (the start counts as one)
    std::uint64_t applied_ = 0;    // signals enumerated
    std::optional<std::string> error_;
    std::deque<ItemIdentifier> fetchQueue_;
    // Background fetches that failed (the server away, a connection lost), queued again when due: after a delay
    // that doubles with each failure of the item, or at once when an enumeration reaches the extension again.
    std::multimap<std::chrono::steady_clock::time_point, ItemIdentifier> retries_;
    std::map<ItemIdentifier, int> fetchFailures_;
    std::set<ItemIdentifier> fetching_;  // items whose bytes are being fetched or written
    std::map<ItemIdentifier, std::shared_ptr<Download>> downloads_;  // fetches that opens may share
    std::map<std::uint64_t, std::thread> streams_;  // fetches started by opens, by number
    std::vector<std::uint64_t> streamsDone_;       // of those, the ones that have ended (to be joined)
    std::uint64_t streamCount_ = 0;
    int backgroundFetches_ = 0;  // taken off the queue (a fetch or a use report), not yet done
    std::deque<ItemIdentifier> useQueue_;  // uses to report to the extension
    std::map<ItemIdentifier, std::chrono::steady_clock::time_point> usesReported_;
    std::uint64_t staged_ = 0;
    std::uint64_t localChanges_ = 0;                    // item operations so far
    std::map<ItemIdentifier, std::uint64_t> touched_;  // item -> the operation that last changed it
    std::map<ItemIdentifier, int> changing_;            // item -> operations changing it now
    std::vector<std::thread> threads_;
    std::function<void(const ItemIdentifier&, const ItemIdentifier&)> follow_;
    Staleness stale_;
    void identifierChanged(const ItemIdentifier& from, const ItemIdentifier& to);
    // One stale item (with its old and new names when they differ); a no-op while no mount listens.
    struct StaleItem {
        ItemIdentifier identifier;
        bool contents = false;
        std::vector<std::pair<ItemIdentifier, std::string>> names;
    };
    void staled(const std::vector<StaleItem>& items);
};

}  // namespace platform::fileprovider
