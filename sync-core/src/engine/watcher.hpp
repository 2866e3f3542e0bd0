#pragma once
// A recursive file-system watcher on inotify. It watches every folder below the root (new folders are added
// as they appear), reports changed absolute paths in batches on its own thread, and reports a rescan when it
// may have lost changes (the kernel queue overflowed, or no further watch could be added).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "error/result.hpp"

namespace engine {

struct WatchEvent {
  enum class Kind {
    Change,  // something at `paths` was created, written, renamed, deleted or had its metadata changed
    Access,  // something was only read, opened or closed without writing
    Rescan,  // changes may have been lost: everything must be looked at again
    Error,   // the watcher failed
  };
  Kind kind = Kind::Change;
  std::vector<std::filesystem::path> paths;
};

class Watcher {
 public:
  using Handler = std::function<void(const WatchEvent&)>;
  // inotify_add_watch(fd, path, mask); tests stand in for the kernel's watch limit.
  using AddWatch = std::function<int(int fd, const char* path, std::uint32_t mask)>;

  // Starts watching `root` (an absolute, canonical folder) and everything below it. The handler runs on the
  // watcher's thread. Fails when inotify cannot be set up or the root cannot be watched.
  static Result<std::unique_ptr<Watcher>> start(const std::filesystem::path& root, Handler handler,
                                                AddWatch add_watch = nullptr);

  // Stops the thread and removes every watch.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  Watcher(std::filesystem::path root, Handler handler, AddWatch add_watch, int inotify_fd, int stop_fd);

  // Adds watches for `dir` and every folder below it; returns false when the kernel's watch limit was hit.
  bool watch_tree(const std::filesystem::path& dir);
  // Adds one watch; returns false only for a lack of watches or memory.
  bool watch_one(const std::filesystem::path& dir);
  // Removes the watches of `dir` and everything below it (the folder moved away).
  void unwatch_tree(const std::filesystem::path& dir);
  void loop();
  // Turns one buffer of inotify records into events.
  void handle(const char* data, std::size_t size);

  const std::filesystem::path root_;
  const Handler handler_;
  const AddWatch add_watch_;
  const int inotify_fd_;
  const int stop_fd_;
  std::unordered_map<int, std::filesystem::path> dirs_;  // watch descriptor -> folder; watcher thread only
  std::thread thread_;
};

}  // namespace engine
