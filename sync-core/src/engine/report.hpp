/*
 * Collects what one pass did: paths and moves grouped by outcome, errors with their text, and the
 * closing cursor. Uploaded paths sit in a packed list, one string holding the bytes back to back
 * and a vector of end offsets, from which views are cut on demand. The other lists are ordinary
 * vectors that own their strings. Reports compare by value, duration included.
 */
#pragma once
// The result of one pass. Every list keeps the order in which entries were added.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// Sync paths in the order added, kept in one buffer: a pass that uploads a tree of many small files lists
// each at little more than the cost of its bytes.
class PathList {
 public:
  using value_type = std::string_view;
  // Holds the list and an index, not a pointer into the bytes, so it stays usable after push_back
  // while the list itself stays in place. Dereferencing builds a view by value, so there is no
  // stored element to point to and `pointer` is void.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    const_iterator() = default;
    const_iterator(const PathList* list, std::size_t i) : list_(list), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    // A negative n wraps when cast to unsigned and the addition wraps back: index 5 with n = -2
    // reads entry 3.
    std::string_view operator[](difference_type n) const { return (*list_)[i_ + static_cast<std::size_t>(n)]; }
    const_iterator& operator++() { return ++i_, *this; }
    const_iterator operator++(int) { return {list_, i_++}; }
    const_iterator& operator--() { return --i_, *this; }
    const_iterator operator--(int) { return {list_, i_--}; }
    const_iterator& operator+=(difference_type n) { return i_ += static_cast<std::size_t>(n), *this; }
    const_iterator& operator-=(difference_type n) { return i_ -= static_cast<std::size_t>(n), *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    // Converted to signed before subtracting, so an earlier iterator minus a later one gives a
    // negative distance.
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

   private:
    const PathList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = const_iterator;

  PathList() = default;
  PathList(std::initializer_list<std::string_view> paths) {
    for (auto p : paths) push_back(p);
  }
  void push_back(std::string_view path) {
    // May reallocate the buffer, so views taken earlier must not be used afterwards.
    bytes_.append(path);
    ends_.push_back(bytes_.size());
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Entry i runs from the end of entry i-1 to its own end: after adding "a" and "bc" the ends are
  // 1 and 3, so entry 1 is the two bytes at offset 1. An empty path repeats the previous end and
  // gives an empty view. The caller must keep i below size().
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  // Needs a non-empty list, as does back(), where size() - 1 would wrap.
  std::string_view front() const { return (*this)[0]; }
  std::string_view back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  bool operator==(const PathList&) const = default;

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;  // where each path ends in `bytes_`
};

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
  PathList uploaded;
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
