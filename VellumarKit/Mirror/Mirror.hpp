#pragma once
// One namespace's mirror folder, read and changed by mirror paths: namespace-relative, components joined
// with "/", no leading "/", the empty path naming the root. Every operation but url() checks its path first
// and reaches the item beneath the root through fsutil::Root, so a symbolic link in a folder on the way
// fails the operation (ELOOP) instead of leading outside; a link is never taken for a folder. Files and
// links appear at their final path only by a rename of a complete temporary item (".<UUID>.tmp" in the
// destination's folder). No lock and no state beyond the root: callers serialise their changes.
//
// Failures of writes, moves, links and removals throw platform::files::FileError (with the errno), besides
// MirrorError.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vellumar::kit {

// One file or folder of a mirror.
struct LocalEntry {
    std::string path;
    bool isDir = false;
    std::optional<std::uint64_t> size;  // none for folders
    std::optional<std::chrono::system_clock::time_point> modified;

    bool operator==(const LocalEntry&) const = default;
};

class MirrorError : public std::runtime_error {
public:
    enum class Kind { badPath, notEmpty };

    static MirrorError badPath(std::string path) { return MirrorError(Kind::badPath, std::move(path)); }
    static MirrorError notEmpty(std::string path) { return MirrorError(Kind::notEmpty, std::move(path)); }

    Kind kind() const { return kind_; }
    // The offending path exactly as it was passed in.
    const std::string& path() const { return path_; }
    bool operator==(const MirrorError& other) const { return kind_ == other.kind_ && path_ == other.path_; }

private:
    MirrorError(Kind kind, std::string path);
    Kind kind_;
    std::string path_;
};

class Mirror {
public:
    // (path, isDir) -> true to leave the entry out (and, for a folder, everything below it).
    using Exclude = std::function<bool(const std::string& path, bool isDir)>;

    explicit Mirror(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }

    // Creates the root folder and its missing parents.
    void prepare() const;

    // The path unchanged, or MirrorError::badPath when it begins with "/" or has a component "." or "..".
    static std::string checked(std::string_view path);
    // The root for the empty path, else the root with the path appended; no check.
    std::filesystem::path url(std::string_view path) const;

    // False for a bad path, else whether the item (a link as itself) is there.
    bool exists(std::string_view path) const;
    // The item's kind, size and modification date; none when it is missing or can't be read.
    std::optional<LocalEntry> entry(std::string_view path) const;
    // The children of a folder without junk and non-UTF-8 names, in ascending name order; a folder that is
    // missing, unreadable, a link or not a folder gives none.
    std::vector<LocalEntry> entries(std::string_view folder) const;
    // The whole tree below the root without what `exclude` leaves out, sorted by the full path string.
    std::vector<LocalEntry> allEntries(const Exclude& exclude) const;

    // Creates the folder and the missing folders above it.
    void createDirectory(std::string_view path) const;
    // Copies the file at `contents` to the path: into a temporary name beside it, flushed to disk, then
    // renamed over whatever file is there (unflushed, a crash of the machine could leave the path empty, the
    // earlier bytes gone with the new). Missing folders above the path are created.
    void write(const std::filesystem::path& contents, std::string_view to) const;
    // Makes the path a symbolic link to `target` (stored verbatim) through a temporary link and a rename
    // that replaces an existing item.
    void createSymlink(std::string_view path, const std::string& target) const;
    // The link's destination text; none for a bad path, a missing item or anything but a link.
    std::optional<std::string> symlinkTarget(std::string_view path) const;
    // Moves an item; fails (EEXIST) when something is at the destination. The destination's missing
    // folders are created first.
    void move(std::string_view from, std::string_view to) const;
    // Moves a file over the file at the destination in one step (rename(2)); a folder only over an empty one.
    void replace(std::string_view from, std::string_view to) const;
    // Sets the modification time of the item at the path (not following a link).
    void setModified(std::string_view path, std::chrono::system_clock::time_point modified) const;
    // Removes the item (a folder with its contents; a link as the link). A missing item counts as removed;
    // a non-recursive removal of a folder that holds any name at all throws MirrorError::notEmpty.
    void remove(std::string_view path, bool recursive) const;

    // Names that listings leave out: ".DS_Store", "._*", "Icon\r", "*.swp", "*~", "*.tmp".
    static bool isJunkName(std::string_view name);
    // Whether `entries` lists an item of this name: no junk, and UTF-8 (what the engine can sync).
    static bool isListedName(std::string_view name);

private:
    std::filesystem::path root_;
};

}  // namespace vellumar::kit
