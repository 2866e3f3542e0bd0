/*
 * Derives the shared paths from two root folders and carries out the moves and clean-ups on them.
 * The getters only join names, and the other methods work on disk through those paths. moveSecrets
 * and migrateLegacyLayout hold a file lock while they move things, whereas migrateCredentials
 * relies on its marker alone. Listing and removing namespaces use the same name rule, so whatever
 * namespacesOnDisk returns is accepted by removeNamespace. An object holds nothing but the two
 * roots, which is why methods that change files are still const.
 */
#include "VellumarKit/Account/AppGroupLayout.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "Platform/Files/SharedFile.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"
#include "VellumarKit/Account/FileSupport.hpp"
#include "VellumarKit/Account/Orgs.hpp"

namespace vellumar::kit {

namespace files = platform::files;
using Path = AppGroupLayout::Path;

bool AppGroupLayout::isReserved(std::string_view name) {
    return std::find(reserved.begin(), reserved.end(), name) != reserved.end();
}

bool isValidOrgNamespace(std::string_view name) {
    // A reserved name would collide with the layout: the mirror of "state" would be
    // fileprovider/state/, the parent of every namespace's state folder.
    return Orgs::isValidSlug(name) && name != "me" && !AppGroupLayout::isReserved(name);
}

namespace {

// "/a/b" and "/a/./b/" both become "/a/b/", so comparing two folders does not depend on how they
// were written. The work is purely textual: links are not resolved.
Path asFolder(const Path& path) { return (path / "").lexically_normal(); }

std::string withExtension(std::string_view ns, std::string_view extension) {
    return std::string(ns) + std::string(extension);
}

}  // namespace

// Without a secrets folder both members end up equal, and moveSecrets takes that equality as the
// sign that there is nothing to move.
AppGroupLayout::AppGroupLayout(const Path& container, const std::optional<Path>& secrets)
    : container_(asFolder(container)), secrets_(asFolder(secrets.value_or(container))) {}

Path AppGroupLayout::credentials() const { return secrets_ / "credentials.json"; }
Path AppGroupLayout::accessToken() const { return secrets_ / "access-token.json"; }
Path AppGroupLayout::runnersDirectory() const { return container_ / "runners" / ""; }
Path AppGroupLayout::fileProvider() const { return container_ / "fileprovider" / ""; }
Path AppGroupLayout::orgs() const { return fileProvider() / "orgs.json"; }
Path AppGroupLayout::recency() const { return fileProvider() / "recency.json"; }
Path AppGroupLayout::policyOverrides() const { return fileProvider() / "policies.json"; }
Path AppGroupLayout::evictionRequestsDirectory() const { return fileProvider() / "evict-requests" / ""; }
Path AppGroupLayout::evictionRequests(std::string_view ns) const {
    return evictionRequestsDirectory() / withExtension(ns, ".jsonl");
}
Path AppGroupLayout::mirror(std::string_view ns) const { return fileProvider() / ns / ""; }
Path AppGroupLayout::state(std::string_view ns) const { return fileProvider() / "state" / ns / ""; }
Path AppGroupLayout::status(std::string_view ns) const {
    return fileProvider() / "status" / withExtension(ns, ".json");
}
Path AppGroupLayout::exclusions(std::string_view ns) const {
    return fileProvider() / "exclusions" / withExtension(ns, ".jsonl");
}
Path AppGroupLayout::hint(std::string_view ns) const { return fileProvider() / "hints" / withExtension(ns, ".json"); }
Path AppGroupLayout::identities(std::string_view ns) const {
    return fileProvider() / "ids" / withExtension(ns, ".json");
}
Path AppGroupLayout::identityJournal(std::string_view ns) const {
    return fileProvider() / "ids" / withExtension(ns, ".journal");
}

// ---- the secrets move

std::vector<std::string> AppGroupLayout::moveSecrets() const {
    std::vector<std::string> moved;
    if (secrets_ == container_) return moved;
    const Path marker = secrets_ / ".secrets-moved";
    if (detail::exists(marker)) return moved;
    files::FileLock lock(secrets_ / ".secrets-move.lock");
    // Another process may have finished the move while this one waited for the lock, so the marker
    // is checked again; the check before the lock only spares later calls the locking.
    if (detail::exists(marker)) return moved;
    for (auto name : secretFiles) {
        Path old = container_ / name;
        // A link would make both processes read the secret from wherever it points: it stays where it is.
        if (!detail::exists(old) || detail::isSymbolicLink(old)) continue;
        Path target = secrets_ / name;
        if (detail::exists(target)) {
            detail::removeItem(old);  // the copy in the secrets folder wins
            continue;
        }
        try {
            files::moveItem(old, target);
        } catch (const files::FileError& e) {
            // Any other failure leaves before the marker is written, so the next call tries again.
            if (e.code() != EEXIST) throw;
            detail::removeItem(old);  // written there meanwhile: that copy wins as well
            continue;
        }
        moved.emplace_back(name);
    }
    // The marker comes last: a run that threw earlier is repeated, and files it had already moved
    // are skipped because their old path is gone. A link that was left in place does not hold the
    // marker back, so later calls do not look at it again.
    files::writeAtomically(marker, "", 0600);
    return moved;
}

// ---- the credentials migration

bool AppGroupLayout::migrateCredentials(const std::function<std::optional<Path>()>& from) const {
    const Path marker = container_ / ".credentials-migrated";
    auto writeMarker = [&] {
        try {
            // A failed write is ignored to keep the method from throwing; without the marker the
            // next call goes through the check again.
            files::writeAtomically(marker, "", 0600);
        } catch (const files::FileError&) {
        }
    };
    try {
        if (detail::exists(marker)) return false;
    } catch (const files::FileError&) {
        // When the marker cannot be examined, it is unknown whether the copy was already made, so
        // nothing is copied or written.
        return false;
    }
    bool copied = false;
    try {
        // This form of exists throws when the path cannot be examined; the handler below then ends
        // the attempt, and the marker is still written.
        if (!std::filesystem::exists(credentials())) {
            if (auto old = from()) {
                if (auto found = CredentialsStore(*old / "credentials.json").load()) {
                    // The credential is loaded and saved again instead of being copied as a file,
                    // so content that load cannot decode never reaches the secrets folder.
                    CredentialsStore(credentials()).save(*found);
                    copied = true;
                }
            }
        }
    } catch (const std::exception&) {
        // An unreadable or undecodable old file, or a failed save: nothing copied, and never again.
    }
    writeMarker();
    return copied;
}

// ---- the data-folder migration

namespace {

constexpr std::string_view migratingPrefix = "state.migrating-";

// The names in the folder; throws when it cannot be listed.
std::vector<std::string> listing(const Path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) throw files::FileError("can't list", folder, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // the two apart.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved before closedir, which may change errno.
    int error = errno;
    ::closedir(dir);
    if (error != 0) throw files::FileError("can't list", folder, error);
    return names;
}

bool hasLeftover(const Path& fileprovider) {
    try {
        auto names = listing(fileprovider);
        return std::any_of(names.begin(), names.end(),
                           [](const std::string& n) { return n.starts_with(migratingPrefix); });
    } catch (const files::FileError&) {
        // A folder that cannot be listed counts as having no leftover, so a missing fileprovider
        // folder simply means there is no work.
        return false;
    }
}

}  // namespace

bool AppGroupLayout::migrateLegacyLayout() const {
    const Path fp = fileProvider();
    const Path oldState = fp / "state";
    const std::pair<Path, Path> oldFiles[] = {{fp / "status.json", status("me")}, {fp / "ids.json", identities("me")}};
    auto oldEngineState = [&] { return detail::exists(oldState / "device") || detail::exists(oldState / "sync"); };

    bool work =
        hasLeftover(fp) || oldEngineState() || detail::exists(oldFiles[0].first) || detail::exists(oldFiles[1].first);
    if (!work) return false;

    // Each condition above implies that fileprovider/ exists, so the lock file has a folder to be
    // created in.
    files::FileLock lock(fp / ".migrate.lock");
    if (oldEngineState()) {
        // A folder cannot be moved into itself, so state/ first steps aside under a unique name:
        // state/device becomes state.migrating-<uuid>/device and later state/me/device. If the run
        // stops in between, the prefix lets hasLeftover find the folder next time.
        files::moveItem(oldState, fp / (std::string(migratingPrefix) + detail::uuidString()));
        files::createDirectories(oldState);
    }

    bool changed = false;
    // Listed after the rename above, so the loop handles this run's folder together with those of
    // interrupted runs.
    auto names = listing(fp);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (!name.starts_with(migratingPrefix)) continue;
        // Needed when an earlier run stopped after the rename but before state/ was created again.
        files::createDirectories(oldState);
        Path me = oldState / "me";
        // The move needs a free target, so an existing "me" folder gives way. With several
        // leftovers each replaces the one before, and the last in sorted order stays.
        if (detail::exists(me)) detail::removeItem(me);
        files::moveItem(fp / name, me);
        changed = true;
    }

    for (const auto& [old, current] : oldFiles) {
        if (!detail::exists(old)) continue;
        files::createDirectories(current.parent_path());
        // A file already at the new path wins, and the old one is dropped.
        if (detail::exists(current)) {
            detail::removeItem(old);
        } else {
            files::moveItem(old, current);
        }
        changed = true;
    }
    return changed;
}

// ---- namespaces on disk

namespace {

bool isNamespaceName(std::string_view name) { return name == "me" || isValidOrgNamespace(name); }

enum class Want { folders, files };

// The names of the folder's entries of one kind (a file's with the extension removed); an entry whose kind
// cannot be read counts as a file. Links count by themselves, never as the folder they point to.
void collect(const Path& folder, Want want, std::string_view extension, std::set<std::string, std::less<>>& into) {
    std::vector<std::string> names;
    try {
        names = listing(folder);
    } catch (const files::FileError&) {
        // A folder that is missing or unreadable adds no names, so one absent subfolder does not
        // stop the search in the others.
        return;
    }
    for (auto& name : names) {
        struct stat info {};
        bool known = ::lstat((folder / name).c_str(), &info) == 0;
        bool isFolder = known && S_ISDIR(info.st_mode);
        if (want == Want::folders) {
            if (isFolder) into.insert(name);
        } else if (!isFolder && name.size() > extension.size() && name.ends_with(extension)) {
            // "acme.json" gives "acme"; a file named just ".json" is excluded by the size test, so
            // no empty name gets in.
            into.insert(name.substr(0, name.size() - extension.size()));
        }
    }
}

}  // namespace

std::vector<std::string> AppGroupLayout::namespacesOnDisk() const {
    const Path fp = fileProvider();
    // The set merges a namespace found in several places and provides the sorted order of the
    // result.
    std::set<std::string, std::less<>> candidates;
    collect(fp, Want::folders, {}, candidates);
    collect(fp / "state", Want::folders, {}, candidates);
    collect(fp / "status", Want::files, ".json", candidates);
    collect(fp / "ids", Want::files, ".json", candidates);
    collect(fp / "exclusions", Want::files, ".jsonl", candidates);
    std::vector<std::string> result;
    for (const auto& name : candidates) {
        // The listing of fileprovider/ also returns the layout's own folders, such as "state" or
        // "ids"; this test drops them.
        if (isNamespaceName(name)) result.push_back(name);
    }
    return result;
}

std::vector<std::string> AppGroupLayout::orphanedNamespaces(const std::set<std::string, std::less<>>& keeping) const {
    auto all = namespacesOnDisk();
    // "me" gets no special treatment: unless `keeping` contains it, it is returned as an orphan.
    std::erase_if(all, [&](const std::string& ns) { return keeping.contains(ns); });
    return all;
}

void AppGroupLayout::removeNamespace(std::string_view ns) const {
    // The check must come before any path is built: an empty name would make the mirror path
    // fileprovider/ itself, and ".." would lead out of it.
    if (!isNamespaceName(ns)) {
        throw std::invalid_argument("can't remove the namespace \"" + std::string(ns) +
                                    "\": it is neither \"me\" nor an organization's");
    }
    for (const Path& item : {mirror(ns), state(ns), status(ns), identities(ns), identityJournal(ns), exclusions(ns)}) {
        // Items that are gone are skipped, so a call that failed halfway can be repeated to remove
        // the rest.
        if (detail::exists(item)) detail::removeItem(item);
    }
}

// This takes the organization list, policy overrides and eviction requests along with the sync
// state. The runners folder and the marker of the credentials migration lie outside fileprovider/
// and stay.
void AppGroupLayout::resetSyncState() const {
    if (detail::exists(fileProvider())) detail::removeItem(fileProvider());
}

}  // namespace vellumar::kit
