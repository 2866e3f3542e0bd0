#pragma once
// Small file-system helpers of the account files.

#include <filesystem>
#include <string>

namespace vellumar::kit::detail {

// A new random UUID in its upper-case text form ("0F8E…-…").
std::string uuidString();

// The folder itself: "a/b/" names "a/b" (a trailing separator would make lstat resolve a link at b).
std::filesystem::path itself(const std::filesystem::path& path);

// Whether anything, a symbolic link included, is at the path (lstat). Failures other than "no such file"
// throw platform::files::FileError.
bool exists(const std::filesystem::path& path);
// Whether the path names a folder itself, not a link to one.
bool isFolder(const std::filesystem::path& path);
bool isSymbolicLink(const std::filesystem::path& path);

// Removes a file (a symbolic link itself) when it exists. Throws platform::files::FileError ("can't remove
// <path>: <reason>").
void removeFile(const std::filesystem::path& path);

// Removes a file, or a folder with everything in it; symbolic links are removed, never followed. Throws
// platform::files::FileError ("can't remove <path>: <reason>").
void removeItem(const std::filesystem::path& path);

}  // namespace vellumar::kit::detail
