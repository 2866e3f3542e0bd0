#include "Platform/FileProvider/System.hpp"

#include <unistd.h>

#include <cerrno>
#include <future>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Log/Logger.hpp"

namespace platform::fileprovider {

namespace fs = std::filesystem;

namespace {

// A name that stays one component of a path in the store and in the mount.
bool validName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Gathers one change enumeration and hands it over at its finish.
class Collector final : public ChangeObserver {
public:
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
    std::future<Batch> result() { return result_.get_future(); }

private:
    std::mutex lock_;
    bool done_ = false;
    Batch batch_;
    std::promise<Batch> result_;
};

platform::log::Logger logger() { return {platform::bundle::Bundle::main().identifier(), "fileprovider"}; }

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

System::System(fs::path folder, std::shared_ptr<Extension> extension)
    : folder_((files::createDirectories(folder, 0700), std::move(folder))),
      extension_(std::move(extension)),
      table_(folder_ / "items.sqlite") {
    files::createDirectories(folder_ / "contents", 0700);
    files::createDirectories(folder_ / "staging", 0700);
}

System::~System() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void System::start() {
    std::lock_guard guard(lock_);
    if (started_) return;
    started_ = true;
    ++requested_;
    threads_.emplace_back([this] { enumerationLoop(); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { fetchLoop(); });
}

void System::signal() {
    {
        std::lock_guard guard(lock_);
        ++requested_;
    }
    changed_.notify_all();
}

void System::waitUntilIdle() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return stopping_ || !started_ || (applied_ == requested_ && fetchQueue_.empty() && backgroundFetches_ == 0); });
}

std::optional<std::string> System::enumerationError() {
    std::lock_guard guard(lock_);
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
            target = requested_;
        }
        std::optional<std::string> failure;
        try {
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
            applied_ = target;
            error_ = failure;
        }
        changed_.notify_all();
    }
}

void System::listWorkingSet() {
    const SyncAnchor anchor = extension_->currentAnchor();  // before the listing: what changes during it comes again
    const std::vector<ItemPtr> items = extension_->enumerateItems(workingSetContainer);
    std::set<ItemIdentifier> seen;
    for (const auto& item : items) seen.insert(item->itemIdentifier());
    std::vector<ItemIdentifier> unseen;
    for (const ItemIdentifier& identifier : table_.identifiers()) {
        auto stored = table_.item(identifier);
        if (stored && !stored->localOnly && !seen.contains(identifier)) unseen.push_back(identifier);
    }
    applyBatch(items, unseen, anchor.bytes);
}

void System::enumerateChanges() {
    for (bool more = true; more;) {
        Collector collector;
        auto result = collector.result();
        extension_->enumerateChanges(SyncAnchor{table_.anchor().value_or("")}, collector);
        Collector::Batch batch;
        try {
            batch = result.get();
        } catch (const ProviderError& e) {
            if (e.code() != ProviderError::syncAnchorExpired || e.domain() != ProviderError::fileProviderDomain) throw;
            listWorkingSet();
            return;
        }
        applyBatch(batch.updated, batch.deleted, batch.anchor.bytes);
        more = batch.more;
    }
}

fs::path System::storePath(const ItemIdentifier& identifier) {
    auto path = table_.path(identifier);
    if (!path) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + identifier);
    return folder_ / "contents" / *path;
}

void System::applyBatch(const std::vector<ItemPtr>& updated, const std::vector<ItemIdentifier>& deleted,
                        const std::optional<std::string>& anchor) {
    std::vector<StoredItem> rows;
    std::vector<std::pair<fs::path, ItemIdentifier>> moved;  // old store path, item
    std::vector<fs::path> dropped;
    std::vector<ItemIdentifier> eager;
    for (const auto& item : updated) {
        StoredItem row(*item);
        if (!validName(row.name) || row.identifier == rootContainer) continue;
        const auto old = table_.item(row.identifier);
        const auto oldPath = old ? table_.path(row.identifier) : std::nullopt;
        if (old) {
            row.downloaded = old->downloaded;
            if (old->version.contentVersion != row.version.contentVersion && !row.isFolder()) {
                row.downloaded = false;  // stale bytes: fetched again when wanted
                if (oldPath) dropped.push_back(folder_ / "contents" / *oldPath);
            } else if (oldPath) {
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
    }
    std::error_code ignored;
    for (const fs::path& path : dropped) fs::remove_all(path, ignored);
    table_.apply(rows, deleted, anchor);
    for (const auto& [from, identifier] : moved) {
        auto to = table_.path(identifier);
        if (!to || from == folder_ / "contents" / *to || !fs::exists(fs::symlink_status(from, ignored))) continue;
        fs::create_directories((folder_ / "contents" / *to).parent_path(), ignored);
        fs::rename(from, folder_ / "contents" / *to, ignored);
    }
    if (!eager.empty()) {
        {
            std::lock_guard guard(lock_);
            for (auto& identifier : eager) fetchQueue_.push_back(identifier);
        }
        changed_.notify_all();
    }
}

void System::fetchLoop() {
    for (;;) {
        ItemIdentifier identifier;
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [&] { return stopping_ || !fetchQueue_.empty(); });
            if (stopping_) return;
            identifier = fetchQueue_.front();
            fetchQueue_.pop_front();
            ++backgroundFetches_;
        }
        try {
            contents(identifier);
        } catch (...) {
            // Fetched on open instead.
        }
        {
            std::lock_guard guard(lock_);
            --backgroundFetches_;
        }
        changed_.notify_all();
    }
}

fs::path System::stagingFile() {
    std::lock_guard guard(lock_);
    return folder_ / "staging" / (std::to_string(::getpid()) + "-" + std::to_string(++staged_));
}

void System::placeInStore(const fs::path& staged, const fs::path& target) {
    fs::create_directories(target.parent_path());
    fs::rename(staged, target);
}

fs::path System::contents(const ItemIdentifier& identifier) {
    {
        // One fetch per item at a time; others wait for it.
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return !fetching_.contains(identifier); });
        fetching_.insert(identifier);
    }
    struct Done {
        System& system;
        const ItemIdentifier& identifier;
        ~Done() {
            {
                std::lock_guard guard(system.lock_);
                system.fetching_.erase(identifier);
            }
            system.changed_.notify_all();
        }
    } done{*this, identifier};

    auto item = table_.item(identifier);
    if (!item) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + identifier);
    const fs::path target = storePath(identifier);
    std::error_code error;
    if (item->downloaded && fs::exists(target, error)) return target;

    const fs::path staged = stagingFile();
    try {
        ItemPtr fetched = extension_->fetchContents(identifier, item->version, staged);
        placeInStore(staged, target);
        StoredItem row = fetched ? StoredItem(*fetched) : *item;
        row.downloaded = true;
        table_.apply({row}, {}, std::nullopt);
    } catch (...) {
        fs::remove(staged, error);
        throw;
    }
    return target;
}

std::optional<StoredItem> System::lookup(const ItemIdentifier& parent, const std::string& name) {
    return table_.child(parent, name);
}

std::vector<StoredItem> System::children(const ItemIdentifier& parent) { return table_.children(parent); }

void System::record(StoredItem item) { table_.apply({item}, {}, std::nullopt); }

StoredItem System::create(const ItemIdentifier& parent, const std::string& name, bool folder,
                          const std::optional<fs::path>& staged) {
    if (!validName(name)) throw ProviderError("NSPOSIXErrorDomain", EINVAL, "invalid name \"" + name + "\"");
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
    StoredItem row;
    try {
        if (parentItem && parentItem->localOnly) {
            throw ProviderError::fileProvider(ProviderError::excludedFromSync, "inside a local-only folder");
        }
        row = StoredItem(*extension_->createItem(draft, staged));
    } catch (const ProviderError& e) {
        if (!e.is(ProviderError::fileProviderDomain, ProviderError::excludedFromSync)) throw;
        row = draft;
        row.identifier = "@local:" + std::to_string(::getpid()) + ":" + stagingFile().filename().string();
        row.localOnly = true;
    }
    row.downloaded = !row.isFolder();
    record(row);
    const fs::path target = storePath(row.identifier);
    if (folder) {
        fs::create_directories(target);
    } else if (staged) {
        placeInStore(*staged, target);
    }
    return row;
}

StoredItem System::write(const ItemIdentifier& identifier, const fs::path& staged,
                         const std::optional<ItemVersion>& base) {
    auto item = table_.item(identifier);
    if (!item) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + identifier);
    StoredItem row = *item;
    if (!item->localOnly) {
        StoredItem changed = *item;
        std::error_code error;
        changed.size = fs::file_size(staged, error);
        row = StoredItem(
            *extension_->modifyItem(changed, base.value_or(item->version), ItemFields{ItemFields::contents}, staged));
    }
    row.downloaded = true;
    row.localOnly = item->localOnly;
    const fs::path target = storePath(identifier);
    placeInStore(staged, target);
    record(row);
    return row;
}

StoredItem System::move(const ItemIdentifier& identifier, const ItemIdentifier& parent, const std::string& name) {
    if (!validName(name)) throw ProviderError("NSPOSIXErrorDomain", EINVAL, "invalid name \"" + name + "\"");
    auto item = table_.item(identifier);
    if (!item) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + identifier);
    const fs::path from = storePath(identifier);
    StoredItem row = *item;
    row.parent = parent;
    row.name = name;
    if (!item->localOnly) {
        ItemFields fields;
        if (parent != item->parent) fields.rawValue |= ItemFields::parentItemIdentifier;
        if (name != item->name) fields.rawValue |= ItemFields::filename;
        row = StoredItem(*extension_->modifyItem(row, item->version, fields, std::nullopt));
        row.downloaded = item->downloaded;
    }
    // The extension may answer with another identifier (a move between places it keeps apart).
    std::vector<ItemIdentifier> gone;
    if (row.identifier != identifier) gone.push_back(identifier);
    table_.apply({row}, gone, std::nullopt);
    std::error_code error;
    if (fs::exists(fs::symlink_status(from, error))) {
        const fs::path to = storePath(row.identifier);
        fs::create_directories(to.parent_path());
        fs::rename(from, to);
    }
    return row;
}

void System::remove(const ItemIdentifier& identifier) {
    auto item = table_.item(identifier);
    if (!item) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + identifier);
    if (!item->localOnly) extension_->deleteItem(identifier, item->version);
    const fs::path path = storePath(identifier);
    table_.apply({}, {identifier}, std::nullopt);
    std::error_code error;
    fs::remove_all(path, error);
}

}  // namespace platform::fileprovider
