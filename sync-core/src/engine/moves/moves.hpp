#pragma once
// Pairs a file that vanished from one namespace with a file of the same inode that appeared in another,
// for the engines of one process. Each engine that takes part holds the same shared registry.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::moves {

// One paired move between two namespaces.
struct MovedAcross {
  std::string from_namespace;
  std::string from;
  std::string to_namespace;
  std::string to;
  bool operator==(const MovedAcross&) const = default;
};

struct Event {
  std::string ns;
  std::string path;
  std::chrono::steady_clock::time_point at;
  std::uint64_t inode = 0;
};

// The two waiting lists: deletions waiting for an appearance, appearances waiting for a deletion.
struct Inner {
  std::vector<Event> deletions;
  std::vector<Event> appearances;
};

class Registry {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Events older than `window` are forgotten.
  explicit Registry(std::chrono::milliseconds window) : window_(window) {}

  // A file of `inode` left `ns` at `path`; the move it completes, if any.
  std::optional<MovedAcross> vanished(std::string_view ns, std::string_view path, std::uint64_t inode) {
    return vanished(ns, path, inode, std::chrono::steady_clock::now());
  }
  // A file of `inode` was committed as new in `ns` at `path`; the move it completes, if any.
  std::optional<MovedAcross> appeared(std::string_view ns, std::string_view path, std::uint64_t inode) {
    return appeared(ns, path, inode, std::chrono::steady_clock::now());
  }
  // The same at a given monotonic time.
  std::optional<MovedAcross> vanished(std::string_view ns, std::string_view path, std::uint64_t inode,
                                      time_point now);
  std::optional<MovedAcross> appeared(std::string_view ns, std::string_view path, std::uint64_t inode,
                                      time_point now);

 private:
  std::optional<MovedAcross> record(bool deletion, std::string_view ns, std::string_view path,
                                    std::uint64_t inode, time_point now);

  std::chrono::milliseconds window_;
  std::mutex mutex_;
  Inner inner_;
};

// The handle an engine holds.
using Moves = Registry;

}  // namespace engine::moves
