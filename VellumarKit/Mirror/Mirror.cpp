/*
 * Reads and changes the files below one root folder, addressed by relative paths. Calls that reach
 * an item by path run checked() first, open the root afresh, and then act on a name relative to an
 * open parent folder. Writes, links and moves get that parent from parentForChange(), which makes
 * missing folders, while reads and remove() create nothing. Reads answer an unreachable item with
 * an empty result; changes throw FileError, except that remove() accepts an item already gone and
 * reports a folder with contents as MirrorError.
 */
#include "VellumarKit/Mirror/Mirror.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>

#include "Platform/Files/SharedFile.hpp"
#include "fsutil/fd.hpp"
#include "fsutil/files.hpp"
#include "fsutil/meta.hpp"
#include "fsutil/root.hpp"
#include "fsutil/tree.hpp"
#include "paths/utf8.hpp"

namespace vellumar::kit {
namespace {

using platform::files::FileError;

// True when the path has no non-empty component: it names the root ("", "/", "//", ...).
bool namesRoot(std::string_view path) { return path.find_first_not_of('/') == std::string_view::npos; }

// The errno of a walk's failure; a refused component can't happen after checked(), but counts as EINVAL.
int errnoOf(const error::Error& e) { return e.kind() == error::Error::Kind::Io && e.code() != 0 ? e.code() : EINVAL; }

// The root, opened; with `create` the folder and its parents are made first when missing.
std::optional<fsutil::Root> openRoot(const std::filesystem::path& root, bool create, int* err) {
    auto opened = fsutil::Root::open(root);
    // Only a missing root is created and tried again; any other failure goes back to the caller
    // through err.
    if (!opened.ok() && create && opened.error().is_io_errno(ENOENT)) {
        platform::files::createDirectories(root);
        opened = fsutil::Root::open(root);
    }
    if (!opened.ok()) {
        *err = errnoOf(opened.error());
        return std::nullopt;
    }
    return std::move(opened).value();
}

// Always holds a value, which is why children() may dereference it unchecked. The size is set only
// for what is not a folder.
std::optional<LocalEntry> entryOf(const struct ::stat& st, std::string path) {
    LocalEntry e;
    e.path = std::move(path);
    e.isDir = S_ISDIR(st.st_mode);
    if (!e.isDir) e.size = static_cast<std::uint64_t>(st.st_size);
    e.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(fsutil::to_ns(st.st_mtim))));
    return e;
}

// The names in an open folder (all of them, "." and ".." left out); none when it can't be read.
std::optional<std::vector<std::string>> rawNames(int dirFd) {
    // The given descriptor may be an O_PATH one, as in walkTree() and remove(), which can't be
    // listed. Opening "." through it gives a readable descriptor of the same folder.
    fsutil::UniqueFd listing(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) return std::nullopt;
    DIR* d = ::fdopendir(listing.get());
    if (d == nullptr) return std::nullopt;
    // From here closedir() closes the descriptor. Up to a successful fdopendir() it belongs to the
    // UniqueFd, which closes it on failure.
    listing.release();
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

std::string childPath(std::string_view folder, const std::string& name) {
    // Items at the top get a bare name, since a leading "/" would be refused by checked().
    return folder.empty() ? name : std::string(folder) + "/" + name;
}

// The listed children of an open folder, in ascending name order.
std::vector<LocalEntry> children(int dirFd, std::string_view folder) {
    std::vector<std::string> names = rawNames(dirFd).value_or(std::vector<std::string>());
    std::erase_if(names, [](const std::string& n) { return !Mirror::isListedName(n); });
    std::sort(names.begin(), names.end());
    std::vector<LocalEntry> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        struct ::stat st {};
        // An item that vanished since the names were read is skipped. A symbolic link is described
        // itself, not its target, so it is never taken for a folder.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back(*entryOf(st, childPath(folder, name)));
    }
    return out;
}

// Adds each folder before its contents. An excluded folder is left out with everything below it,
// because it is not descended into. One descriptor stays open for each level of depth.
void walkTree(int dirFd, std::string_view folder, const Mirror::Exclude& exclude, std::vector<LocalEntry>& out) {
    for (LocalEntry& e : children(dirFd, folder)) {
        if (exclude && exclude(e.path, e.isDir)) continue;
        bool descend = e.isDir;
        // Recovers the bare name for openat(): with folder "a/b" and path "a/b/c" it takes the
        // text from index 4, "c". Name, path and descend are saved before the entry is moved into
        // out.
        std::string name = e.path.substr(folder.empty() ? 0 : folder.size() + 1);
        std::string path = e.path;
        out.push_back(std::move(e));
        if (!descend) continue;
        // O_NOFOLLOW keeps the walk inside the tree if the folder was swapped for a link since it
        // was listed; it is then listed but not entered.
        fsutil::UniqueFd child(::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.valid()) walkTree(child.get(), path, exclude, out);
    }
}

// The open folder of a path that names an item below the root, for a change: missing folders on the way
// are made (the root's included). Failures throw FileError with `what`.
fsutil::Parent parentForChange(const Mirror& mirror, std::string_view path, const std::string& what, int rootErrno) {
    // The root has no parent folder below which to work, so the caller chooses the error: EISDIR
    // for writing over it, EINVAL for moving onto it.
    if (namesRoot(path)) throw FileError(what, mirror.url(path), rootErrno);
    int err = 0;
    auto root = openRoot(mirror.root(), true, &err);
    if (!root) throw FileError(what, mirror.url(path), err);
    auto parent = root->checked_parent(path, true);
    if (!parent.ok()) throw FileError(what, mirror.url(path), errnoOf(parent.error()));
    return std::move(parent).value();
}

// The ".tmp" ending makes this a junk name, so a file still being written doesn't show up in
// listings. The buffer holds the 36 characters of a UUID and the terminating zero.
std::string newTempName() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return "." + std::string(text) + ".tmp";
}

}  // namespace

// The base class is initialised first, so the message has its copy of the path before path_ takes
// it over.
MirrorError::MirrorError(Kind kind, std::string path)
    : std::runtime_error((kind == Kind::badPath ? "not a mirror path: " : "the folder is not empty: ") + path),
      kind_(kind),
      path_(std::move(path)) {}

bool Mirror::isListedName(std::string_view name) { return !isJunkName(name) && paths::is_utf8(name); }

// Judges the name alone: "._a", "notes.txt~" and "x.swp" are junk, "swp" is not. Junk is hidden
// from listings but still counts as content when remove() looks at a folder.
bool Mirror::isJunkName(std::string_view name) {
    auto endsWith = [&](std::string_view s) { return name.size() >= s.size() && name.substr(name.size() - s.size()) == s; };
    return name == ".DS_Store" || name.starts_with("._") || name == "Icon\r" || endsWith(".swp") || endsWith("~") ||
           endsWith(".tmp");
}

void Mirror::prepare() const { platform::files::createDirectories(root_); }

// Refuses a leading "/" and any "." or ".." component, and gives the path back unchanged. "a/../b"
// throws, while "a/..b" and "a//b" pass, since only whole components are compared and empty ones
// are allowed.
std::string Mirror::checked(std::string_view path) {
    if (path.starts_with('/')) throw MirrorError::badPath(std::string(path));
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        std::string_view piece = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (piece == "." || piece == "..") throw MirrorError::badPath(std::string(path));
        if (slash == std::string_view::npos) return std::string(path);
        start = slash + 1;
    }
}

std::filesystem::path Mirror::url(std::string_view path) const {
    if (path.empty()) return root_;
    // Joined as text, because the "/" operator of std::filesystem::path would drop the root when
    // the right side is absolute.
    return std::filesystem::path(root_.native() + "/" + std::string(path));
}

// A malformed path is simply absent here, whereas entry() throws for it. A link whose target is
// missing does exist.
bool Mirror::exists(std::string_view path) const {
    try {
        checked(path);
    } catch (const MirrorError&) {
        return false;
    }
    return entry(path).has_value();
}

std::optional<LocalEntry> Mirror::entry(std::string_view path) const {
    checked(path);
    int err = 0;
    auto root = openRoot(root_, false, &err);
    if (!root) return std::nullopt;
    struct ::stat st {};
    if (namesRoot(path)) {
        if (::fstat(root->fd(), &st) != 0) return std::nullopt;
        return entryOf(st, std::string(path));
    }
    auto parent = root->checked_parent(path);
    if (!parent.ok() || ::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return entryOf(st, std::string(path));
}

// A folder that is missing or can't be opened gives an empty list, the same as an empty folder.
std::vector<LocalEntry> Mirror::entries(std::string_view folder) const {
    checked(folder);
    int err = 0;
    auto root = openRoot(root_, false, &err);
    if (!root) return {};
    auto dir = root->checked_dir(folder);
    if (!dir.ok()) return {};
    return children(dir->get(), folder);
}

std::vector<LocalEntry> Mirror::allEntries(const Exclude& exclude) const {
    int err = 0;
    auto root = openRoot(root_, false, &err);
    if (!root) return {};
    std::vector<LocalEntry> out;
    walkTree(root->fd(), "", exclude, out);
    // The walk's order is not path order: it yields "a", "a/b", "a.txt", but "." sorts before "/",
    // so by path "a.txt" comes before "a/b".
    std::sort(out.begin(), out.end(), [](const LocalEntry& a, const LocalEntry& b) { return a.path < b.path; });
    return out;
}

void Mirror::createDirectory(std::string_view path) const {
    checked(path);
    int err = 0;
    auto root = openRoot(root_, true, &err);
    if (!root) throw FileError("can't create the folder", url(path), err);
    auto dir = root->checked_dir(path, true);
    if (!dir.ok()) throw FileError("can't create the folder", url(path), errnoOf(dir.error()));
}

// Copies to a temporary name in the destination's own folder and renames it into place, so readers
// see the old file or the complete new one. The shared folder also keeps the rename within one
// file system.
void Mirror::write(const std::filesystem::path& contents, std::string_view to) const {
    checked(to);
    const fsutil::Parent parent = parentForChange(*this, to, "can't write", EISDIR);
    const std::string temp = newTempName();
    const int dir = parent.dir.get();
    // Takes the error by value, so the clean-up can't overwrite errno before it is reported.
    auto fail = [&](int error) {
        (void)fsutil::remove_tree_at({dir, temp});
        throw FileError("can't write", url(to), error);
    };
    auto copied = fsutil::copy_tree_at({AT_FDCWD, contents.native()}, {dir, temp});
    if (!copied.ok()) fail(errnoOf(copied.error()));
    fsutil::UniqueFd written(::openat(dir, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // Flushed before the rename, so that the final name is not given to contents that have yet to
    // reach the disk.
    if (written.valid() && ::fsync(written.get()) != 0) fail(errno);
    if (::renameat(dir, temp.c_str(), dir, parent.name.c_str()) != 0) fail(errno);
}

void Mirror::createSymlink(std::string_view path, const std::string& target) const {
    checked(path);
    const fsutil::Parent parent = parentForChange(*this, path, "can't make the link", EISDIR);
    const std::string temp = newTempName();
    const int dir = parent.dir.get();
    // symlinkat() fails when the name is taken, so the link is made under a temporary name and the
    // rename then replaces an existing file or link.
    if (::symlinkat(target.c_str(), dir, temp.c_str()) != 0) throw FileError("can't make the link", url(path), errno);
    if (::renameat(dir, temp.c_str(), dir, parent.name.c_str()) != 0) {
        // Saved first, because unlinkat() may change errno.
        int error = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        throw FileError("can't make the link", url(path), error);
    }
}

std::optional<std::string> Mirror::symlinkTarget(std::string_view path) const {
    try {
        checked(path);
    } catch (const MirrorError&) {
        return std::nullopt;
    }
    if (namesRoot(path)) return std::nullopt;
    int err = 0;
    auto root = openRoot(root_, false, &err);
    if (!root) return std::nullopt;
    auto parent = root->checked_parent(path);
    if (!parent.ok()) return std::nullopt;
    auto target = fsutil::read_link_at(parent->at());
    if (!target.ok()) return std::nullopt;
    return std::move(target).value();
}

// Never overwrites: an item already at the destination makes the move fail. replace() is the
// variant that does overwrite.
void Mirror::move(std::string_view from, std::string_view to) const {
    checked(from);
    checked(to);
    const std::string what = "can't move " + std::string(from) + " to";
    if (namesRoot(from)) throw FileError(what, url(to), EINVAL);
    // This comes before the source is looked up, so folders made for the destination remain even
    // if the source turns out to be missing. It also creates the root when needed, so a plain open
    // is enough afterwards.
    const fsutil::Parent destination = parentForChange(*this, to, what, EINVAL);
    auto root = fsutil::Root::open(root_);
    if (!root.ok()) throw FileError(what, url(to), errnoOf(root.error()));
    auto source = root->checked_parent(from);
    if (!source.ok()) throw FileError(what, url(to), errnoOf(source.error()));
    auto moved = fsutil::move_noreplace_at(source->at(), destination.at());
    if (!moved.ok()) throw FileError(what, url(to), errnoOf(moved.error()));
}

void Mirror::replace(std::string_view from, std::string_view to) const {
    checked(from);
    checked(to);
    const std::string what = "can't move " + std::string(from) + " to";
    if (namesRoot(from) || namesRoot(to)) throw FileError(what, url(to), EINVAL);
    const fsutil::Parent destination = parentForChange(*this, to, what, EINVAL);
    auto root = fsutil::Root::open(root_);
    if (!root.ok()) throw FileError(what, url(to), errnoOf(root.error()));
    auto source = root->checked_parent(from);
    if (!source.ok()) throw FileError(what, url(to), errnoOf(source.error()));
    // A plain rename swaps out an existing destination in one step, with no moment at which the
    // name is missing.
    if (::renameat(source->dir.get(), source->name.c_str(), destination.dir.get(), destination.name.c_str()) != 0) {
        throw FileError(what, url(to), errno);
    }
}

void Mirror::setModified(std::string_view path, std::chrono::system_clock::time_point modified) const {
    checked(path);
    auto root = fsutil::Root::open(root_);
    if (!root.ok()) throw FileError("can't set the time of", url(path), errnoOf(root.error()));
    auto parent = root->checked_parent(path);
    if (!parent.ok()) throw FileError("can't set the time of", url(path), errnoOf(parent.error()));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
    // UTIME_OMIT leaves the access time as it is. The modification time is split into seconds and
    // the rest: 1500000000 ns becomes 1 s and 500000000 ns.
    const struct ::timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
    if (::utimensat(parent->dir.get(), parent->name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw FileError("can't set the time of", url(path), errno);
    }
}

// Succeeds when the item is already gone, so a repeated deletion does no harm. The root itself is
// refused.
void Mirror::remove(std::string_view path, bool recursive) const {
    checked(path);
    if (namesRoot(path)) throw FileError("can't remove the mirror's root", url(path), EBUSY);
    int err = 0;
    auto root = openRoot(root_, false, &err);
    if (!root) {
        if (err == ENOENT || err == ENOTDIR) return;
        throw FileError("can't remove", url(path), err);
    }
    auto parent = root->checked_parent(path);
    if (!parent.ok()) {
        int e = errnoOf(parent.error());
        if (e == ENOENT || e == ENOTDIR) return;  // not reachable: nothing to remove
        throw FileError("can't remove", url(path), e);
    }
    const int dir = parent->dir.get();
    const char* name = parent->name.c_str();
    struct ::stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw FileError("can't remove", url(path), errno);
    }
    if (recursive) {
        auto removed = fsutil::remove_tree_at(parent->at());
        if (!removed.ok()) throw FileError("can't remove", url(path), errnoOf(removed.error()));
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        fsutil::UniqueFd folder(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The raw names are used, not the listed ones, so a folder holding only ".DS_Store" is
        // reported as not empty although entries() shows nothing in it. If the folder can't be
        // opened, unlinkat() below decides.
        if (folder.valid() && !rawNames(folder.get()).value_or(std::vector<std::string>()).empty()) {
            throw MirrorError::notEmpty(std::string(path));
        }
        // The folder is removed only while it is empty: anything that arrived since the look is kept.
        if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return;
        // Something was added between the look and the removal; the caller gets the same error as
        // if it had been seen at once.
        if (errno == ENOTEMPTY || errno == EEXIST) throw MirrorError::notEmpty(std::string(path));
        throw FileError("can't remove", url(path), errno);
    }
    // ENOENT means that someone else removed the file after the fstatat() above, which is the
    // wanted result.
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) throw FileError("can't remove", url(path), errno);
}

}  // namespace vellumar::kit
