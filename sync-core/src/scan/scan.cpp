// The recursive walker: one open folder per level, every item read with fstatat without following links.
#include "scan/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>

#include "fsutil/fd.hpp"
#include "paths/paths.hpp"
#include "paths/utf8.hpp"

namespace scan {
namespace {

namespace fs = std::filesystem;

bool is_deadlock(int err) { return err == EDEADLK || err == 11; }

bool within(std::string_view path, std::string_view place) {
  return place.empty() || paths::within(path, place);  // empty: the root itself could not be read
}

class Walker {
 public:
  Walker(const fs::path& root, const filter::Filter& filter, const std::function<bool(std::string_view)>& pick,
         ScanResult& out)
      : root_(root), filter_(filter), pick_(pick), out_(out) {}

  // Records one item (already read with lstat) found at the local path `local`, and walks into it when it
  // is a folder.
  void item(int dir_fd, const std::string& name, const std::string& local, const struct ::stat* st, int stat_err) {
    const std::string rel = fs::path(local).lexically_relative(root_).native();
    item(dir_fd, name, rel, paths::from_relative(rel), st, stat_err, DT_UNKNOWN);
  }

  // The same for an item whose path relative to the root and sync path (or why it has none) are known.
  // `type` is the folder listing's d_type for the item (DT_UNKNOWN when there is none).
  void item(int dir_fd, const std::string& name, const std::string& rel,
            const Result<std::string>& sync, const struct ::stat* st, int stat_err, unsigned char type) {
    const bool is_dir = st != nullptr && S_ISDIR(st->st_mode);
    if (!sync.ok()) {
      out_.errors.emplace_back(paths::lossy_utf8(rel), sync.error().to_string());
      out_.permanent.insert(out_.errors.back().first);
      if (is_dir) descend(dir_fd, name, rel, std::nullopt);
      return;
    }
    const std::string& path = sync.value();
    if (st == nullptr) {
      // ENOTDIR too: a folder on the way became a file, so the item is absent.
      if (stat_err == ENOENT || stat_err == ENOTDIR) return;  // vanished meanwhile
      // An ignored item is passed over before its metadata: its failure is nobody's concern. Without the
      // listing's type it must be ignored both as a file and as a folder.
      const bool ignored = type == DT_UNKNOWN
                               ? filter_.is_ignored(path, false) && filter_.is_ignored(path, true)
                               : filter_.is_ignored(path, type == DT_DIR);
      if (ignored) return;
      if (is_deadlock(stat_err)) {
        out_.deadlocked.push_back(path);
      } else {
        out_.errors.emplace_back(path, error::Error::io(stat_err).to_string());
      }
      return;
    }
    if (filter_.is_ignored(path, is_dir)) {
      if (pick_ && S_ISREG(st->st_mode) && pick_(std::string_view(path).substr(path.rfind('/') + 1)))
        out_.picked.push_back(path);
      return;
    }
    auto meta = fsutil::meta_of(*st);
    if (!meta) return;  // sockets, pipes, devices
    store(LocalEntry{*meta, path, rel == path ? std::string() : rel});
    if (is_dir) descend(dir_fd, name, rel, path);
  }

  // Sorts the items by path. Of one path met twice, the later item stands when both are the same local
  // item (overlapping targets), and neither when two local names normalize to it: its error goes where
  // the walk met the second name. The items are put in order where they lie, so that a large tree is
  // never held twice.
  void finish() {
    std::vector<std::uint32_t> order(found_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return found_[a].path < found_[b].path; });
    std::vector<bool> dropped(found_.size(), false);  // by position in `order`
    std::vector<std::pair<std::size_t, std::string>> clash_errors;  // (errors before it, path)
    for (std::size_t k = 1, last = 0; k < order.size(); ++k) {
      const LocalEntry& kept = found_[order[last]];
      const LocalEntry& item = found_[order[k]];
      if (kept.path != item.path) {
        last = k;
      } else if (kept.relative() == item.relative()) {
        dropped[last] = true;
        last = k;
      } else {
        dropped[k] = true;
        if (clashes_.insert(item.path).second) clash_errors.emplace_back(errors_before_[order[k]], item.path);
      }
    }
    std::vector<std::uint32_t>().swap(errors_before_);
    // Each item moves to its place in order by following the cycles of the permutation.
    for (std::size_t start = 0; start < order.size(); ++start) {
      if (order[start] == start) continue;
      LocalEntry held = std::move(found_[start]);
      std::size_t at = start;
      while (order[at] != start) {
        const std::size_t from = order[at];
        found_[at] = std::move(found_[from]);
        order[at] = static_cast<std::uint32_t>(at);
        at = from;
      }
      found_[at] = std::move(held);
      order[at] = static_cast<std::uint32_t>(at);
    }
    std::size_t next = 0;
    for (std::size_t k = 0; k < found_.size(); ++k) {
      if (dropped[k]) continue;
      if (next != k) found_[next] = std::move(found_[k]);
      ++next;
    }
    found_.erase(found_.begin() + static_cast<std::ptrdiff_t>(next), found_.end());
    if (!clashes_.empty()) {
      std::stable_sort(clash_errors.begin(), clash_errors.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::pair<std::string, std::string>> errors;
      std::size_t at = 0;
      for (std::size_t i = 0; i <= out_.errors.size(); ++i) {
        for (; at < clash_errors.size() && clash_errors[at].first == i; ++at)
          errors.emplace_back(std::move(clash_errors[at].second), std::string(kClashMessage));
        if (i < out_.errors.size()) errors.push_back(std::move(out_.errors[i]));
      }
      out_.errors = std::move(errors);
      out_.permanent.insert(clashes_.begin(), clashes_.end());
      std::erase_if(found_, [&](const LocalEntry& e) {
        for (const auto& c : clashes_)
          if (within(e.path, c)) return true;
        return false;
      });
    }
    out_.entries = Entries(std::move(found_));
  }

  // Opens a folder given by its parent descriptor and name (or its whole local path) and walks its items;
  // `rel` is its path relative to the root, `path` its sync path when it has one.
  void descend(int parent_fd, const std::string& name, const std::string& rel,
               const std::optional<std::string>& path) {
    const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      folder_error(errno, path);
      return;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      folder_error(err, path);
      return;
    }
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (d == nullptr) {
        if (errno != 0) folder_error(errno, path);
        break;
      }
      const std::string child = d->d_name;
      if (child == "." || child == "..") continue;
      struct ::stat st {};
      const bool ok = ::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      const int err = ok ? 0 : errno;
      const std::string child_rel = rel.empty() ? child : rel + '/' + child;
      item(fd, child, child_rel,
           path ? paths::child_path(*path, child, child_rel) : paths::from_relative(child_rel), ok ? &st : nullptr, err,
           d->d_type);
    }
    ::closedir(dir);
  }

 private:
  void folder_error(int err, const std::optional<std::string>& path) {
    if (err == ENOENT || err == ENOTDIR || !path) return;
    if (is_deadlock(err)) {
      out_.deadlocked.push_back(*path);
    } else {
      out_.errors.emplace_back(*path, error::Error::io(err).to_string());
    }
  }

  // Items are sorted, and paths met twice settled, once the walk is done.
  void store(LocalEntry entry) {
    found_.push_back(std::move(entry));
    errors_before_.push_back(static_cast<std::uint32_t>(out_.errors.size()));
  }

  const fs::path& root_;
  const filter::Filter& filter_;
  const std::function<bool(std::string_view)>& pick_;
  ScanResult& out_;
  Entries::Items found_;
  std::vector<std::uint32_t> errors_before_;  // by item: where its clash error goes, if it turns out to clash
  std::set<std::string> clashes_;
};

}  // namespace

const LocalEntry* Entries::find(std::string_view path) const {
  const auto it = std::lower_bound(items_.begin(), items_.end(), path,
                                   [](const LocalEntry& e, std::string_view p) { return e.path < p; });
  return it != items_.end() && it->path == path ? &*it : nullptr;
}

std::size_t Entries::index_of(const LocalEntry& entry) const {
  const auto it = std::lower_bound(items_.begin(), items_.end(), entry.path,
                                   [](const LocalEntry& e, std::string_view p) { return e.path < p; });
  return static_cast<std::size_t>(it - items_.begin());
}

const LocalEntry& Entries::at(std::string_view path) const {
  if (const auto* entry = find(path)) return *entry;
  throw std::out_of_range("not scanned: " + std::string(path));
}

bool ScanResult::unreadable(std::string_view path) const {
  for (const auto& [place, _] : errors)
    if (within(path, place)) return true;
  for (const auto& place : deadlocked)
    if (within(path, place)) return true;
  return false;
}

Result<ScanResult> scan(const fs::path& root, const filter::Filter& filter,
                        const std::optional<std::vector<std::string>>& targets,
                        const std::function<bool(std::string_view)>& pick) {
  ScanResult out;
  Walker walker(root, filter, pick, out);
  if (!targets) {
    struct ::stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      return error::Error::io_message("synced folder " + root.string() + " cannot be read: " +
                                      error::Error::io(errno).to_string());
    }
    if (!S_ISDIR(st.st_mode)) return error::Error::io_message("synced folder " + root.string() + " is not a folder");
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return error::Error::io_message("synced folder " + root.string() + " cannot be listed: " +
                                      error::Error::io(errno).to_string());
    }
    DIR* probe = ::fdopendir(fd);
    if (probe == nullptr) {
      const int err = errno;
      ::close(fd);
      return error::Error::io_message("synced folder " + root.string() + " cannot be listed: " +
                                      error::Error::io(err).to_string());
    }
    errno = 0;
    const bool listed = ::readdir(probe) != nullptr || errno == 0;
    const int err = errno;
    ::closedir(probe);
    if (!listed) {
      return error::Error::io_message("synced folder " + root.string() + " cannot be listed: " +
                                      error::Error::io(err).to_string());
    }
    walker.descend(AT_FDCWD, root.string(), std::string(), std::string());
  } else {
    for (const auto& target : *targets) {
      if (target.empty()) continue;
      const fs::path local = paths::to_local(root, target);
      const fs::path rel = local.lexically_relative(root);
      if (rel.empty() || *rel.begin() == "..") continue;
      const std::string name = local.filename().string();
      const fs::path parent = local.parent_path();
      struct ::stat st {};
      if (::lstat(local.c_str(), &st) != 0) {
        const int err = errno;
        // Absent is the normal way a deletion is seen; any other failure keeps the place from being deleted.
        if (err == ENOENT || err == ENOTDIR) continue;
        walker.item(AT_FDCWD, local.string(), local.native(), nullptr, err);
        continue;
      }
      walker.item(AT_FDCWD, local.string(), local.native(), &st, 0);
    }
  }
  walker.finish();
  return out;
}

}  // namespace scan
