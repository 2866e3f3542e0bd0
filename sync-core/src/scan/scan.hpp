#pragma once
// The local scan: what lies on disk under the synced root (or under the paths a targeted pass names), keyed
// by sync path, and the places that could not be read. Symbolic links are entries of their own, never
// followed.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "filter/filter.hpp"
#include "fsutil/meta.hpp"

namespace scan {

struct LocalEntry {
  fsutil::LocalMeta meta;
  std::string path;  // the sync path
  // The item's path relative to the root when it differs from the sync path (a name on disk that is not
  // in NFC); empty otherwise, so that a tree of such items costs one path each.
  std::string local_name;

  std::string_view relative() const { return local_name.empty() ? path : local_name; }
  // Where the item lies on disk, under the root it was scanned in (joined as text: a path is taken apart
  // once, not once for the root and again for the join).
  std::filesystem::path local_path(const std::filesystem::path& root) const {
    std::string joined = root.native();
    if (!joined.ends_with('/')) joined += '/';
    joined += relative();
    return std::filesystem::path(std::move(joined));
  }
};

// The scanned entries in byte order of the sync path, one per path: a sorted sequence kept in blocks, so
// that a tree of many small items costs little more than their paths, and growing it never moves (and for
// a while holds twice) what it already holds.
class Entries {
 public:
  using Items = std::deque<LocalEntry>;
  using const_iterator = Items::const_iterator;
  Entries() = default;
  // `items` sorted by path, each path once.
  explicit Entries(Items items) : items_(std::move(items)) {}
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const LocalEntry& operator[](std::size_t i) const { return items_[i]; }
  const LocalEntry* find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != nullptr; }
  // The position of one of these entries.
  std::size_t index_of(const LocalEntry& entry) const;
  // Throws std::out_of_range when the path was not scanned.
  const LocalEntry& at(std::string_view path) const;

 private:
  Items items_;
};

struct ScanResult {
  // Places that cannot be read, with the reason: a sync path, or a name that is not one, converted lossily.
  std::vector<std::pair<std::string, std::string>> errors;
  // The places of `errors` that no retry can mend, only a rename: names that are no sync path (not UTF-8,
  // too long, ...) and names that normalize to one path.
  std::unordered_set<std::string> permanent;
  // Places refused with a deadlock error; not reported as errors.
  std::vector<std::string> deadlocked;
  // Everything readable that the filter lets through, the root itself excluded.
  Entries entries;
  // The sync paths of files the filter passed over whose name the caller asked to have picked out.
  std::vector<std::string> picked;

  // The path equals, or lies under, a place of `errors` or `deadlocked`.
  bool unreadable(std::string_view path) const;
};

// The text of the error for two local names that normalize to one sync path.
inline constexpr std::string_view kClashMessage = "two local names normalize to the same path";

// Walks the root (targets absent) or each target. A full scan fails when the root is missing, is not a
// folder or cannot be listed: an empty result there would read as the deletion of everything. Every other
// problem ends up in `errors` or `deadlocked`. `pick` (optional) chooses by name the excluded files that
// go to `picked`.
Result<ScanResult> scan(const std::filesystem::path& root, const filter::Filter& filter,
                        const std::optional<std::vector<std::string>>& targets,
                        const std::function<bool(std::string_view name)>& pick = {});

}  // namespace scan
