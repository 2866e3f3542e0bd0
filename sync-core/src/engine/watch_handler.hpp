#pragma once
// Turns the watcher's events into wake-ups of the sync thread.
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "engine/wake.hpp"
#include "engine/watcher.hpp"

namespace engine {

class WatchHandler {
 public:
  // Whether a sync path (with its folder flag) is excluded from syncing.
  using IgnoreTest = std::function<bool(std::string_view sync_path, bool is_dir)>;
  // A copy of the current rules, taken once per event.
  using Rules = std::function<IgnoreTest()>;

  WatchHandler(std::filesystem::path root, Waker waker, Rules rules)
      : root_(std::move(root)), waker_(std::move(waker)), rules_(std::move(rules)) {}

  void operator()(const WatchEvent& event) const;

  // The event paths worth a targeted pass, in order: those under the root that the rules do not exclude.
  // The root itself, paths that are not valid sync paths and the shared rules file always pass.
  static std::vector<std::filesystem::path> relevant_paths(const std::filesystem::path& root,
                                                           const std::vector<std::filesystem::path>& paths,
                                                           const IgnoreTest& ignored);

 private:
  std::filesystem::path root_;
  Waker waker_;
  Rules rules_;
};

}  // namespace engine
