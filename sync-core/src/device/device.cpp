/*
 * Keeps a device's UUID in a small file. load_or_create returns the stored id if parse_uuid
 * accepts the file's text; otherwise it generates a random one, writes and syncs it to a temporary
 * file, and renames that into place. A reader therefore finds either the old file or the complete
 * new one.
 */
#include "device/device.hpp"

#include <uuid/uuid.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "fsutil/fd.hpp"
#include "fsutil/files.hpp"
#include "paths/utf8.hpp"

namespace device {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `prefix` must be in lower case, since only the characters of `s` are folded.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// write may take only part of the text, so the loop drops what was written and continues; a call
// interrupted by a signal is repeated.
Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return error::Error::io(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::optional<std::string> parse_uuid(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  if (starts_with_nocase(s, "urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
  }
  std::string hex;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Hyphens must stand at exactly these four places: one elsewhere, or another character
      // there, refuses the text.
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) hex += s[i];
    }
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    char c = hex[i];
    if (!is_hex(c)) return std::nullopt;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    // These count hex digits without hyphens, so 8, 12, 16 and 20 put hyphens at output positions
    // 8, 13, 18 and 23.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += c;
  }
  return out;
}

Result<std::string> load_or_create(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "device";
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      if (in.good() || in.eof()) {
        std::string content = text.str();
        if (paths::is_utf8(content)) {
          if (auto id = parse_uuid(content)) return *id;
        }
      }
    }
  }
  VL_CHECK(fsutil::create_dirs(folder));
  uuid_t raw;
  uuid_generate_random(raw);
  char id[37];
  uuid_unparse_lower(raw, id);
  // The temporary file sits in the same folder because rename cannot cross file systems.
  const std::filesystem::path temp = folder / fsutil::temp_name(".device-");
  fsutil::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return error::Error::io(errno);
  VL_CHECK(write_all(fd.get(), std::string(id) + "\n"));
  // Syncing before the rename keeps a crash from leaving the final name on a file whose content
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return error::Error::io(errno);
  // release() gives up ownership first, so the descriptor is not closed twice and a close error
  // can be reported.
  if (::close(fd.release()) != 0) return error::Error::io(errno);
  if (::rename(temp.c_str(), file.c_str()) != 0) return error::Error::io(errno);
  return std::string(id);
}

}  // namespace device
