// Crash safety: one device's engine runs in a worker process that is killed (SIGKILL) at random moments of
// passes that upload, download and move; the other device runs in this process. Between kills both users
// change their own halves of the tree. The killed engine's state database passes its integrity check after
// every kill, and neither engine ever disturbs what its own user left. After the last kill both engines run
// to convergence; then both roots hold exactly what the users left, where they left it, and nothing holds
// what no user wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../sync_fixture.hpp"

extern char** environ;

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::tree;
using testing::write_text;

constexpr int kKills = 60;

// "ok" when the database at `path` passes SQLite's integrity check, else what the check reported.
std::string integrity(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return message;
  }
  std::string out;
  auto collect = [](void* text, int n, char** values, char**) {
    for (int i = 0; i < n; ++i) *static_cast<std::string*>(text) += values[i] ? values[i] : "NULL";
    return 0;
  };
  char* error = nullptr;
  if (sqlite3_exec(db, "PRAGMA integrity_check", collect, &out, &error) != SQLITE_OK) {
    out = error ? error : "integrity_check failed";
    sqlite3_free(error);
  }
  sqlite3_close(db);
  return out;
}

// A temporary file of the engine's atomic writes or of its letter-case probe, ".vl-" or ".vl-case-" and 32
// hex digits and ".tmp": a kill between its creation and its rename leaves it behind. The ignore rules
// keep such names out of sync.
bool engine_temporary(const std::string& path) {
  std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  if (!name.starts_with(".vl-") || !name.ends_with(".tmp")) return false;
  name = name.substr(4, name.size() - 8);
  if (name.starts_with("case-")) name.remove_prefix(5);
  return name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The files (not folders) of a root, with their contents, without the engine's leftover temporaries.
std::map<std::string, std::string> files_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& [path, text] : tree(root)) {
    if (text != "/" && !engine_temporary(path)) out[path] = text;
  }
  return out;
}

// Both roots hold the same items, leftover temporaries aside.
bool same_items(const fs::path& one, const fs::path& two) {
  auto a = tree(one), b = tree(two);
  std::erase_if(a, [](const auto& item) { return engine_temporary(item.first); });
  std::erase_if(b, [](const auto& item) { return engine_temporary(item.first); });
  return a == b;
}

std::string describe(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
  std::ostringstream out;
  for (const auto& [path, text] : want) {
    if (!got.count(path)) out << " missing:" << path;
    else if (got.at(path) != text) out << " differs:" << path;
  }
  for (const auto& [path, text] : got) {
    if (!want.count(path)) out << " extra:" << path << " [" << text.substr(0, text.find('\n')) << "]";
  }
  return out.str();
}

// The files of `half` in `model` that are missing on `root` or hold something else there.
std::string changed_in(const fs::path& root, const std::map<std::string, std::string>& model, std::string_view half) {
  std::string out;
  for (const auto& [path, text] : model) {
    if (!path.starts_with(half)) continue;
    std::error_code ec;
    if (!fs::is_regular_file(root / path, ec)) out += " missing:" + path;
    else if (read_text(root / path) != text) out += " differs:" + path;
  }
  return out;
}

// One user's half of the tree ("a/..." or "b/...") and what its files should hold.
class User {
 public:
  User(std::string half, fs::path root, unsigned seed) : half_(std::move(half)), root_(std::move(root)), rng_(seed) {}

  // Two to four random changes: new files of three sizes, edits, file and folder moves, deletes.
  void act(std::map<std::string, std::string>& model, int round) {
    log_ += "\n" + std::to_string(round) + ":";
    const int n = 2 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < n; ++i) {
      const auto mine = owned(model);
      const unsigned pick = mine.size() < 4 ? 0 : rng_() % 10;
      if (pick < 4) {
        const std::string path = folder(model) + "/f" + std::to_string(counter_++) + ".bin";
        write(model, path);
      } else if (pick < 6) {
        write(model, mine[rng_() % mine.size()]);
      } else if (pick < 8) {
        const std::string from = mine[rng_() % mine.size()];
        const std::string to = folder(model) + "/f" + std::to_string(counter_++) + ".bin";
        fs::create_directories(root_ / fs::path(to).parent_path());
        fs::rename(root_ / from, root_ / to);
        log_ += " mv " + from + " " + to + ";";
        model[to] = model[from];
        model.erase(from);
      } else if (pick < 9) {
        const std::string from = fs::path(mine[rng_() % mine.size()]).parent_path().string();
        const std::string to = half_ + "/d" + std::to_string(counter_++);
        fs::rename(root_ / from, root_ / to);
        log_ += " mvdir " + from + " " + to + ";";
        std::map<std::string, std::string> moved;
        for (auto it = model.begin(); it != model.end();) {
          if (it->first.starts_with(from + "/")) {
            moved[to + it->first.substr(from.size())] = it->second;
            it = model.erase(it);
          } else {
            ++it;
          }
        }
        model.merge(moved);
      } else {
        const std::string path = mine[rng_() % mine.size()];
        fs::remove(root_ / path);
        log_ += " rm " + path + ";";
        model.erase(path);
      }
    }
  }

 // What the user did, round by round, for failure messages.
  const std::string& log() const { return log_; }
  // The user wrote this content to some file at some time.
  bool wrote(const std::string& text) const { return written_.count(text) > 0; }

 private:
  std::vector<std::string> owned(const std::map<std::string, std::string>& model) const {
    std::vector<std::string> out;
    for (const auto& [path, text] : model) {
      if (path.starts_with(half_ + "/")) out.push_back(path);
    }
    return out;
  }
  // An existing folder of this half, or now and then a new one.
  std::string folder(const std::map<std::string, std::string>& model) {
    std::set<std::string> folders;
    for (const auto& path : owned(model)) folders.insert(fs::path(path).parent_path().string());
    if (folders.empty() || rng_() % 4 == 0) return half_ + "/d" + std::to_string(counter_++);
    auto it = folders.begin();
    std::advance(it, rng_() % folders.size());
    return *it;
  }
  void write(std::map<std::string, std::string>& model, const std::string& path) {
    const unsigned size_class = rng_() % 10;
    const std::size_t size = size_class < 5   ? 20 + rng_() % 200
                             : size_class < 8 ? (100 << 10) + rng_() % (300 << 10)
                                              : (1 << 20) + rng_() % (2 << 20);
    std::string text = "version " + std::to_string(counter_++) + " of " + path + "\n";
    text += testing::pattern(size, rng_());
    write_text(root_ / path, text);
    written_.insert(text);
    log_ += " write " + path + " (" + text.substr(0, text.find(" of ")) + ");";
    model[path] = text;
  }

  std::string half_;
  fs::path root_;
  std::mt19937 rng_;
  int counter_ = 0;
  std::string log_;
  std::set<std::string> written_;
};

// A worker process running device A's passes; its standard output is read after it ends.
class Worker {
 public:
  Worker(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start the crash worker");
    out_ = out[0];
  }
  ~Worker() {
    if (pid_ > 0) kill();
    if (out_ >= 0) ::close(out_);
  }
  // SIGKILL, then the worker's whole output.
  std::string kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

Engine open_engine(const devserver::testing::DevServer& server, const std::string& token, const fs::path& dir,
                   const std::string& device) {
  Options options;
  options.user_label = device;
  auto created = Engine::create(dir / "root", dir / "state", "me", testing::make_transport(server, token, dir / "state", device),
                                options);
  if (!created.ok()) throw std::runtime_error(created.error().to_string());
  return std::move(created).value();
}

std::string pass_errors(const Result<Report>& report) {
  if (!report.ok()) return report.error().to_string();
  std::string out;
  for (const auto& e : report->errors) out += " " + e.path + ": " + e.message;
  return out;
}

bool changed(const Report& r) {
  return !r.uploaded.empty() || !r.deletedRemote.empty() || !r.movedRemote.empty() || !r.downloaded.empty() ||
         !r.deletedLocal.empty() || !r.movedLocal.empty() || !r.conflicts.empty();
}

TEST(CrashSafetyE2E, KilledPassesLoseNothing) {
  const char* seed_text = std::getenv("VL_CRASH_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10))
                                  : static_cast<unsigned>(std::random_device{}());
  std::cout << "seed " << seed << " (VL_CRASH_SEED reruns it)\n";
  std::mt19937 rng(seed);

  TempDir dir;
  devserver::testing::DevServer server({.tls = false, .test_control = true, .data = dir.path() / "server"});
  const auto account = server.create_account("alice");
  const std::string token = server.access_token(account.credential);
  const fs::path a_dir = dir.path() / "a", b_dir = dir.path() / "b";
  const fs::path a_db = a_dir / "state" / "sync" / "me.sqlite";
  fs::create_directories(a_dir / "root");
  Engine b = open_engine(server, token, b_dir, "device-b");

  std::map<std::string, std::string> model;
  User user_a("a", a_dir / "root", rng()), user_b("b", b_dir / "root", rng());
  int mid_pass = 0;
  double window_ms = 1500;  // how long after its start a worker is killed at the latest
  for (int round = 0; round < kKills; ++round) {
    user_a.act(model, round);
    if (round % 2 == 0) {
      user_b.act(model, round);
      const auto report = b.run_once();
      ASSERT_EQ(pass_errors(report), "") << "round " << round;
      ASSERT_EQ(changed_in(b_dir / "root", model, "b/"), "") << "round " << round << "; what b did:" << user_b.log();
    }
    Worker worker({VL_CRASH_WORKER, server.url(), token, (a_dir / "root").string(), (a_dir / "state").string(),
                   "device-a"});
    const auto delay = std::chrono::microseconds(static_cast<long>(std::uniform_real_distribution<>(0, window_ms)(rng) * 1000));
    std::this_thread::sleep_for(delay);
    const std::string output = worker.kill();
    std::istringstream lines(output);
    std::string word;
    long first_pass_ms = -1;
    std::size_t errors = 0;
    if (lines >> word && word == "pass") lines >> first_pass_ms >> errors;
    if (first_pass_ms < 0) {
      ++mid_pass;
    } else {
      // Aim the next kills at the length of a whole first pass, start-up included.
      window_ms = std::clamp(0.7 * window_ms + 0.3 * 1.3 * static_cast<double>(first_pass_ms + 150), 200.0, 4000.0);
    }
    if (fs::exists(a_db)) {
      ASSERT_EQ(integrity(a_db), "ok") << "after kill " << round;
    }
    // The engine never moves, removes or changes what its own user left in the user's half.
    ASSERT_EQ(changed_in(a_dir / "root", model, "a/"), "") << "after kill " << round << "; what a did:" << user_a.log();
  }
  std::cout << kKills << " kills, " << mid_pass << " inside the first pass\n";

  // Both engines run until the roots hold what the users left, or until a round changes nothing.
  Engine a = open_engine(server, token, a_dir, "device-a");
  std::string last_errors;
  for (int round = 0; round < 12; ++round) {
    if (files_of(a.root) == model && files_of(b.root) == model && same_items(a.root, b.root)) break;
    const auto pass_a = a.run_once();
    const auto pass_b = b.run_once();
    last_errors = pass_errors(pass_a) + pass_errors(pass_b);
    if (last_errors.empty() && !changed(*pass_a) && !changed(*pass_b) && same_items(a.root, b.root)) break;
  }
  EXPECT_EQ(last_errors, "");
  EXPECT_EQ(integrity(a_db), "ok");
  EXPECT_EQ(integrity(b_dir / "state" / "sync" / "me.sqlite"), "ok");

  // Nothing lost: what every file of the users holds last is on both roots. Nothing foreign: every file
  // there holds something a user wrote.
  for (const auto* root : {&a.root, &b.root}) {
    std::multiset<std::string> held;
    for (const auto& [path, text] : files_of(*root)) {
      held.insert(text);
      EXPECT_TRUE(user_a.wrote(text) || user_b.wrote(text)) << *root << ": " << path << " holds what no user wrote";
    }
    for (const auto& [path, text] : model) {
      EXPECT_TRUE(held.count(text)) << *root << ": what was last written to " << path << " is gone; what a did:"
                                    << user_a.log();
    }
  }
  // Every file where its user left it, and nowhere else: no move taken back, no copy of an earlier version
  // left at an old place.
  const std::string placed_a = describe(model, files_of(a.root)), placed_b = describe(model, files_of(b.root));
  EXPECT_EQ(placed_a, "") << "a's root; what a did:" << user_a.log() << "\nwhat b did:" << user_b.log();
  EXPECT_EQ(placed_b, "") << "b's root";
  EXPECT_TRUE(same_items(a.root, b.root)) << testing::difference(a.root, b.root);
}

// The engine's temporaries anywhere below the root.
std::vector<std::string> temporaries(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (engine_temporary(it->path().string())) out.push_back(it->path().string());
  }
  return out;
}

// A worker killed while it streams a large file into its temporary leaves the temporary behind, fresh; the
// next open removes it (no engine of that state runs, so its writer is gone), and the next pass brings the file.
TEST(CrashSafetyE2E, ADownloadCutShortLeavesNoTemporaryAfterTheNextOpen) {
  TempDir dir;
  devserver::testing::DevServer server({.tls = false, .test_control = true, .data = dir.path() / "server"});
  const auto account = server.create_account("alice");
  const std::string token = server.access_token(account.credential);
  const fs::path a_dir = dir.path() / "a", b_dir = dir.path() / "b";
  fs::create_directories(a_dir / "root");
  Engine b = open_engine(server, token, b_dir, "device-b");
  // Larger than one batch, so that it is streamed into its temporary a few chunks at a time.
  std::mt19937_64 random(7);
  std::string big((66u << 20) + 1234, '\0');
  for (auto& byte : big) byte = static_cast<char>('a' + random() % 26);
  write_text(b_dir / "root" / "big.txt", big);
  ASSERT_EQ(pass_errors(b.run_once()), "");

  server.control("POST", "faults", {{"method", "GET"}, {"path", "/storage/*"}, {"delayMs", 1500}, {"times", 3}});
  Worker worker({VL_CRASH_WORKER, server.url(), token, (a_dir / "root").string(), (a_dir / "state").string(),
                 "device-a"});
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (temporaries(a_dir / "root").empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  worker.kill();
  ASSERT_EQ(temporaries(a_dir / "root").size(), 1u) << "the download was not under way";

  Engine a = open_engine(server, token, a_dir, "device-a");
  EXPECT_EQ(temporaries(a_dir / "root"), std::vector<std::string>{});
  ASSERT_EQ(pass_errors(a.run_once()), "");
  EXPECT_TRUE(read_text(a_dir / "root" / "big.txt") == big);
  EXPECT_EQ(temporaries(a_dir / "root"), std::vector<std::string>{});
}

}  // namespace
}  // namespace engine
