/*
 * Wraps the POSIX calls for locking, reading, replacing, appending and moving files, turning errno
 * into FileError. The path overloads pass AT_FDCWD to the ones that take an open folder, so both
 * forms share one implementation. Calls interrupted by a signal are retried where they can block,
 * and errno is saved before any cleanup that could overwrite it. Replacement relies on a strict
 * order: write, set the mode, flush, close, rename, then flush the folder.
 */
#include "Platform/Files/SharedFile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace platform::files {

FileError::FileError(std::string_view what, const Path& path, int error)
    : std::runtime_error(std::string(what) + " " + path.string() + ": " + std::strerror(error)), error_(error) {}

// The lock belongs to the open file, not to the path or the process, and the file's content plays
// no part. The file is left in place on release, so later lockers meet on the same inode.
FileLock::FileLock(const Path& lockFile) {
    fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw FileError("can't open the lock file", lockFile, errno);
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw FileError("can't lock", lockFile, error);
    }
}

FileLock::~FileLock() {
    // A moved-from lock holds -1 and must not close the descriptor its successor now owns.
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

namespace {

// Reads the open file to its end, or until it holds more than `maxBytes`, and closes it. Throws the read's
// error.
std::string readToEnd(int fd, const Path& path, std::size_t maxBytes) {
    std::string bytes;
    char buffer[65536];
    // The test comes before each read, so the result may exceed maxBytes by up to one buffer; the
    // caller tells an oversized file by that excess. With max_size as the limit it reads to the
    // end.
    while (bytes.size() <= maxBytes) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            throw FileError("can't read", path, error);
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::optional<std::string> readFile(const Path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw FileError("can't read", path, errno);
    }
    return readToEnd(fd, path, std::string().max_size());
}

std::optional<std::string> readRegularFile(const Path& path, std::size_t maxBytes) {
    return readRegularFile(AT_FDCWD, path, maxBytes);
}

std::optional<std::string> readRegularFile(int folder, const Path& name, std::size_t maxBytes) {
    // O_NONBLOCK keeps the open from waiting for a writer of a FIFO; regular files ignore it.
    int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // ELOOP is how O_NOFOLLOW reports a link, and ENXIO comes from files such as sockets that
        // can't be opened this way; both count as no regular file.
        if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return std::nullopt;
        throw FileError("can't read", name, errno);
    }
    struct ::stat st {};
    // The checks are made on the descriptor, so they hold for the very file that is read even if
    // the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return std::nullopt;
    }
    auto bytes = readToEnd(fd, name, maxBytes);
    if (bytes.size() > maxBytes) return std::nullopt;  // grew after the check
    return bytes;
}

namespace {

std::string temporaryName(const Path& path) {
    // One generator per thread needs no locking, and the process id in the name helps keep
    // processes apart.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%d.%016llx.tmp", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(random()));
    return "." + path.filename().string() + suffix;
}

// `sub` of the open folder (empty: the folder itself).
void syncFolder(int folder, const Path& sub) {
    // A bare file name has an empty parent path, which openat would refuse, so "." stands for the
    // folder itself.
    int fd = ::openat(folder, sub.empty() ? "." : sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // the rename already happened; durability of the folder entry is best effort
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void writeAtomically(const Path& path, std::string_view bytes, mode_t mode) {
    writeAtomically(path, bytes, mode, temporaryName(path));
}

void writeAtomically(const Path& path, std::string_view bytes, mode_t mode, const std::string& temporaryFile) {
    writeAtomically(AT_FDCWD, path, bytes, mode, temporaryFile);
}

void writeAtomically(int folder, const Path& name, std::string_view bytes, mode_t mode,
                     const std::string& temporaryFile) {
    const Path sub = name.parent_path();
    // The temporary file shares the target's folder because a rename can't cross file systems.
    const Path temporary = sub / temporaryFile;
    // O_EXCL never opens an existing file, a planted link included.
    int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw FileError("can't write", name, errno);
    // The error is passed by value, read from errno before close and unlinkat can change it. It
    // always throws, so the code after a call to it doesn't run.
    auto fail = [&](int error) {
        ::close(fd);
        ::unlinkat(folder, temporary.c_str(), 0);
        throw FileError("can't write", name, error);
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // The file starts out as 0600, so nobody else can open it half written; fchmod then sets the
    // final mode, which the umask doesn't reduce.
    if (::fchmod(fd, mode) != 0) fail(errno);
    // Flushing before the rename keeps a machine crash from leaving the new name on a file whose
    // bytes never reached the disk.
    if (::fsync(fd) != 0) fail(errno);
    // On Linux the descriptor is gone even when close fails, so this branch doesn't use `fail`,
    // which would close it a second time.
    if (::close(fd) != 0) {
        int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        throw FileError("can't write", name, error);
    }
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        throw FileError("can't write", name, error);
    }
    syncFolder(folder, sub);
}

void moveItem(const Path& from, const Path& to) { moveItem(AT_FDCWD, from, to); }

void moveItem(int folder, const Path& from, const Path& to) {
    // EINVAL is the answer of a file system that lacks the no-replace flag; only then is the link
    // tried.
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return;
    int error = errno;
    // linkat also refuses an existing target, so nothing is overwritten. Folders can't be
    // hard-linked, so for them this fails and the error is reported.
    if (error == EINVAL && ::linkat(folder, from.c_str(), folder, to.c_str(), 0) == 0) {
        if (::unlinkat(folder, from.c_str(), 0) == 0) return;
        // The item now has both names; the new one is taken back so that a failed move leaves just
        // the old one.
        error = errno;
        ::unlinkat(folder, to.c_str(), 0);
    } else if (error == EINVAL) {
        error = errno;
    }
    throw FileError("can't move " + from.string() + " to", to, error);
}

void createDirectories(const Path& path, std::optional<mode_t> mode) {
    if (path.empty()) return;
    std::vector<Path> missing;
    // Walks upwards to the nearest existing ancestor: for "a/b/c" with only "a" present, `missing`
    // becomes "a/b/c", "a/b", and the loop below creates them in reverse, parents first.
    for (Path p = path; !p.empty(); p = p.parent_path()) {
        struct stat info {};
        if (::stat(p.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) throw FileError("can't create the folder", path, ENOTDIR);
            break;
        }
        if (errno != ENOENT) throw FileError("can't create the folder", path, errno);
        missing.push_back(p);
        if (p == p.root_path() || p.parent_path() == p) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode ? *mode : 0777) != 0) {
            // Another process may have created the folder since the walk; it then counts as
            // existing, and `continue` skips the chmod.
            if (errno == EEXIST) {
                struct stat info {};
                if (::stat(it->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;  // made meanwhile
                throw FileError("can't create the folder", path, ENOTDIR);
            }
            throw FileError("can't create the folder", path, errno);
        }
        // mkdir's mode is reduced by the umask, so an explicit mode has to be set again.
        if (mode && ::chmod(it->c_str(), *mode) != 0) throw FileError("can't create the folder", path, errno);
    }
}

std::uint64_t appendLines(const Path& path, std::string_view lines, bool create, mode_t mode, bool flush) {
    // Read access is needed for the look at the last byte; O_APPEND makes the kernel place each
    // write at the current end.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), mode);
    if (fd < 0) throw FileError("can't open", path, errno);
    auto fail = [&](const char* what, int error) {
        ::close(fd);
        throw FileError(what, path, error);
    };
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) fail("can't read", errno);
    std::string bytes;
    // Starting with a newline makes an empty file look properly ended, so no blank line is put
    // first.
    char last = '\n';
    if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) fail("can't read", errno);
    // If the file ends in "abc" without a newline, adding "x\n" writes "\nx\n", and "abc" stays a
    // line of its own.
    if (last != '\n') bytes += '\n';
    bytes += lines;
    std::string_view left = bytes;
    while (!left.empty()) {
        const ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("can't write", errno);
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (flush && ::fdatasync(fd) != 0) fail("can't flush", errno);
    // The size is read again after the write, so it may include lines other writers appended in
    // the meantime.
    if (::fstat(fd, &st) != 0) fail("can't read", errno);
    ::close(fd);
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace platform::files
