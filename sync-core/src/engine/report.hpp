#pragma once
// The result of one pass. Every list keeps the order in which entries were added.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace engine {

struct Move {
  std::string from;
  std::string to;
  bool operator==(const Move&) const = default;
};

struct MoveAcross {
  std::string from_namespace;
  std::string from;
  std::string to_namespace;
  std::string to;
  bool operator==(const MoveAcross&) const = default;
};

struct PathError {
  std::string path;
  std::string message;
  bool operator==(const PathError&) const = default;
};

struct Report {
  std::vector<std::string> uploaded;
  std::vector<std::string> deletedRemote;
  std::vector<Move> movedRemote;
  std::vector<std::string> downloaded;
  std::vector<std::string> placeholders;
  std::vector<std::string> deletedLocal;
  std::vector<Move> movedLocal;
  std::vector<MoveAcross> movedAcross;
  std::vector<std::string> conflicts;
  std::vector<PathError> errors;
  std::chrono::nanoseconds duration{0};
  // The stored feed cursor when the pass ended.
  std::uint64_t cursor = 0;
  // The pass re-read the whole feed.
  bool fullResync = false;

  bool operator==(const Report&) const = default;
};

}  // namespace engine
