#pragma once
// Small local file operations: link targets, byte ranges, temporary names, folder creation, the case probe.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "fsutil/fd.hpp"

namespace fsutil {

// A symbolic link's target; a target that is not UTF-8 fails with "symlink target is not UTF-8".
Result<std::string> read_link(const std::filesystem::path& path);
Result<std::string> read_link_at(const At& item);

// Up to `length` bytes from `offset`; fewer at the end of the file, none past it.
Result<std::vector<std::uint8_t>> read_range(const std::filesystem::path& path, std::uint64_t offset,
                                             std::uint64_t length);
// The same for an item under an open directory; a symbolic link there is refused (ELOOP), not followed.
Result<std::vector<std::uint8_t>> read_range_at(const At& item, std::uint64_t offset, std::uint64_t length);
// The same from an open descriptor.
Result<std::vector<std::uint8_t>> read_range_fd(int fd, std::uint64_t offset, std::uint64_t length);
// The same range appended to `out`, read straight into it; on a failure `out` is as it was.
Result<void> append_range_fd(int fd, std::uint64_t offset, std::uint64_t length, std::vector<std::uint8_t>& out);
// Up to out.size() bytes from `offset` read straight into `out` (fewer at the end of the file); how many.
Result<std::size_t> read_range_into(const std::filesystem::path& path, std::uint64_t offset,
                                    std::span<std::uint8_t> out);

// The file's bytes when it is a regular file (after following links); none otherwise or when unreadable.
std::optional<std::string> read_regular_file(const std::filesystem::path& file);

// 32 lower-case hex digits of a fresh random UUID (version 4).
std::string random_hex32();
// prefix + random_hex32() + ".tmp"; the prefixes in use are ".vl-", ".device-" and ".vl-case-".
std::string temp_name(std::string_view prefix);
// A fresh ".vl-" temporary path beside `path`, for writing a whole file and renaming it over `path`.
std::filesystem::path temp_path(const std::filesystem::path& path);

// Creates a folder and its missing ancestors (0777 before the umask); an existing folder is fine.
Result<void> create_dirs(const std::filesystem::path& path);

// Whether the volume of `dir` ignores letter case; a folder where the probe can't be written answers true.
bool is_case_insensitive(const std::filesystem::path& dir);

}  // namespace fsutil
