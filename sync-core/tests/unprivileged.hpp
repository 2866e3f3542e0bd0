#pragma once
// Runs work of a test as an unprivileged user, so that permission failures happen even when the suite
// runs as root (root reads, lists and writes everything). The work runs in a forked child that drops to
// "nobody"; its answer comes back as text through a pipe.
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace unprivileged {

// The answer of `work`, run as "nobody" when the process is root (as the current user otherwise), after
// `tree` (everything in it, links not followed) was given to that user. None when the child failed.
inline std::optional<std::string> run(const std::filesystem::path& tree, const std::function<std::string()>& work) {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) return std::nullopt;
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    std::error_code ec;
    if (::lchown(tree.c_str(), uid, gid) != 0) return std::nullopt;
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (::lchown(it->path().c_str(), uid, gid) != 0) return std::nullopt;
    }
  }
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(2);
    }
    const std::string answer = work();
    const char* data = answer.data();
    std::size_t left = answer.size();
    while (left > 0) {
      const ssize_t n = ::write(out[1], data, left);
      if (n <= 0) ::_exit(3);
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

}  // namespace unprivileged
