#include "fileprovider/src/VellumarExtension.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <utility>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Host/FetchProfile.hpp"
#include "VellumarKit/Engine/SyncEngineError.hpp"
#include "VellumarKit/Host/ItemMapper.hpp"
#include "VellumarKit/Host/OnDemand.hpp"
#include "VellumarKit/Mirror/ItemDeletion.hpp"
#include "paths/paths.hpp"

namespace vellumar::fileprovider {

namespace {

namespace fs = std::filesystem;
using kit::FileProviderItem;

const platform::log::Logger& logger() {
    static const platform::log::Logger log("dev.vellumar.Vellumar.FileProvider", "extension");
    return log;
}

fp::ItemPtr shared(FileProviderItem item) { return std::make_shared<const FileProviderItem>(std::move(item)); }

// Moving or deleting the root of a namespace would move or delete its whole mirror.
void refuseRoot(const std::string& path, const char* what) {
    if (path.empty()) {
        throw fp::ProviderError("NSPOSIXErrorDomain", EPERM, std::string("can't ") + what + " a namespace's root");
    }
}

// Whether the namespace still has something in the folder: a file not downloaded here, or an item on disk in
// the mirror. Items gone from disk whose deletion the engine has yet to send don't count; excluded ones stay
// on this machine and don't count either.
bool holdsItems(kit::NamespaceHost& host, const std::string& folder) {
    for (const auto& each : host.entries(folder)) {
        if (!each.isDir && !each.materialized) return true;
        if (host.mirror().exists(each.path)) return true;
        if (each.isDir && holdsItems(host, each.path)) return true;
    }
    return false;
}

// Names the mirror's listings leave out (editors' and shells' temporaries, backups) stay on this machine.
void refuseJunk(const std::string& name) {
    if (kit::ItemMapper::isJunk(name)) {
        throw fp::ProviderError::fileProvider(fp::ProviderError::excludedFromSync, name + " is never synced");
    }
}

// Runs the operation; a path the mirror refuses becomes the path error of the file system (EINVAL).
template <class Body>
auto posixPathErrors(Body&& body) {
    try {
        return body();
    } catch (const kit::MirrorError& e) {
        if (e.kind() != kit::MirrorError::Kind::badPath) throw;
        throw fp::ProviderError("NSPOSIXErrorDomain", EINVAL, e.what());
    }
}

// Passes a change enumeration on with each updated item seen through `adjust`.
class AdjustedChanges final : public fp::ChangeObserver {
public:
    AdjustedChanges(fp::ChangeObserver& inner, std::function<fp::ItemPtr(fp::ItemPtr)> adjust)
        : inner_(inner), adjust_(std::move(adjust)) {}
    void didUpdate(std::vector<fp::ItemPtr> items) override {
        for (auto& item : items) item = adjust_(std::move(item));
        inner_.didUpdate(std::move(items));
    }
    void didDelete(std::vector<fp::ItemIdentifier> identifiers) override { inner_.didDelete(std::move(identifiers)); }
    void finish(fp::SyncAnchor anchor, bool moreComing) override { inner_.finish(std::move(anchor), moreComing); }
    void finishWithError(std::exception_ptr error) override { inner_.finishWithError(error); }

private:
    fp::ChangeObserver& inner_;
    std::function<fp::ItemPtr(fp::ItemPtr)> adjust_;
};

}  // namespace

VellumarExtension::VellumarExtension(std::shared_ptr<kit::SingleDomainHost> domain,
                                     std::function<std::string()> deviceLabel)
    : domain_(std::move(domain)), deviceLabel_(std::move(deviceLabel)), imports_(kit::ImportCompletion::make()) {}

void VellumarExtension::keepConflictCopy(kit::NamespaceHost& host, const std::string& path, const fs::path& contents) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const auto when = paths::in_local_zone(now.count());
    const std::string label = deviceLabel_();
    std::string copy = paths::conflict_copy(path, when, label);
    for (int n = 2; host.mirror().exists(copy); ++n) copy = paths::conflict_copy(path, when, label + " " + std::to_string(n));
    onWrites([&] { host.mirror().write(contents, copy); });
    host.ids().created(copy);
    logger().notice("kept the local edit of %{public}s as %{public}s", path, copy);
}

std::optional<struct stat> VellumarExtension::copied(kit::NamespaceHost& host, const std::string& path) {
    struct stat copy {};
    if (::lstat(host.mirror().url(path).c_str(), &copy) != 0) return std::nullopt;
    host.ids().copied(path, copy.st_ino);
    return copy;
}

void VellumarExtension::wrote(const fp::ItemIdentifier& identifier, const std::string& hash,
                              const std::optional<struct stat>& copy) {
    std::lock_guard guard(writtenLock_);
    written_[identifier] = {hash, copy ? std::optional(Written::of(*copy)) : std::nullopt};
}

std::optional<std::string> VellumarExtension::lastWrite(const fp::ItemIdentifier& identifier) {
    std::lock_guard guard(writtenLock_);
    auto it = written_.find(identifier);
    if (it == written_.end()) return std::nullopt;
    return it->second.hash;
}

fp::ItemPtr VellumarExtension::withOwnWrite(fp::ItemPtr item) {
    const auto* file = dynamic_cast<const FileProviderItem*>(item.get());
    if (!file || file->entry().isDir) return item;
    std::optional<Written> written;
    {
        std::lock_guard guard(writtenLock_);
        if (auto it = written_.find(item->itemIdentifier()); it != written_.end()) written = it->second;
    }
    if (!written || !written->copy || sameContents(written->hash, item->itemVersion().contentVersion)) return item;
    try {
        auto [host, path] = domain_->contentTarget(item->itemIdentifier());
        struct stat now {};
        if (::lstat(host->mirror().url(path).c_str(), &now) != 0 || !S_ISREG(now.st_mode) ||
            Written::of(now) != *written->copy) {
            return item;  // replaced since (downloaded, evicted): the report stands
        }
        kit::EngineItem entry = file->entry();
        entry.size = static_cast<std::uint64_t>(now.st_size);
        entry.mtime = static_cast<double>(now.st_mtim.tv_sec) + static_cast<double>(now.st_mtim.tv_nsec) / 1e9;
        return shared(FileProviderItem(entry, item->parentItemIdentifier(), item->itemIdentifier(), file->fixedCapabilities(),
                                       file->lazy(),
                                       kit::OnDemand::pendingVersion(item->itemVersion().contentVersion, written->hash)));
    } catch (const std::exception&) {
        return item;
    }
}

void VellumarExtension::onWrites(const std::function<void()>& work) {
    std::exception_ptr failure;
    domain_->writes()->sync([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

fp::ItemPtr VellumarExtension::item(const fp::ItemIdentifier& identifier) {
    return posixPathErrors([&] { return shared(domain_->item(identifier)); });
}

std::vector<fp::ItemPtr> VellumarExtension::enumerateItems(const fp::ItemIdentifier& container) {
    auto items = container == fp::workingSetContainer ? domain_->workingSet() : domain_->children(container);
    std::vector<fp::ItemPtr> result;
    result.reserve(items.size());
    for (auto& item : items) result.push_back(withOwnWrite(shared(std::move(item))));
    return result;
}

fp::SyncAnchor VellumarExtension::currentAnchor() { return domain_->anchor(); }

void VellumarExtension::enumerateChanges(const fp::SyncAnchor& from, fp::ChangeObserver& observer) {
    AdjustedChanges adjusted(observer, [this](fp::ItemPtr item) { return withOwnWrite(std::move(item)); });
    domain_->enumerateChanges(from, adjusted, fp::workingSetContainer);
}

fp::ItemPtr VellumarExtension::fetchContents(const fp::ItemIdentifier& identifier,
                                             const std::optional<fp::ItemVersion>& requested,
                                             const fs::path& destination, const fp::FetchProgress& progress) {
    return posixPathErrors([&] {
        kit::FetchStopwatch watch;
        auto [host, path] = domain_->contentTarget(identifier);
        // A file not downloaded whose folder was just moved here: the engine fetches it from its old place.
        const auto unseen = domain_->unseenMove(identifier, *host, path);
        const FileProviderItem current = unseen ? unseen->item : domain_->item(identifier);
        const std::string enginePath = unseen ? unseen->record.path : path;
        watch.lookedUp();
        kit::OnDemand::checkRequestedVersion(requested, current.itemVersion());
        auto [fetched, source] = kit::FetchProfile::readContents(
            host->mirror(), path, destination, watch, [&, &host = host, &path = path](const fs::path& to) {
                try {
                    return host->running()->fetchStreaming(enginePath, to, progress);
                } catch (const std::exception&) {
                    // The engine may have seen the move meanwhile: the file is then where the map puts it.
                    if (!unseen || domain_->unseenMove(identifier, *host, path)) throw;
                    return host->running()->fetchStreaming(path, to, progress);
                }
            });
        std::error_code error;
        const auto bytes = fs::file_size(destination, error);
        logger().info("%{public}s", watch.profile(path, error ? 0 : bytes, source).message());
        if (!fetched || unseen) return shared(current);
        return shared(domain_->itemAtPath(path, *host, false));
    });
}

fp::ItemPtr VellumarExtension::createItem(const fp::Item& itemTemplate, const std::optional<fs::path>& contents) {
    return posixPathErrors([&] {
        const bool isDir = itemTemplate.contentType() == fp::ContentType::folder();
        refuseJunk(itemTemplate.filename());
        auto create = domain_->createTarget(itemTemplate.parentItemIdentifier(), itemTemplate.filename(), isDir, isDir);
        if (create.kind == kit::SingleDomainHost::Create::Case::existing) return shared(*create.item);
        const auto& host = create.host;
        const std::string& path = create.path;
        // What the namespace's rules keep out of sync (".git", ignored names) stays a local item of the system.
        if (host->isExcluded(path, isDir)) {
            throw fp::ProviderError::fileProvider(fp::ProviderError::excludedFromSync, path + " is not synced");
        }
        onWrites([&] {
            if (isDir || !contents) {
                host->mirror().createDirectory(path);
            } else {
                host->mirror().write(*contents, path);
            }
        });
        // The local copy's inode tells the engine's record of it from one of an item removed or moved away here
        // just before.
        struct stat made {};
        const bool known = ::lstat(host->mirror().url(path).c_str(), &made) == 0;
        host->ids().created(path, known ? std::optional<std::uint64_t>(made.st_ino) : std::nullopt);
        host->noteCreate(path);
        FileProviderItem item = domain_->madeItem(path, *host);
        // Based on the version the new file has now, so that this device's next write to it is no conflict.
        if (!isDir && contents) {
            const std::string hash = kit::OnDemand::hashFile(*contents);
            wrote(item.itemIdentifier(), hash, known ? std::optional<struct stat>(made) : std::nullopt);
            item = item.acknowledging(kit::OnDemand::pendingVersion(item.itemVersion().contentVersion, hash));
        }
        imports_->finished();
        host->running()->requestPass();
        return shared(std::move(item));
    });
}

fp::ItemPtr VellumarExtension::modifyItem(const fp::Item& item, const fp::ItemVersion& baseVersion,
                                          fp::ItemFields changedFields, const std::optional<fs::path>& contents) {
    return posixPathErrors([&] {
        const fp::ItemIdentifier identifier = item.itemIdentifier();
        const bool moving = changedFields.contains(fp::ItemFields::filename) ||
                            changedFields.contains(fp::ItemFields::parentItemIdentifier);
        if (moving) refuseJunk(item.filename());
        std::optional<std::string> pending;
        if (changedFields.contains(fp::ItemFields::contentModificationDate) && item.contentModificationDate()) {
            auto [host, path] = domain_->contentTarget(identifier);
            onWrites([&, &host = host, &path = path] {
                // A file evicted from the mirror since is brought back first: its time belongs to its bytes.
                const auto entry = host->entry(path);
                if (!entry.isDir && !entry.materialized) materialize(*host, path, identifier);
                host->mirror().setModified(path, *item.contentModificationDate());
            });
            host->running()->requestPass();
        }
        if (changedFields.contains(fp::ItemFields::contents) && contents) {
            auto [host, path] = domain_->contentTarget(identifier);
            const std::string hash = kit::OnDemand::hashFile(*contents);
            std::exception_ptr conflict;
            // Checked and written in one job on `writes`, where eviction runs: a file evicted between reading the
            // engine's version and looking at the mirror would leave neither to compare with, and this device's
            // own last write would read as a change from elsewhere.
            onWrites([&, &host = host, &path = path] {
                std::optional<std::string> mirrorHash;
                if (host->mirror().entry(path)) mirrorHash = kit::OnDemand::hashFile(host->mirror().url(path));
                const std::string current = domain_->item(identifier).itemVersion().contentVersion;
                // Evicted (the mirror holds no copy): the engine's record is what the mirror held, so what this
                // device wrote last stands in for it.
                const std::optional<std::string> own = lastWrite(identifier);
                if (!(own && (mirrorHash ? *mirrorHash == *own : current == *own))) {
                    try {
                        kit::OnDemand::checkedModifyBase(baseVersion.contentVersion, current,
                                                         mirrorHash ? mirrorHash : own);
                    } catch (const fp::ProviderError&) {
                        conflict = std::current_exception();
                        return;
                    }
                }
                host->mirror().write(*contents, path);
                wrote(identifier, hash, copied(*host, path));
            });
            if (conflict) {
                // The file changed elsewhere while it was open here: both versions stay.
                keepConflictCopy(*host, path, *contents);
                host->running()->requestPass();
                std::rethrow_exception(conflict);
            }
            // Based on the version the file has after this write (the committed one until the engine records
            // the write), so that this device's next write is checked against what it wrote itself.
            pending = kit::OnDemand::pendingVersion(domain_->item(identifier).itemVersion().contentVersion, hash);
        }
        if (moving) {
            auto move = domain_->moveTarget(identifier, item.parentItemIdentifier(), item.filename());
            refuseRoot(move.from, "move");
            if (move.from != move.to && move.host->isExcluded(move.to, item.contentType() == fp::ContentType::folder())) {
                throw fp::ProviderError::fileProvider(fp::ProviderError::excludedFromSync, move.to + " is not synced");
            }
            if (move.from != move.to) {
                auto engine = move.host->running();
                // A file not downloaded whose folder was just moved is materialized at the place the engine
                // records it, which would bring the moved folder's old place back: the engine sees the folder's
                // move first (a pass already running may have begun before it, hence a second; none after a pass
                // that failed or didn't report in time).
                for (int pass = 0; pass < 2 && domain_->unseenMove(identifier, *move.host, move.from); ++pass) {
                    const auto outcome = move.host->requestPass(domain_->hintWait());
                    if (outcome.kind != kit::NamespaceHost::CatchUp::Case::caughtUp) break;
                }
                // Eviction runs on `writes` too: whether the file is on disk is decided in the same job that
                // moves it, so it can't be turned back into a placeholder in between.
                onWrites([&] {
                    auto& host = *move.host;
                    if (domain_->unseenMove(identifier, host, move.from)) {
                        throw fp::ProviderError("NSPOSIXErrorDomain", EBUSY,
                                                "can't move " + move.from + " yet: the move of its folder is not synced");
                    }
                    const auto entry = host.entry(move.from);
                    if (!entry.isDir && !entry.materialized) materialize(host, move.from, identifier);
                    // The moved items keep their identifiers, also before the engine has seen the move.
                    std::map<std::string, fp::ItemIdentifier> kept{{move.from, host.identifier(entry)}};
                    if (entry.fileId) host.ids().aliasKept(*entry.fileId, kept[move.from]);
                    if (entry.isDir) {
                        for (const auto& each : host.allEntries()) {
                            if (!each.path.starts_with(move.from + "/")) continue;
                            const auto& identifier = kept.emplace(each.path, host.identifier(each)).first->second;
                            if (each.fileId) host.ids().aliasKept(*each.fileId, identifier);
                        }
                    }
                    host.ids().keep(kept);
                    // The system asks for a move onto an item only to replace it (a rename over a file):
                    // replaced in one step, so that a refusal leaves both in place.
                    if (host.mirror().exists(move.to)) {
                        try {
                            const auto replaced = host.entry(move.to);
                            if (replaced.fileId) host.ids().replaced(*replaced.fileId, host.identifier(replaced));
                        } catch (const fp::ProviderError&) {
                        }
                        host.mirror().replace(move.from, move.to);
                        host.ids().removed(move.to);
                    } else {
                        // A file replaced that is not downloaded here is deleted where the engine records it.
                        std::optional<kit::EngineItem> replaced;
                        try {
                            replaced = host.entry(move.to);
                        } catch (const fp::ProviderError&) {
                        }
                        if (replaced && !replaced->isDir && !replaced->materialized) {
                            if (replaced->fileId) host.ids().replaced(*replaced->fileId, host.identifier(*replaced));
                            engine->deletePlaceholder(move.to);
                            host.ids().removed(move.to);
                        }
                        host.mirror().move(move.from, move.to);
                    }
                    host.ids().moved(move.from, move.to);
                    if (!entry.isDir) copied(host, move.to);
                });
                engine->requestPass();
            }
            FileProviderItem moved = domain_->itemAtPath(move.to, *move.host, false);
            if (pending) moved = moved.acknowledging(*pending);
            return shared(std::move(moved));
        }
        auto [host, path] = domain_->contentTarget(identifier);
        FileProviderItem result = domain_->itemAtPath(path, *host, false);
        if (pending) {
            result = result.acknowledging(*pending);
            host->running()->requestPass();
        }
        return shared(std::move(result));
    });
}

bool VellumarExtension::sameContents(const std::string& held, const std::string& reported) {
    if (held == reported) return true;
    // A pending version stands for the content of its hash.
    auto contentOf = [](const std::string& version) {
        const auto pending = kit::OnDemand::pendingParts(version);
        return pending ? pending->second : version;
    };
    return contentOf(held) == contentOf(reported);
}

void VellumarExtension::useStoredBytes(std::function<int(const fp::ItemIdentifier&)> open) {
    std::lock_guard guard(storedLock_);
    openStored_ = std::move(open);
}

void VellumarExtension::materialize(kit::NamespaceHost& host, const std::string& path,
                                    const fp::ItemIdentifier& identifier) {
    // A pass that commits a new version of the file while it is fetched makes the engine refuse to put the
    // fetched bytes in place: fetched again, as the engine records the file now.
    for (int attempt = 0;; ++attempt) {
        try {
            materializeOnce(host, path, identifier);
            return;
        } catch (const kit::SyncEngineError& e) {
            if (attempt >= 3 || !e.message().ends_with(" changed while it was fetched")) throw;
        }
    }
}

void VellumarExtension::materializeOnce(kit::NamespaceHost& host, const std::string& path,
                                        const fp::ItemIdentifier& identifier) {
    auto engine = host.running();
    int stored = -1;
    {
        std::lock_guard guard(storedLock_);
        if (openStored_) stored = openStored_(identifier);
    }
    if (stored >= 0) {
        bool taken = false;
        try {
            engine->materializeFrom(path, stored);
            taken = true;
        } catch (const kit::SyncEngineError&) {
            // Bytes of another version (or unreadable): the server has the committed ones.
        } catch (...) {
            ::close(stored);
            throw;
        }
        ::close(stored);
        if (taken) return;
    }
    engine->materialize(path);
}

void VellumarExtension::deleteItem(const fp::ItemIdentifier& identifier, const fp::ItemVersion&) {
    posixPathErrors([&] {
        auto [host, path] = domain_->deleteTarget(identifier);
        refuseRoot(path, "delete");
        auto engine = host->running();
        // Decided in the job that removes, on `writes` where eviction runs: had a file been evicted after a
        // check made elsewhere, the removal would find nothing and the deletion never reach the server.
        onWrites([&, &host = host, &path = path] {
            // A file not downloaded whose folder was just moved here is deleted at its old place, where the
            // engine still records it; the engine's move of the folder leaves it out then.
            if (auto unseen = domain_->unseenMove(identifier, *host, path)) {
                try {
                    engine->deletePlaceholder(unseen->record.path);
                    host->ids().removed(path);
                    return;
                } catch (const std::exception&) {
                    // The engine may have seen the move meanwhile (this waits for a pass that runs): the
                    // file is then where the map puts it, and goes as any other.
                    if (domain_->unseenMove(identifier, *host, path)) throw;
                }
            }
            // An excluded item is deleted on this machine only, by the same deletion.
            const auto entry = host->entry(path, true);
            // A folder goes only once empty. The system's table may not show all it holds yet (a file another
            // device just added): removed with the folder, that file would be deleted on the server unseen, and
            // `mv` into another namespace would delete what it never copied.
            if (entry.isDir && !host->isExcluded(path) && holdsItems(*host, path)) {
                throw fp::ProviderError::fileProvider(fp::ProviderError::directoryNotEmpty, path + " is not empty");
            }
            // Its identifier stays its file id's, so that the engine's report of the deletion can't reach an
            // item made at the path afterwards.
            if (entry.fileId) host->ids().replaced(*entry.fileId, host->identifier(entry));
            kit::ItemDeletion::deleteItem(entry, true, [] { return false; }, host->mirror(), *engine, *host->exclusions());
            host->ids().removed(path);
        });
        engine->requestPass();
    });
}

}  // namespace vellumar::fileprovider
