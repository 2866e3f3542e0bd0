/*
 * Points a link at a new destination if its old target is gone, was named like a known location
 * and lay in the same folder as the new one. The replacement is made under a temporary name and
 * renamed over the link, so the name is never without one. False means nothing was changed; a
 * failed replacement throws.
 */
#include "Vellumar/RootLink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "Platform/Files/SharedFile.hpp"
#include "Vellumar/StandardPath.hpp"
#include "VellumarKit/Setup/Domains.hpp"
#include "fsutil/fd.hpp"

namespace vellumar::app {

namespace {

bool isThere(const std::filesystem::path& path) {
    struct ::stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool RootLink::repoint(const std::filesystem::path& link, const std::filesystem::path& destination) {
    const std::filesystem::path linkPath = standardPath(link);
    if (!linkPath.has_filename()) return false;
    fsutil::UniqueFd folder(::open(linkPath.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return false;
    const std::string name = linkPath.filename().string();

    std::string text(4096, '\0');
    ssize_t length = ::readlinkat(folder.get(), name.c_str(), text.data(), text.size());
    // readlinkat cuts a long target without an error, so a completely filled buffer is refused.
    if (length < 0 || static_cast<std::size_t>(length) >= text.size()) return false;
    text.resize(static_cast<std::size_t>(length));

    // A relative target counts from the link's folder; an absolute one replaces the left side of
    // the slash.
    const std::filesystem::path current = standardPath(linkPath.parent_path() / text);
    const std::filesystem::path wanted = standardPath(destination);
    if (current == wanted) return false;
    if (current.parent_path() != wanted.parent_path()) return false;
    const auto& names = kit::Domains::locationNames();
    if (std::find(names.begin(), names.end(), current.filename().string()) == names.end()) return false;
    // isThere doesn't follow links, so a dangling link at the old target still counts as present.
    if (isThere(current) || !isThere(wanted)) return false;

    // Only a leftover link of an earlier run is removed; anything else there stays and fails the symlinkat.
    const std::string temporary = "." + name + ".relink-" + std::to_string(::getpid());
    struct ::stat st {};
    if (::fstatat(folder.get(), temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        ::unlinkat(folder.get(), temporary.c_str(), 0);
    }
    if (::symlinkat(destination.c_str(), folder.get(), temporary.c_str()) != 0) {
        throw platform::files::FileError("can't create the link", linkPath.parent_path() / temporary, errno);
    }
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        // Saved first, because the unlinkat may overwrite errno.
        int err = errno != 0 ? errno : EIO;
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        throw platform::files::FileError("can't replace the link", linkPath, err);
    }
    return true;
}

}  // namespace vellumar::app
