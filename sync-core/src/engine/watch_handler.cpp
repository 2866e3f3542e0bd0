/*
 * Sorts each watcher event into a full-pass wake-up, a targeted one or nothing. Errors and rescans
 * ask the Waker for a rescan, accesses are dropped, and changes are filtered against the root and
 * the current ignore rules before the paths that remain are handed on.
 */
#include "engine/watch_handler.hpp"

#include <sys/stat.h>

#include "paths/paths.hpp"

namespace engine {

void WatchHandler::operator()(const WatchEvent& event) const {
  switch (event.kind) {
    case WatchEvent::Kind::Error:
    case WatchEvent::Kind::Rescan:
      waker_.rescan();
      return;
    case WatchEvent::Kind::Access:
      return;
    case WatchEvent::Kind::Change: {
      const IgnoreTest ignored = rules_ ? rules_() : IgnoreTest{};
      auto kept = relevant_paths(root_, event.paths, ignored);
      if (!kept.empty()) waker_.paths(kept);
      return;
    }
  }
}

std::vector<std::filesystem::path> WatchHandler::relevant_paths(const std::filesystem::path& root,
                                                                const std::vector<std::filesystem::path>& paths,
                                                                const IgnoreTest& ignored) {
  std::vector<std::filesystem::path> kept;
  for (const auto& path : paths) {
    // Under the root, by whole components.
    auto p = path.begin();
    bool under = true;
    // Comparing components rather than text keeps /data/sync2 out of a root /data/sync. If the
    // loop ends with `under` still set, `p` stands at the first component below the root.
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
      if (p == path.end() || *p != *r) {
        under = false;
        break;
      }
    }
    if (!under) continue;
    std::filesystem::path rel;
    for (; p != path.end(); ++p) rel /= *p;
    if (rel.empty()) {
      kept.push_back(path);
      continue;
    }
    auto sync_path = paths::from_relative(rel);
    if (!sync_path.ok() || *sync_path == ".syncignore" || !ignored) {
      kept.push_back(path);
      continue;
    }
    struct stat st {};
    // lstat does not follow links, so a link to a folder is tested as a non-folder, and so is a
    // path that no longer exists.
    const bool is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!ignored(*sync_path, is_dir)) kept.push_back(path);
  }
  return kept;
}

}  // namespace engine
