// The devserver's connections: the log is checkpointed by a thread of their own once it passes the mark.
#include "devserver/src/db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The log's frame count and how many of them a checkpoint copied, from the wal-index header in "-shm"
// (mxFrame at byte 16 of the header, nBackfill at byte 96 of the file; native byte order).
struct LogState {
  std::uint32_t frames = 0, backfilled = 0;
};

LogState log_state(const fs::path& db) {
  LogState out;
  const int fd = ::open((db.string() + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  (void)::pread(fd, &out.frames, sizeof out.frames, 16);
  (void)::pread(fd, &out.backfilled, sizeof out.backfilled, 96);
  ::close(fd);
  return out;
}

TEST(Connections, TheLogIsCheckpointedOnceItPassesTheMark) {
  char dir_template[] = "/tmp/vl-devserver-db-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  const fs::path file = dir / "test.sqlite";
  {
    devserver::Connections db(file.string());
    db.exec("CREATE TABLE t (x BLOB NOT NULL)");
    // Commits of 4 KiB rows, together well past the mark; no checkpoint is asked for by hand.
    const std::string row(4096, 'x');
    constexpr int kRows = devserver::Connections::kCheckpointFrames * 3 / 2;
    for (int done = 0; done < kRows;) {
      db.transaction([&] {
        for (int i = 0; i < 1024; ++i, ++done) db.run("INSERT INTO t (x) VALUES (?1)", {devserver::Blob{row}});
      });
    }
    LogState state = log_state(file);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (state.backfilled == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      state = log_state(file);
    }
    EXPECT_GT(state.backfilled, 0u) << "no checkpoint ran; the log holds " << state.frames << " frames";

    auto count = db.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.i64(0), kRows);
  }
  fs::remove_all(dir);
}

}  // namespace
