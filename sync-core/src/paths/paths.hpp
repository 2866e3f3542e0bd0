#pragma once
// Sync paths: relative, '/'-separated, NFC, UTF-8, 1 to 1024 bytes. The synced root itself is the empty text.
// Everything here is pure text work; nothing touches the disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace paths {

inline constexpr std::size_t kMaxPathBytes = 1024;

// Checks the sync-path rules in order and returns the first one broken (an Invalid error).
// windows_names additionally refuses '\' and ':' inside a name.
Result<void> validate_on(std::string_view path, bool windows_names);

// A local path relative to the synced root (as the watcher and the scan deliver it) as a sync path.
Result<std::string> from_relative(const std::filesystem::path& rel);
// The same for an item `name` of a folder whose sync path is `parent` ("" for the root), `rel` being the
// item's path relative to the root: the folder's own components are not looked at again.
Result<std::string> child_path(std::string_view parent, const std::string& name, std::string_view rel);

// The local path of a sync path inside the synced root. Pure text: it follows nothing on disk; code that acts
// on the item reaches it through fsutil::Root, which refuses symbolic links on the way.
std::filesystem::path to_local(const std::filesystem::path& root, std::string_view path);

// `path` is `place` or lies below it (whole components: "ab" is not below "a").
bool within(std::string_view path, std::string_view place);

// `path` moved along with a directory that moved from `from` to `to`; none when it is not `from` or below it.
std::optional<std::string> rebase(std::string_view path, std::string_view from, std::string_view to);

// Directory part + stem + " (" + note + ")" + extension.
std::string decorate_name(std::string_view path, std::string_view note);

// A moment and the UTC offset of the zone it is shown in.
struct LocalTime {
  std::int64_t unix_seconds = 0;
  std::int32_t utc_offset_seconds = 0;
};

// The moment in the machine's local time zone.
LocalTime in_local_zone(std::int64_t unix_seconds);

// "<stem> (conflicted copy YYYY-MM-DD HHMMSS, <label>)<ext>" beside the path.
std::string conflict_copy(std::string_view path, LocalTime when, std::string_view label);

// "<stem> (case clash from <last name of other>)<ext>" beside the path.
std::string case_clash_copy(std::string_view path, std::string_view other);

}  // namespace paths
