/*
 * Builds and takes apart the version strings of files written locally, checks versions the system
 * names against the current one, copies a file out of the mirror or has it fetched, and picks the
 * files whose local bytes can go. The functions share no state: they work from their arguments and
 * report failure by throwing. checkedModifyBase() relies on pendingParts() to undo what
 * pendingVersion() built, so the two must change together.
 */
#include "VellumarKit/Host/OnDemand.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "VellumarKit/Engine/SyncEngineError.hpp"
#include "fsutil/root.hpp"
#include "fsutil/tree.hpp"
#include "wire/base64.hpp"

namespace vellumar::kit::OnDemand {

using platform::fileprovider::ProviderError;
using platform::files::FileError;

namespace {

constexpr std::string_view pendingPrefix = "vl-pending-v1:";

// Falls back to EINVAL for an error without a system code, so that no FileError is built with 0,
// which would read as success.
int errnoOf(const error::Error& e) { return e.kind() == error::Error::Kind::Io && e.code() != 0 ? e.code() : EINVAL; }

}  // namespace

std::string hashFile(const std::filesystem::path& file) { return hashFile(file, *linkedEngineInterface()); }

std::string hashFile(const std::filesystem::path& file, EngineInterface& api) {
    char* error = nullptr;
    // The hash and the error text belong to the caller once returned: both are copied, then
    // released through the same interface that made them, whether the call succeeded or not.
    char* hash = api.hashFile(file.c_str(), &error);
    if (hash != nullptr) {
        std::string text(hash);
        api.stringFree(hash);
        if (error) api.stringFree(error);
        return text;
    }
    std::string message = error ? std::string(error) : std::string("can't hash file");
    if (error) api.stringFree(error);
    throw SyncEngineError(message);
}

std::string pendingVersion(const std::string& base, const std::string& hash) {
    return std::string(pendingPrefix) + wire::base64_encode(base) + ":" + wire::base64_encode(hash);
}

std::optional<std::pair<std::string, std::string>> pendingParts(const std::string& version) {
    std::string_view text(version);
    if (!text.starts_with(pendingPrefix)) return std::nullopt;
    text.remove_prefix(pendingPrefix.size());
    // Base64 text contains no colon, so the first one after the prefix is the separator whatever
    // the parts hold: "vl-pending-v1:YQ==:Yg==" gives the pair "a" and "b".
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto base = wire::base64_decode(text.substr(0, colon));
    auto hash = wire::base64_decode(text.substr(colon + 1));
    if (!base.ok() || !hash.ok()) return std::nullopt;
    return std::pair{*std::move(base), *std::move(hash)};
}

void checkRequestedVersion(const std::optional<platform::fileprovider::ItemVersion>& requested,
                           const platform::fileprovider::ItemVersion& current) {
    if (!requested || requested->contentVersion == current.contentVersion) return;
    throw ProviderError::fileProvider(ProviderError::versionNoLongerAvailable,
                                      "the requested version of the item is no longer available");
}

std::string checkedModifyBase(const std::string& base, const std::string& current,
                              const std::optional<std::string>& mirror) {
    if (base == current) return current;
    if (const auto pending = pendingParts(base)) {
        const auto& [pendingBase, pendingHash] = *pending;
        // With a base made of A and hash B: a current version B means the upload landed, and B is
        // returned. A current version A with the mirror still hashing to B returns A. A current
        // version C, or a mirror that holds something else by now, is refused below.
        if (pendingHash == current) return current;
        if (pendingBase == current && mirror && *mirror == pendingHash) return pendingBase;
    }
    long code = platform::fileprovider::platformMajorVersion >= 26 ? ProviderError::versionOutOfDate
                                                                   : ProviderError::versionNoLongerAvailable;
    throw ProviderError::fileProvider(code, "the item changed since the version this change was based on");
}

std::optional<EngineItem> readContents(const Mirror& mirror, const std::string& path, const std::filesystem::path& to,
                                       const Fetch& fetch) {
    Mirror::checked(path);
    const std::filesystem::path source = mirror.url(path);
    auto copyError = [&](int error) { return FileError("can't copy " + source.string() + " to", to, error); };
    auto root = fsutil::Root::open(mirror.root());
    if (!root.ok()) {
        if (root.error().is_io_errno(ENOENT)) return fetch(to);
        throw copyError(errnoOf(root.error()));
    }
    auto parent = root->checked_parent(path);
    if (!parent.ok()) {
        int error = errnoOf(parent.error());
        if (error == ENOENT) return fetch(to);
        // A link in place of a folder on the way must not be followed out of the mirror, so it is
        // an error and not a reason to fetch.
        if (error == ELOOP) throw MirrorError::badPath(path);
        throw copyError(error);
    }
    // Only a missing source goes to the fetch: a missing destination folder is the copy's own failure.
    struct ::stat st {};
    // Looks at the link itself, so a link whose target is missing still counts as present and does
    // not start a fetch.
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return fetch(to);
        throw copyError(errno);
    }
    auto copied = fsutil::copy_noreplace_at(parent->at(), {AT_FDCWD, to.native()});
    if (!copied.ok()) throw copyError(errnoOf(copied.error()));
    return std::nullopt;
}

std::vector<std::string> evictable(const std::vector<EngineItem>& items, const std::vector<LocalEntry>& mirror,
                                   std::int64_t limit, const std::function<bool(const std::string&)>& excluded) {
    std::map<std::string, const LocalEntry*> local;
    for (const auto& entry : mirror) local.emplace(entry.path, &entry);
    std::vector<const EngineItem*> sorted;
    for (const auto& item : items) sorted.push_back(&item);
    // Sorting first makes the choice under `limit` repeatable. The limit counts accepted paths, so
    // skipped items do not use it up, and a limit of 0 gives an empty result.
    std::stable_sort(sorted.begin(), sorted.end(), [](const EngineItem* a, const EngineItem* b) { return a->path < b->path; });
    std::vector<std::string> out;
    for (const EngineItem* item : sorted) {
        if (static_cast<std::int64_t>(out.size()) >= limit) break;
        if (excluded(item->path)) continue;
        if (item->kind != "file" || item->isDir) continue;
        if (item->path == ".syncignore") continue;
        if (!item->materialized || !item->fileId || item->version == 0) continue;
        auto found = local.find(item->path);
        if (found == local.end()) continue;
        const LocalEntry& entry = *found->second;
        // A different size or time means the copy may hold an edit the engine has not committed,
        // and evicting it would lose that edit. Times 0.0004 s apart still match; 0.002 s apart do
        // not.
        if (entry.isDir || entry.size != item->size) continue;
        if (!entry.modified || !item->mtime) continue;
        double modified = std::chrono::duration<double>(entry.modified->time_since_epoch()).count();
        if (std::fabs(modified - *item->mtime) > 0.001) continue;
        out.push_back(item->path);
    }
    return out;
}

}  // namespace vellumar::kit::OnDemand
