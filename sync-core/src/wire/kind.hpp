#pragma once
// The kind of a synced entry, stored and sent as "file", "dir" or "symlink".
#include <optional>
#include <string_view>

namespace wire {

enum class Kind { File, Dir, Symlink };

constexpr std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::File: return "file";
    case Kind::Dir: return "dir";
    case Kind::Symlink: return "symlink";
  }
  return "file";
}

// Exact, case-sensitive match of one of the three names.
constexpr std::optional<Kind> kind_from_name(std::string_view name) {
  if (name == "file") return Kind::File;
  if (name == "dir") return Kind::Dir;
  if (name == "symlink") return Kind::Symlink;
  return std::nullopt;
}

}  // namespace wire
