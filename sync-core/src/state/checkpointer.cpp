#include "state/checkpointer.hpp"

#include <system_error>

namespace state {

Checkpointer::Checkpointer(int frames, Failed failed)
    : frames_(frames), failed_(std::move(failed)), restart_at_(2 * frames) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  due_changed_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Checkpointer::watch(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return;
  {
    std::lock_guard lock(mutex_);
    if (path_.empty()) path_ = file;
  }
  sqlite3_wal_hook(db, &Checkpointer::committed, this);
}

int Checkpointer::committed(void* self, sqlite3*, const char*, int frames) {
  auto& c = *static_cast<Checkpointer*>(self);
  if (frames < c.frames_) return SQLITE_OK;
  {
    std::lock_guard lock(c.mutex_);
    c.due_ = true;
    c.log_frames_ = frames;
    try {
      if (!c.thread_.joinable()) c.thread_ = std::thread([&c] { c.run(); });
    } catch (const std::system_error&) {
      return SQLITE_OK;  // no thread to be had now (nothing may escape into SQLite): the next mark tries again
    }
  }
  c.due_changed_.notify_one();
  return SQLITE_OK;
}

namespace {

// How long a checkpoint that copies the whole log waits for a gap between writers.
constexpr int kRestartWaitMs = 250;

// A connection of its own to `path`, or none with `failure` set. It reads the database once: only then
// does it know the database keeps a log, and a checkpoint before that would do nothing.
sqlite3* open(const std::string& path, std::string& failure) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, kRestartWaitMs);
    return db;
  }
  failure = "cannot open " + path + " to checkpoint it: " + (db ? sqlite3_errmsg(db) : "out of memory");
  sqlite3_close(db);
  return nullptr;
}

}  // namespace

void Checkpointer::run() {
  sqlite3* db = nullptr;  // opened when first needed, closed when the thread ends
  std::unique_lock lock(mutex_);
  for (;;) {
    due_changed_.wait(lock, [this] { return due_ || stopping_; });
    if (stopping_) break;
    due_ = false;
    const int log_frames = log_frames_;
    const bool restart = log_frames >= restart_at_;
    const std::string path = path_;
    lock.unlock();
    std::string failure;
    bool restart_waited = false;
    if (db == nullptr) db = open(path, failure);
    if (db != nullptr) {
      // SQLITE_BUSY: a reader holds the log's beginning, or the writers did not leave a gap in time; what
      // could not be copied waits for the next mark.
      int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      // The rest, after the bulk was copied without holding anyone up.
      if (rc == SQLITE_OK && restart) {
        rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        restart_waited = rc == SQLITE_BUSY;
      }
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) failure = std::string("checkpoint of ") + path + ": " + sqlite3_errmsg(db);
    }
    if (!failure.empty() && failed_) failed_(failure);
    lock.lock();
    // A restart holds the writers up while it waits; one that waited in vain (a reader kept an old view
    // of the database) is tried again only once the log has grown by another mark.
    if (restart) restart_at_ = restart_waited ? log_frames + frames_ : 2 * frames_;
  }
  lock.unlock();
  sqlite3_close(db);
}

}  // namespace state
