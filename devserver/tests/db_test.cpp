// The devserver's connections: the log is checkpointed by a thread of their own once it passes the mark.
#include "devserver/src/db.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sync-core/tests/wal_log.hpp"

namespace {

namespace fs = std::filesystem;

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
    const wal_test::LogState before = wal_test::log_state(file);
    for (int done = 0; done < kRows;) {
      db.transaction([&] {
        for (int i = 0; i < 1024; ++i, ++done) db.run("INSERT INTO t (x) VALUES (?1)", {devserver::Blob{row}});
      });
    }
    const wal_test::LogState state = wal_test::after_a_checkpoint(file, before);
    EXPECT_TRUE(wal_test::checkpointed_since(before, state)) << "no checkpoint ran; the log holds " << state.frames
                                                             << " frames";

    auto count = db.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.i64(0), kRows);
  }
  fs::remove_all(dir);
}

}  // namespace
