/*
 * Copies a file by the cheapest means that works, falling back step by step. copyBytes first asks
 * for a clone, then walks the source's data ranges and passes each to copyRange, which prefers an
 * in-kernel copy over a buffer. copyFile opens both ends around that and removes its new file if
 * the copy fails.
 */
#include "Platform/Files/Copy.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::files {

namespace {

// Copies [offset, end) with copy_file_range, falling back to read and write where the kernel refuses it.
void copyRange(int from, int to, off_t offset, off_t end, const Path& what) {
    while (offset < end) {
        // The kernel advances these copies instead of the descriptors' own positions; `offset`
        // alone records progress, so the fallback below resumes exactly where the kernel copy
        // stopped.
        off_t in = offset, out = offset;
        const ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<size_t>(end - offset), 0);
        if (n > 0) {
            offset += n;
            continue;
        }
        if (n == 0) return;  // the source shrank meanwhile
        if (errno == EINTR) continue;
        // These four errors mean that this pair of files or this kernel can't do the copy, so the
        // buffer takes over; others, such as a full disk, are real failures.
        if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS) throw FileError("can't copy", what, errno);
        char buffer[1 << 16];
        while (offset < end) {
            const ssize_t got = ::pread(from, buffer, std::min<off_t>(sizeof buffer, end - offset), offset);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw FileError("can't read", what, errno);
            if (got == 0) return;
            // pwrite may accept fewer bytes than asked, so the rest is retried before `offset`
            // moves past this block.
            for (ssize_t put = 0; put < got;) {
                const ssize_t w = ::pwrite(to, buffer + put, static_cast<size_t>(got - put), offset + put);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) throw FileError("can't write", what, errno);
                put += w;
            }
            offset += got;
        }
    }
}

}  // namespace

void copyBytes(int from, int to, const Path& what) {
    // Any failure here just means no clone was made; a real problem with the files shows up again
    // in the calls below.
    if (::ioctl(to, FICLONE, from) == 0) return;
    struct ::stat st {};
    if (::fstat(from, &st) != 0) throw FileError("can't read", what, errno);
    const off_t size = st.st_size;
    off_t at = 0;
    // With size 12288 and a hole from 4096 to 8192, the first pass copies 0 to 4096, and the
    // second finds data at 8192 and copies up to 12288.
    while (at < size) {
        off_t data = ::lseek(from, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            if (errno != EINVAL) throw FileError("can't read", what, errno);
            data = at;  // no hole support: copy everything
        }
        off_t hole = ::lseek(from, data, SEEK_HOLE);
        if (hole < 0) hole = size;
        // The source may have grown since fstat, so the range is cut off at the size taken then.
        copyRange(from, to, data, std::min(hole, size), what);
        at = hole;
    }
    // Skipped holes write nothing, so a hole at the end would leave the target short; this extends
    // it to the full size.
    if (::ftruncate(to, size) != 0) throw FileError("can't write", what, errno);
}

void copyFile(const Path& from, const Path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) throw FileError("can't open", from, errno);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        // close may overwrite errno, so it is saved first.
        const int error = errno;
        ::close(in);
        throw FileError("can't create", to, error);
    }
    try {
        copyBytes(in, out, from);
    } catch (...) {
        ::close(in);
        ::close(out);
        ::unlink(to.c_str());
        throw;
    }
    ::close(in);
    // Some file systems report a delayed write error only at close, so the copy counts as complete
    // only after this succeeds.
    if (::close(out) != 0) {
        const int error = errno;
        ::unlink(to.c_str());
        throw FileError("can't write", to, error);
    }
}

}  // namespace platform::files
