/*
 * Keeps a map from inotify watch descriptors to folders and turns kernel records into handler
 * calls. start() opens the inotify and stop descriptors, watches the tree and then launches the
 * thread; the map passes from the calling thread to the watcher thread at that point, so it needs
 * no lock. The loop drains inotify and gives each buffer to handle(), which also adds and drops
 * watches as folders come and go. The destructor signals the stop descriptor and joins the thread
 * before closing either descriptor.
 */
#include "engine/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <unordered_set>

namespace engine {
namespace {

// What is watched: every change of content, name or metadata. Pure access (IN_ACCESS, IN_OPEN,
// IN_CLOSE_NOWRITE) is not asked for.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;
constexpr std::uint32_t kAccessOnly = IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE;

// Compares whole components, so /a/bc is not within /a/b. A folder counts as within itself, which
// unwatch_tree needs to drop the moved folder's own watch.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<Watcher>> Watcher::start(const std::filesystem::path& root, Handler handler,
                                                AddWatch add_watch) {
  if (!add_watch) add_watch = [](int fd, const char* path, std::uint32_t mask) { return inotify_add_watch(fd, path, mask); };
  const int inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return error::Error::io(errno);
  const int stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd < 0) {
    // close may overwrite errno, so the eventfd failure is saved first.
    const int err = errno;
    close(inotify_fd);
    return error::Error::io(err);
  }
  // From here the Watcher owns both descriptors: an early return runs its destructor, which closes
  // them and skips the join while no thread has started.
  std::unique_ptr<Watcher> watcher(new Watcher(root, std::move(handler), std::move(add_watch), inotify_fd, stop_fd));
  // The root is checked on its own because watch_tree tolerates folders that cannot be watched.
  // watch_tree then adds the root again, which gives back the same descriptor.
  if (watcher->add_watch_(inotify_fd, root.c_str(), kMask) < 0) return error::Error::io(errno);
  // No watcher thread exists yet, so this call to the handler runs on the thread that called
  // start().
  if (!watcher->watch_tree(root)) watcher->handler_(WatchEvent{WatchEvent::Kind::Rescan, {}});
  try {
    watcher->thread_ = std::thread([w = watcher.get()] { w->loop(); });
  } catch (const std::system_error& e) {
    return error::Error::io(e.code().value());
  }
  return watcher;
}

Watcher::Watcher(std::filesystem::path root, Handler handler, AddWatch add_watch, int inotify_fd, int stop_fd)
    : root_(std::move(root)),
      handler_(std::move(handler)),
      add_watch_(std::move(add_watch)),
      inotify_fd_(inotify_fd),
      stop_fd_(stop_fd) {}

Watcher::~Watcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // Makes stop_fd_ readable, which wakes the poll in loop(); that poll has no timeout and would
    // otherwise sleep until the next file-system change.
    [[maybe_unused]] auto written = write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  close(inotify_fd_);
  close(stop_fd_);
}

bool Watcher::watch_one(const std::filesystem::path& dir) {
  const int wd = add_watch_(inotify_fd_, dir.c_str(), kMask);
  if (wd >= 0) {
    dirs_[wd] = dir;  // the same folder watched again (it moved) keeps its descriptor: the path is updated
    return true;
  }
  // A folder that vanished, was replaced by a file or cannot be read is not watched; running out of watches
  // (ENOSPC: fs.inotify.max_user_watches) means changes would go unseen.
  return errno != ENOSPC && errno != ENOMEM;
}

bool Watcher::watch_tree(const std::filesystem::path& dir) {
  bool complete = watch_one(dir);
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  // A folder is watched before its listing is opened, so a subfolder created in between shows up
  // in the listing, as an event or as both.
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows links, so the second test is what keeps linked folders out of the walk.
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      if (!watch_one(it->path())) {
        complete = false;
        break;
      }
    }
  }
  return complete;
}

// A watch follows the folder itself, not its path, so after a move the old entries would report
// changes under a stale name. With the entries erased, handle() skips records still queued for
// them.
void Watcher::unwatch_tree(const std::filesystem::path& dir) {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (is_within(it->second, dir)) {
      inotify_rm_watch(inotify_fd_, it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

void Watcher::loop() {
  alignas(struct inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      handler_(WatchEvent{WatchEvent::Kind::Error, {}});
      return;
    }
    // The stop signal is tested before the inotify descriptor, so records still queued at shutdown
    // are left unread.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    for (;;) {
      // The descriptor is non-blocking: reading goes on until EAGAIN says the queue is empty, and
      // then control returns to poll.
      const ssize_t n = read(inotify_fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        handler_(WatchEvent{WatchEvent::Kind::Error, {}});
        return;
      }
      handle(buffer, static_cast<std::size_t>(n));
    }
  }
}

void Watcher::handle(const char* data, std::size_t size) {
  WatchEvent change{WatchEvent::Kind::Change, {}};
  std::unordered_set<std::string> seen;
  bool rescan = false;
  auto add = [&](std::filesystem::path path) {
    if (seen.insert(path.native()).second) change.paths.push_back(std::move(path));
  };

  for (std::size_t offset = 0; offset + sizeof(struct inotify_event) <= size;) {
    const auto* event = reinterpret_cast<const struct inotify_event*>(data + offset);
    // Records vary in length, and `len` counts the name with its padding. A 16-byte header with
    // `len` 16 moves the offset by 32; `len` is 0 when the record concerns the watched folder
    // itself.
    offset += sizeof(struct inotify_event) + event->len;

    if (event->mask & IN_Q_OVERFLOW) {
      // An overflow record belongs to no watched folder. The flag delays the report to the end of
      // the buffer, so several causes give one Rescan.
      rescan = true;
      continue;
    }
    if (event->mask & IN_IGNORED) {
      dirs_.erase(event->wd);
      continue;
    }
    const auto dir = dirs_.find(event->wd);
    if (dir == dirs_.end()) continue;  // a watch that was just removed
    if ((event->mask & ~(kAccessOnly | IN_ISDIR)) == 0) {
      handler_(WatchEvent{WatchEvent::Kind::Access, {}});
      continue;
    }
    const std::filesystem::path parent = dir->second;  // watch_tree below may rehash dirs_
    const std::filesystem::path path = event->len > 0 ? parent / event->name : parent;
    const bool is_dir = (event->mask & IN_ISDIR) != 0;
    // A folder renamed within the tree gives IN_MOVED_FROM and then IN_MOVED_TO: its old watches
    // go first, then the tree is watched again under the new path.
    if (is_dir && (event->mask & IN_MOVED_FROM)) unwatch_tree(path);
    if (is_dir && (event->mask & (IN_CREATE | IN_MOVED_TO))) {
      if (!watch_tree(path)) rescan = true;
    }
    // Self events name the watched folder itself; below the root its parent reports it as well.
    if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && parent != root_) continue;
    add(path);
  }

  if (rescan) handler_(WatchEvent{WatchEvent::Kind::Rescan, {}});
  if (!change.paths.empty()) handler_(change);
}

}  // namespace engine
