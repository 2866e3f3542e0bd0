#pragma once
// JSON with sorted keys, for shared files that are compared or hashed: the same value always gives the same
// bytes. (nlohmann::json keeps object members sorted by key, byte by byte.)

#include <nlohmann/json.hpp>

#include "Platform/Files/SharedFile.hpp"

namespace platform::files {

// Compact, sorted keys, "/" unescaped; pretty = two-space indentation.
std::string sortedJson(const nlohmann::json& value, bool pretty = false);

// writeAtomically of sortedJson(value).
void writeJsonAtomically(const Path& path, const nlohmann::json& value, mode_t mode = 0644, bool pretty = false);

}  // namespace platform::files
