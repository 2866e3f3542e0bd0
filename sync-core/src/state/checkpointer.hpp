#pragma once
// Checkpoints of a database's write-ahead log, made on a thread and a connection of their own.
#include <sqlite3.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace state {

// Once a commit leaves `frames` pages or more in the log, the log is copied into the database by a thread
// of this object's (started with the first checkpoint asked for), waiting for no reader or writer. A
// checkpoint syncs the database to disk: run by SQLite at the end of a commit, as it is by default, it
// would stall whichever commit crossed the mark.
// Commits that follow one another closely keep such a checkpoint from ever copying the whole log, and only
// a log copied whole starts again from its beginning: it would grow without end (hundreds of MiB over one
// large upload), each commit writing pages the system must find anew. So once the log holds twice the
// mark, the checkpoint waits for the writer of the moment and copies the rest, and the next commit starts
// the log again.
class Checkpointer {
 public:
  // Told why a checkpoint failed; the next commit past the mark asks again.
  using Failed = std::function<void(const std::string&)>;

  explicit Checkpointer(int frames, Failed failed = {});
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer();  // waits for a checkpoint under way; the connections watched must not commit again

  // Takes the log's checkpoints over from `db` (in place of SQLite's own). Every connection watched opens
  // the same database file; one without a file (in memory or temporary) is left as it is.
  void watch(sqlite3* db);

 private:
  static int committed(void* self, sqlite3* db, const char* schema, int frames);
  void run();

  const int frames_;
  const Failed failed_;
  std::mutex mutex_;
  std::condition_variable due_changed_;
  std::string path_;  // of the first connection watched
  bool due_ = false, stopping_ = false;
  int log_frames_ = 0;  // in the log after the latest commit past the mark
  int restart_at_;      // log size from which a checkpoint copies the log to its end
  std::thread thread_;
};

}  // namespace state
