#pragma once
// Files shared between processes: read-modify-write under an exclusive flock on a lock file (mode 0600),
// whole-file writes through a temporary name and an atomic rename, folders created with intermediates.
// Failures throw FileError with one line: what failed, the path and the system's reason.
// The reads, writes and moves also come in a form over an open folder (`folder` a descriptor, names relative
// to it), so that a folder checked once cannot be swapped for a link to another between the operations.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace platform::files {

using Path = std::filesystem::path;

class FileError : public std::runtime_error {
public:
    // what: e.g. "can't write"; the message reads "can't write /a/b: No space left on device".
    FileError(std::string_view what, const Path& path, int error);
    int code() const { return error_; }  // the errno value

private:
    int error_;
};

// An exclusive flock on a lock file, held until destruction. The lock file is created (mode 0600) when
// missing; its folder must exist. Blocks until the lock is free. Locks are per open file, so two FileLocks
// on one path exclude each other even within one process.
class FileLock {
public:
    explicit FileLock(const Path& lockFile);
    ~FileLock();
    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;

private:
    int fd_ = -1;
};

// Runs body() while holding the lock file's lock and returns its result.
template <class F>
decltype(auto) withLock(const Path& lockFile, F&& body) {
    FileLock lock(lockFile);
    return std::forward<F>(body)();
}

// The whole file, or none when it does not exist. Other failures throw.
std::optional<std::string> readFile(const Path& path);

// A small file another process hands over (a hint, a request): the whole file, or none when it is missing,
// is not a regular file (a link is not followed, a FIFO or device is not waited on) or holds more than
// `maxBytes`. Other failures throw.
std::optional<std::string> readRegularFile(const Path& path, std::size_t maxBytes);
// The same inside an open folder.
std::optional<std::string> readRegularFile(int folder, const Path& name, std::size_t maxBytes);

// Replaces the file with the bytes: writes a temporary file beside it, flushes it to disk and renames it over
// the old one, so a reader sees the whole old or the whole new file; on failure the old file stays and the
// temporary one is removed. The new file gets exactly `mode`.
void writeAtomically(const Path& path, std::string_view bytes, mode_t mode = 0644);
// The same with the temporary file's name chosen by the caller (a file name in the same folder); the name must
// be new: an existing file of that name is never written through.
void writeAtomically(const Path& path, std::string_view bytes, mode_t mode, const std::string& temporaryName);
// The same inside an open folder.
void writeAtomically(int folder, const Path& name, std::string_view bytes, mode_t mode,
                     const std::string& temporaryName);

// Appends whole lines (`lines` ends with "\n") in one write(2) and flushes them to disk: appends of other writers
// land before or after them, never inside. After a line a crash tore (the last byte is no "\n") a line of their
// own is begun first, so a torn line never swallows the next one. `create` makes the file (with `mode`) when
// missing. Returns the file's size after the write. Without `flush` the lines survive a crash of the process
// (they are the kernel's once written), not one of the machine.
std::uint64_t appendLines(const Path& path, std::string_view lines, bool create, mode_t mode = 0644, bool flush = true);

// Moves a file or folder to a path where nothing exists (rename without replacing: an existing file or even an
// empty folder at `to` fails with EEXIST). Both must be on one file system. Where the file system cannot rename
// without replacing, a file is linked at `to` and then unlinked at `from`.
void moveItem(const Path& from, const Path& to);
// The same inside an open folder.
void moveItem(int folder, const Path& from, const Path& to);

// Creates the folder and any missing parents. Folders it creates get `mode` exactly when one is given, else
// the default permissions; existing folders are left as they are. Fails when a component is not a folder.
void createDirectories(const Path& path, std::optional<mode_t> mode = std::nullopt);

}  // namespace platform::files
