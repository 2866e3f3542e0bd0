/*
 * Both entry points feed one routine, which under a single lock looks for the counterpart event in
 * the opposite list and otherwise queues the event for a later call. The two reports of a move may
 * therefore come in either order. Only the inode pairs them; the paths are just carried along into
 * the result.
 */
#include "engine/moves/moves.hpp"

#include <algorithm>

namespace engine::moves {

std::optional<MovedAcross> Registry::vanished(std::string_view ns, std::string_view path, std::uint64_t inode,
                                              time_point now) {
  return record(true, ns, path, inode, now);
}

std::optional<MovedAcross> Registry::appeared(std::string_view ns, std::string_view path, std::uint64_t inode,
                                              time_point now) {
  return record(false, ns, path, inode, now);
}

std::optional<MovedAcross> Registry::record(bool deletion, std::string_view ns, std::string_view path,
                                            std::uint64_t inode, time_point now) {
  std::lock_guard lock(mutex_);
  // An event exactly `window_` old still pairs: with a window of 500 ms, one aged 501 ms is
  // dropped.
  auto expired = [&](const Event& e) { return now - e.at > window_; };
  std::erase_if(inner_.deletions, expired);
  std::erase_if(inner_.appearances, expired);

  std::vector<Event>& searched = deletion ? inner_.appearances : inner_.deletions;
  std::vector<Event>& waiting = deletion ? inner_.deletions : inner_.appearances;
  // A file that comes and goes within one namespace is no move between namespaces.
  std::erase_if(searched, [&](const Event& e) { return e.ns == ns && e.inode == inode; });

  auto match = std::find_if(searched.begin(), searched.end(), [&](const Event& e) { return e.inode == inode; });
  if (match != searched.end()) {
    Event other = std::move(*match);
    searched.erase(match);
    if (deletion) return MovedAcross{std::string(ns), std::string(path), other.ns, other.path};
    return MovedAcross{other.ns, other.path, std::string(ns), std::string(path)};
  }
  // A repeated report replaces the waiting one, so the newest path and time count.
  std::erase_if(waiting, [&](const Event& e) { return e.ns == ns && e.inode == inode; });
  waiting.push_back(Event{std::string(ns), std::string(path), now, inode});
  return std::nullopt;
}

}  // namespace engine::moves
