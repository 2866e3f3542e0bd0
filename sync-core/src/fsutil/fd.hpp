#pragma once
// An owned file descriptor, closed when it goes out of scope.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace fsutil {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// An item named by an open directory and a name inside it: the form that every *_at operation takes.
// {AT_FDCWD, "/whole/path"} names an item by its local path.
struct At {
  int dir = AT_FDCWD;
  std::string name;
};

}  // namespace fsutil
