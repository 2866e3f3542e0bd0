#pragma once
// The standard form of a path, for comparing places: absolute (against the working folder), lexically
// normal, without a trailing "/". Nothing on disk is looked at.

#include <filesystem>

namespace vellumar::app {

inline std::filesystem::path standardPath(const std::filesystem::path& path) {
    std::filesystem::path normal = std::filesystem::absolute(path).lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

}  // namespace vellumar::app
