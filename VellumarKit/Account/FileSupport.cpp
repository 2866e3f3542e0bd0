/*
 * File-system helpers that act on a path itself and not on what a link there points to. The three
 * queries share one lstat wrapper, which separates "nothing there" from a real failure.
 */
#include "VellumarKit/Account/FileSupport.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <system_error>

#include "Platform/Files/SharedFile.hpp"

namespace vellumar::kit::detail {

namespace files = platform::files;

std::string uuidString() {
    uuid_t raw;
    uuid_generate_random(raw);
    // 36 characters of UUID text and the terminating zero.
    char text[37];
    uuid_unparse_upper(raw, text);
    return text;
}

std::filesystem::path itself(const std::filesystem::path& path) {
    // "a/b/" has an empty file name, so its parent path "a/b" is returned; "/" stays as it is.
    return path.has_filename() || path == path.root_path() ? path : path.parent_path();
}

namespace {
bool statNoFollow(const std::filesystem::path& path, struct stat& info) {
    if (::lstat(itself(path).c_str(), &info) == 0) return true;
    // ENOTDIR means a parent in the path is not a folder, so nothing can exist below it.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw files::FileError("can't read", path, errno);
}
}  // namespace

bool exists(const std::filesystem::path& path) {
    struct stat info {};
    return statNoFollow(path, info);
}

bool isFolder(const std::filesystem::path& path) {
    struct stat info {};
    return statNoFollow(path, info) && S_ISDIR(info.st_mode);
}

bool isSymbolicLink(const std::filesystem::path& path) {
    struct stat info {};
    return statNoFollow(path, info) && S_ISLNK(info.st_mode);
}

void removeFile(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw files::FileError("can't remove", path, errno);
}

void removeItem(const std::filesystem::path& path) {
    std::error_code error;
    // A path with nothing there is no error for remove_all, so removing twice succeeds.
    std::filesystem::remove_all(itself(path), error);  // does not follow symbolic links
    if (error) throw files::FileError("can't remove", path, error.value());
}

}  // namespace vellumar::kit::detail
