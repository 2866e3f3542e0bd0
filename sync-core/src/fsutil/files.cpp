/*
 * Wraps the POSIX and standard-library calls for reading files and links, making temporary names,
 * creating folders and probing a folder's case handling. Most readers return a Result carrying the
 * errno value. The vector range reads all end in append_range_fd, which clamps the request to the
 * file's size and loops over short reads, while read_range_into fills a caller's buffer directly.
 */
#include "fsutil/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

#include "paths/utf8.hpp"

namespace fsutil {

std::optional<std::string> read_regular_file(const std::filesystem::path& file) {
  struct ::stat st {};
  // stat follows symlinks, so a link to a regular file is read. Testing the type before opening
  // keeps a named pipe from blocking the open.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Only `in` is checked: copying an empty file sets the fail bit on `text`, and that must still
  // yield an empty string, not none.
  if (in.bad()) return std::nullopt;
  return text.str();
}

Result<std::string> read_link_at(const At& item) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlinkat(item.dir, item.name.c_str(), buf.data(), buf.size());
    if (n < 0) return error::Error::io(errno);
    // readlinkat cuts a long target short without an error, so a completely filled buffer may be
    // incomplete. A 256-byte target fills the first buffer and is read again with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  if (!paths::is_utf8(buf)) return error::Error::io_message("symlink target is not UTF-8");
  return buf;
}

Result<std::string> read_link(const std::filesystem::path& path) { return read_link_at({AT_FDCWD, path.native()}); }

// Appends to `out` and leaves what it already holds untouched; on failure it is cut back to its
// former length. Fewer bytes than `length` is a success, not an error.
Result<void> append_range_fd(int fd, std::uint64_t offset, std::uint64_t length, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  struct ::stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    auto size = static_cast<std::uint64_t>(st.st_size);
    // For a size of 100, an offset of 90 and a length of 50, this leaves 10 bytes; an offset at or
    // past the end leaves none. Testing the offset first keeps the subtraction from wrapping.
    length = offset >= size ? 0 : std::min(length, size - offset);  // a file that grew is read up to `length`
    if (out.capacity() < start + length) out.reserve(start + length);
  }
  // Read straight into the buffer, in steps that keep a growing file from running it up unbounded.
  constexpr std::uint64_t kStep = std::uint64_t{1} << 20;
  std::uint64_t got = 0;
  while (got < length) {
    const std::size_t want = static_cast<std::size_t>(std::min(kStep, length - got));
    // The size is computed from `got`, so a retry after EINTR or a short read sets it afresh
    // instead of adding another step.
    out.resize(start + got + want);
    const ssize_t n = ::pread(fd, out.data() + start + got, want, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because later calls may overwrite errno.
      const int err = errno;
      out.resize(start);
      return error::Error::io(err);
    }
    // The file ended early, for example because it shrank after fstat; the final resize drops the
    // unused bytes.
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  out.resize(start + got);
  return {};
}

Result<std::vector<std::uint8_t>> read_range_fd(int fd, std::uint64_t offset, std::uint64_t length) {
  std::vector<std::uint8_t> out;
  VL_CHECK(append_range_fd(fd, offset, length, out));
  return out;
}

namespace {

Result<std::vector<std::uint8_t>> read_range_open(int dir, const std::string& name, int extra_flags,
                                                  std::uint64_t offset, std::uint64_t length) {
  // An offset beyond off_t could turn negative in the cast for pread. It is treated as past the
  // end, and since this comes before the open, even a missing file gives an empty result.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::vector<std::uint8_t>();
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
  if (!fd.valid()) return error::Error::io(errno);
  return read_range_fd(fd.get(), offset, length);
}

}  // namespace

Result<std::vector<std::uint8_t>> read_range(const std::filesystem::path& path, std::uint64_t offset,
                                             std::uint64_t length) {
  return read_range_open(AT_FDCWD, path.native(), 0, offset, length);
}

// Returns how many bytes were filled; fewer than the span holds means the file ended. After an
// error the span may already be partly overwritten.
Result<std::size_t> read_range_into(const std::filesystem::path& path, std::uint64_t offset,
                                    std::span<std::uint8_t> out) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return error::Error::io(errno);
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error::Error::io(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<std::vector<std::uint8_t>> read_range_at(const At& item, std::uint64_t offset, std::uint64_t length) {
  // O_NOFOLLOW makes the open fail if the last component is a symlink, whereas read_range follows
  // it.
  return read_range_open(item.dir, item.name, O_NOFOLLOW, offset, length);
}

std::string random_hex32() {
  uuid_t id;
  uuid_generate_random(id);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Sixteen bytes become 32 digits, high half first: the byte AF is written "af". A few bits are
  // fixed by the UUID format, so not every digit is random.
  for (unsigned char byte : id) {
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

std::string temp_name(std::string_view prefix) { return std::string(prefix) + random_hex32() + ".tmp"; }

std::filesystem::path temp_path(const std::filesystem::path& path) {
  // Only a name is made; no file is created. It lies in the same folder as `path`, and its ".tmp"
  // ending matches the filter's built-in "*.tmp" rule.
  return path.parent_path() / temp_name(".vl-");
}

Result<void> create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // A folder that already exists is not an error.
  if (ec) return error::Error::io(ec.value());
  return {};
}

// Creates a file with a lower-case name and looks it up in upper case; finding it means the folder
// ignores case. The random part makes it unlikely that another file answers the lookup.
bool is_case_insensitive(const std::filesystem::path& dir) {
  const std::string probe = temp_name(".vl-case-");
  std::string upper = probe;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::filesystem::path probe_path = dir / probe;
  UniqueFd fd(::open(probe_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  // If the probe can't be created, the answer is true without any test, so true doesn't prove that
  // the folder ignores case.
  if (!fd.valid()) return true;
  fd.reset();
  struct ::stat st {};
  bool insensitive = ::stat((dir / upper).c_str(), &st) == 0;
  ::unlink(probe_path.c_str());
  return insensitive;
}

}  // namespace fsutil
