/*
 * Decides whether a namespace path stays out of sync, trying stored records first, then fixed
 * folder names, then the parsed ignore rules. match only gives the verdict; refuseIfExcluded turns
 * it into a record and an exception, and forgetStaleRecords later drops records the rules no
 * longer back. BackstopCache hands out Backstop values copied from one parsed rule set held under
 * its lock, all sharing the same exclusions.
 */
#include "VellumarKit/Mirror/Backstop.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "paths/utf8.hpp"

namespace vellumar::kit {
namespace {

using platform::fileprovider::ProviderError;

// The path's non-empty components.
std::vector<std::string_view> componentsOf(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = std::min(path.find('/', start), path.size());
        // Equal positions mean an empty component, so "a//b/" gives "a" and "b". The views point
        // into path and must not outlive its text.
        if (slash > start) out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

bool underOrganizations(std::string_view path) {
    // The slash in the prefix keeps a sibling such as "organizations-old" from matching.
    return path == "organizations" || path.starts_with("organizations/");
}

}  // namespace

Backstop::Backstop(std::string namespace_, std::optional<std::string_view> syncignore,
                   std::shared_ptr<Exclusion> exclusions)
    : namespace_(std::move(namespace_)),
      exclusions_(std::move(exclusions)),
      syncignore_(syncignore.value_or(std::string_view())),
      rulesKnown_(syncignore.has_value()) {}

Backstop::Backstop(std::string namespace_, SyncIgnore syncignore, bool rulesKnown, std::shared_ptr<Exclusion> exclusions)
    : namespace_(std::move(namespace_)),
      exclusions_(std::move(exclusions)),
      syncignore_(std::move(syncignore)),
      rulesKnown_(rulesKnown) {}

// Only a reference to the mirror is kept, so the mirror must outlive the cache.
BackstopCache::BackstopCache(std::string namespace_, const Mirror& mirror, std::shared_ptr<Exclusion> exclusions)
    : namespace_(std::move(namespace_)), mirror_(mirror), exclusions_(std::move(exclusions)) {}

Backstop BackstopCache::get() {
    const auto file = mirror_.root() / ".syncignore";
    struct ::stat st {};
    Stamp stamp;
    // The stamp is taken before the file is read: an edit in between leaves an older stamp, so the
    // next call reads again. A failed stat leaves the default stamp, which equals that of an
    // earlier failure.
    if (::stat(file.c_str(), &st) == 0) {
        auto ns = [](const timespec& at) { return static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec; };
        stamp = {true, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
    }
    std::lock_guard guard(lock_);
    if (stamp_ != stamp || !rules_) {
        rules_ = Backstop::forMirror(namespace_, mirror_, exclusions_);
        // Set after the rules, so if building them throws, the old stamp stays and the next call
        // retries.
        stamp_ = stamp;
    }
    return Backstop(namespace_, rules_->syncignore_, rules_->rulesKnown_, exclusions_);
}

Backstop Backstop::forMirror(std::string namespace_, const Mirror& mirror, std::shared_ptr<Exclusion> exclusions) {
    std::optional<std::string> text;
    const auto file = mirror.root() / ".syncignore";
    struct ::stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        try {
            text = platform::files::readFile(file);
        } catch (const platform::files::FileError&) {
        }
    }
    if (text && !paths::is_utf8(*text)) text.reset();
    return Backstop(std::move(namespace_), text ? std::optional<std::string_view>(*text) : std::nullopt,
                    std::move(exclusions));
}

std::optional<Exclusion::Reason> Backstop::match(std::string_view path, bool isDir, bool isLink) const {
    if (path.empty()) return std::nullopt;
    if (auto record = exclusions_->covering(path)) return record->reason;
    const std::vector<std::string_view> components = componentsOf(path);
    const std::size_t n = components.size();
    // Counts the leading components that are folders; a file's own name is left out, so a plain
    // file "a/.git" is not caught below. The zero case, as for "/", keeps n - 1 from wrapping.
    const std::size_t folders = isDir ? n : (n == 0 ? 0 : n - 1);
    std::optional<std::size_t> repos;
    if (namespace_ == "me") {
        if (n > 2 && components[0] == "organizations" && components[2] == "repos") repos = 2;
    } else if (n > 0 && components[0] == "repos") {
        repos = 0;
    }
    // In "me", "organizations/x/repos" has n = 3 and repos = 2: a folder matches (2 < 3), a plain
    // file does not (2 < 2), and a link matches because n == 3.
    if (repos && (*repos < folders || (isLink && n == *repos + 1))) return Exclusion::Reason::repos;
    auto folderNamed = [&](std::string_view name) {
        return std::find(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(folders), name) !=
               components.begin() + static_cast<std::ptrdiff_t>(folders);
    };
    if (folderNamed(".git")) return Exclusion::Reason::gitDir;
    if (folderNamed("worktrees")) return Exclusion::Reason::syncignore;
    if (syncignore_.isIgnored(path, isDir)) return Exclusion::Reason::syncignore;
    return std::nullopt;
}

void Backstop::refuseIfExcluded(const std::string& path, bool isDir, bool isLink) const {
    auto reason = match(path, isDir, isLink);
    if (!reason) return;
    exclusions_->record(path, *reason, std::chrono::system_clock::now());
    throw ProviderError::fileProvider(ProviderError::excludedFromSync, path + " is excluded from sync");
}

std::vector<Exclusion::Record> Backstop::forgetStaleRecords() const {
    std::vector<Exclusion::Record> removed;
    if (!rulesKnown_) return removed;
    for (Exclusion::Record& record : exclusions_->all()) {
        if (record.reason != Exclusion::Reason::syncignore) continue;
        if (namespace_ == "me" && underOrganizations(record.path)) continue;
        auto components = componentsOf(record.path);
        // match reports "worktrees" folders as syncignore though no parsed rule names them, so the
        // check below could not vouch for these records.
        if (std::find(components.begin(), components.end(), "worktrees") != components.end()) continue;
        // Tried both as folder and as file, so a rule that fits either kind keeps the record.
        if (syncignore_.isIgnored(record.path, true) || syncignore_.isIgnored(record.path, false)) continue;
        exclusions_->remove(record.path, std::chrono::system_clock::now());
        // Moved only after the removal, which still needs the path.
        removed.push_back(std::move(record));
    }
    return removed;
}

}  // namespace vellumar::kit
