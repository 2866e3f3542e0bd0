#pragma once
// What a database's write-ahead log holds, read from its wal-index header in "-shm" without a connection of
// its own: for the tests of who checkpoints the log, and when.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace wal_test {

// The frames in the log, how many of them a checkpoint has copied into the database, and the log's first
// salt, which changes each time the log starts again after a checkpoint copied all of it (mxFrame at byte
// 16 of the header, aSalt[0] at byte 32, nBackfill at byte 96 of the file; native byte order).
struct LogState {
  std::uint32_t frames = 0, backfilled = 0, salt = 0;
};

inline LogState log_state(const std::filesystem::path& db) {
  LogState out;
  const int fd = ::open((db.string() + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  (void)::pread(fd, &out.frames, sizeof out.frames, 16);
  (void)::pread(fd, &out.salt, sizeof out.salt, 32);
  (void)::pread(fd, &out.backfilled, sizeof out.backfilled, 96);
  ::close(fd);
  return out;
}

// Some of the log was copied since `before`: into the log as it is, or all of it, and the log started again.
inline bool checkpointed_since(const LogState& before, const LogState& now) {
  return now.backfilled > 0 || now.salt != before.salt;
}

// The log's state once a checkpoint has copied some of it since `before`, or after a minute without one.
inline LogState after_a_checkpoint(const std::filesystem::path& db, const LogState& before) {
  LogState log = log_state(db);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!checkpointed_since(before, log) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = log_state(db);
  }
  return log;
}

}  // namespace wal_test
