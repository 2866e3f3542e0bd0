// Two engines of one account on two roots, each on its own sync thread, through vellumar-devserver:
// every kind of change reaches the other side, concurrent edits keep both sides' work, placeholders come
// and go on request, and a restored version reaches both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "devserver/testing/dev_server.hpp"
#include "engine/engine.hpp"
#include "engine/engine_passes.hpp"
#include "engine/on_demand/placeholders.hpp"
#include "engine_temp_dir.hpp"
#include "remote_fixture.hpp"
#include "transport/http/http_transport.hpp"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Fails about one server call in `period` with a network error, as a flaky connection would (a fixed
// pseudo-random sequence, so that no pass falls into step with the failures).
class FlakyTransport final : public transport::Transport {
 public:
  FlakyTransport(std::shared_ptr<transport::Transport> inner, int period) : inner_(std::move(inner)), period_(period) {}
  Result<wire::CommitResponse> commit(std::string_view ns, const wire::CommitRequest& r) override {
    VL_CHECK(trip());
    return inner_->commit(ns, r);
  }
  Result<wire::CommitResponse> confirm(std::string_view ns, std::string_view id, const wire::ConfirmRequest& r) override {
    VL_CHECK(trip());
    return inner_->confirm(ns, id, r);
  }
  Result<wire::FeedResponse> feed(std::string_view ns, std::uint64_t cursor, std::uint32_t limit) override {
    VL_CHECK(trip());
    return inner_->feed(ns, cursor, limit);
  }
  Result<wire::LocateResponse> locate(std::string_view ns, const std::vector<std::string>& hashes) override {
    VL_CHECK(trip());
    return inner_->locate(ns, hashes);
  }
  Result<wire::VersionsResponse> versions(std::string_view ns, std::string_view id) override {
    VL_CHECK(trip());
    return inner_->versions(ns, id);
  }
  Result<wire::RestoreResponse> restore(std::string_view ns, std::string_view id, std::uint64_t v) override {
    return inner_->restore(ns, id, v);
  }
  Result<wire::StatusResponse> status(std::string_view ns) override { return inner_->status(ns); }
  Result<void> put_pack(std::string_view url, transport::Bytes bytes) override {
    VL_CHECK(trip());
    return inner_->put_pack(url, std::move(bytes));
  }
  Result<transport::Bytes> get_range(std::string_view url, std::uint64_t start, std::uint64_t end) override {
    VL_CHECK(trip());
    return inner_->get_range(url, start, end);
  }
  std::optional<std::string> pack_origin() override { return inner_->pack_origin(); }
  void preconnect(std::string_view url) override { inner_->preconnect(url); }
  void preconnect_api() override { inner_->preconnect_api(); }

  std::atomic<int> injected{0};

 private:
  Result<void> trip() {
    std::lock_guard lock(mutex_);
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    if (period_ > 0 && (state_ >> 33) % static_cast<std::uint64_t>(period_) == 0) {
      ++injected;
      return error::TransportError::network("connection reset (injected)");
    }
    return {};
  }
  std::shared_ptr<transport::Transport> inner_;
  int period_;
  std::mutex mutex_;
  std::uint64_t state_ = 42;
};

// One device: an engine over its own root and state folder, run by its own sync thread.
class Device {
 public:
  Device(const devserver::testing::DevServer& server, const std::string& token, const fs::path& dir,
         const std::string& device, bool on_demand = false, int fail_every = 0)
      : dir_(dir) {
    transport::TransportConfig config{server.url(), device, device, "linux", "sync-core/0.1.0",
                                      std::chrono::seconds(30), [token]() -> Result<std::string> { return token; },
                                      std::nullopt};
    transport_ = std::make_shared<transport::HttpTransport>(std::move(config));
    if (fail_every > 0) transport_ = std::make_shared<FlakyTransport>(transport_, fail_every);
    Options options;
    options.on_demand = on_demand;
    options.debounce = std::chrono::milliseconds(50);
    options.follow_up_delay = std::chrono::milliseconds(100);
    options.full_pass_interval = std::chrono::milliseconds(300);
    options.user_label = device;
    auto created = Engine::create(dir / "root", dir / "state", "me", transport_, options);
    if (!created.ok()) throw std::runtime_error(created.error().to_string());
    engine_.emplace(std::move(created).value());
    root_ = engine_->root;
    wake_ = engine_->wake;
  }
  ~Device() { stop(); }

  void start() {
    stop_ = false;
    thread_ = std::thread([this] {
      ReportSink sink{[this](const Result<Report>& result) {
                        std::lock_guard lock(mutex_);
                        if (!result.ok()) errors_.push_back(result.error().to_string());
                      },
                      [this](const std::string& text) {
                        std::lock_guard lock(mutex_);
                        errors_.push_back(text);
                      }};
      Engine engine = std::move(*engine_);
      engine_.reset();
      engine_.emplace(run_sync_thread(std::move(engine), stop_, sink));
    });
  }
  // Stops the sync thread; the engine is back in the test's hands.
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    Waker(wake_).request_pass();
    thread_.join();
  }
  Engine& engine() { return *engine_; }
  const fs::path& root() const { return root_; }
  fs::path at(const std::string& path) const { return root_ / path; }
  void request() const { Waker(wake_).request_pass(); }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  transport::Transport& transport() { return *transport_; }

 private:
  fs::path dir_;
  fs::path root_;
  std::shared_ptr<transport::Transport> transport_;
  std::shared_ptr<Wake> wake_;
  std::optional<Engine> engine_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> errors_;
};

// Asks both devices for passes until `done` holds; false after 30 s.
bool eventually(const std::vector<Device*>& devices, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    for (auto* d : devices) d->request();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Every item under a root (no engine bookkeeping there), with file contents and link targets.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = read_text(it->path());
    }
  }
  return out;
}

// The paths whose item differs between two roots, for failure messages.
std::string difference(const fs::path& one, const fs::path& two) {
  const auto a = tree(one), b = tree(two);
  std::string out;
  for (const auto& [path, text] : a) {
    if (!b.count(path) || b.at(path) != text) out += " " + path + "(first)";
  }
  for (const auto& [path, text] : b) {
    if (!a.count(path) || a.at(path) != text) out += " " + path + "(second)";
  }
  return out;
}

class SyncE2E : public ::testing::Test {
 protected:
  devserver::testing::DevServer server;
  devserver::testing::Account alice = server.create_account("alice");
  std::string token = server.access_token(alice.credential);
  TempDir dir;
};

TEST_F(SyncE2E, EveryKindOfChangeReachesTheOtherRoot) {
  Device a(server, token, dir.path() / "a", "device-a");
  Device b(server, token, dir.path() / "b", "device-b");
  a.start();
  b.start();
  const std::vector<Device*> both = {&a, &b};
  auto same = [&] { return tree(a.root()) == tree(b.root()); };

  write_text(a.at("notes.txt"), "first");
  fs::create_directories(a.at("docs/deep"));
  write_text(a.at("docs/deep/report.txt"), "report");
  write_text(a.at("big.bin"), testing::pattern(6 << 20, 1));
  fs::create_symlink("notes.txt", a.at("link"));
  ASSERT_TRUE(eventually(both, [&] { return fs::exists(b.at("big.bin")) && fs::exists(b.at("link")) && same(); }));
  EXPECT_EQ(read_text(b.at("docs/deep/report.txt")), "report");
  EXPECT_EQ(fs::read_symlink(b.at("link")), "notes.txt");

  write_text(a.at("notes.txt"), "second, longer");                 // edit
  fs::rename(a.at("docs/deep/report.txt"), a.at("docs/report.txt"));  // move
  fs::rename(a.at("docs/deep"), a.at("docs/shallow"));              // folder rename
  fs::remove(a.at("big.bin"));                                       // delete
  write_text(b.at("from-b.txt"), "b's own");                         // the other way
  ASSERT_TRUE(eventually(both, [&] {
    return read_text(b.at("notes.txt")) == "second, longer" && fs::exists(b.at("docs/shallow")) &&
           !fs::exists(b.at("big.bin")) && fs::exists(a.at("from-b.txt")) && same();
  })) << "a: " << tree(a.root()).size() << " b: " << tree(b.root()).size();
  EXPECT_EQ(read_text(b.at("docs/report.txt")), "report");
  EXPECT_FALSE(fs::exists(b.at("docs/deep")));

  fs::remove_all(a.at("docs"));
  ASSERT_TRUE(eventually(both, [&] { return !fs::exists(b.at("docs")) && same(); }));
  EXPECT_TRUE(a.errors().empty()) << a.errors().front();
  EXPECT_TRUE(b.errors().empty()) << b.errors().front();
}

TEST_F(SyncE2E, ConcurrentEditsConvergeWithAConflictCopy) {
  Device a(server, token, dir.path() / "a", "device-a");
  Device b(server, token, dir.path() / "b", "device-b");
  a.start();
  b.start();
  const std::vector<Device*> both = {&a, &b};
  write_text(a.at("shared.txt"), "base");
  ASSERT_TRUE(eventually(both, [&] { return fs::exists(b.at("shared.txt")); }));

  // Both edit while b is offline; b's commit then meets a newer version on the server.
  b.stop();
  write_text(a.at("shared.txt"), "edited on a");
  ASSERT_TRUE(eventually({&a}, [&] {
    const auto status = a.transport().status("me");
    return status.ok() && read_text(a.at("shared.txt")) == "edited on a";
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  write_text(b.at("shared.txt"), "edited on b");
  b.start();

  auto contents = [](const fs::path& root) {
    std::multiset<std::string> out;
    for (const auto& [path, text] : tree(root)) out.insert(text);
    return out;
  };
  const std::multiset<std::string> expected = {"edited on a", "edited on b"};
  ASSERT_TRUE(eventually(both, [&] {
    return tree(a.root()) == tree(b.root()) && contents(a.root()) == expected;
  })) << tree(a.root()).size() << " " << tree(b.root()).size();
  bool copy = false;
  for (const auto& [path, text] : tree(b.root())) copy = copy || path.find("conflicted copy") != std::string::npos;
  EXPECT_TRUE(copy);
}

TEST_F(SyncE2E, OnDemandPlaceholdersMaterializeEvictAndDelete) {
  Device a(server, token, dir.path() / "a", "device-a");
  Device b(server, token, dir.path() / "b", "device-b", /*on_demand=*/true);
  a.start();
  b.start();
  const std::vector<Device*> both = {&a, &b};
  write_text(a.at("folder/lazy.txt"), "fetched later");
  write_text(a.at("large.bin"), testing::pattern(5 << 20, 7));
  write_text(a.at("gone.txt"), "to be deleted");

  auto placeholder = [&](const std::string& path) {
    auto row = b.engine().state.file(path);
    return row.ok() && *row && !(*row)->materialized;
  };
  ASSERT_TRUE(eventually(both, [&] {
    b.stop();
    const bool ready = placeholder("folder/lazy.txt") && placeholder("large.bin") && placeholder("gone.txt");
    b.start();
    return ready;
  }));
  b.stop();
  EXPECT_FALSE(fs::exists(b.at("folder/lazy.txt")));

  on_demand::Placeholders view(b.root(), b.engine().state);
  for (const std::string path : {"folder/lazy.txt", "large.bin"}) {
    auto target = view.materialize_target(path);
    ASSERT_TRUE(target.ok()) << target.error().to_string();
    ASSERT_TRUE(target->has_value());
    auto fetched = on_demand::fetch_record(b.transport(), "me", 4, (*target)->record, std::nullopt,
                                           (*target)->temp_path);
    ASSERT_TRUE(fetched.ok()) << fetched.error().to_string();
    auto installed = view.install((*target)->record, (*target)->temp_path);
    ASSERT_TRUE(installed.ok()) << installed.error().to_string();
    EXPECT_TRUE(installed->materialized);
  }
  EXPECT_EQ(read_text(b.at("folder/lazy.txt")), "fetched later");
  EXPECT_EQ(read_text(b.at("large.bin")), testing::pattern(5 << 20, 7));
  auto fetched = b.engine().fetch("gone.txt", dir.path() / "exported.txt");
  ASSERT_TRUE(fetched.ok()) << fetched.error().to_string();
  EXPECT_EQ(read_text(dir.path() / "exported.txt"), "to be deleted");

  auto evicted = view.evict("folder/lazy.txt");
  ASSERT_TRUE(evicted.ok()) << evicted.error().to_string();
  EXPECT_FALSE(fs::exists(b.at("folder/lazy.txt")));
  EXPECT_TRUE(placeholder("folder/lazy.txt"));

  auto deleted = view.delete_placeholder("gone.txt");
  ASSERT_TRUE(deleted.ok()) << deleted.error().to_string();
  b.start();
  ASSERT_TRUE(eventually(both, [&] { return !fs::exists(a.at("gone.txt")); }));
  // Evicting is local only: the other side keeps its file.
  EXPECT_EQ(read_text(a.at("folder/lazy.txt")), "fetched later");
  EXPECT_EQ(read_text(a.at("large.bin")), testing::pattern(5 << 20, 7));
}

TEST_F(SyncE2E, RestoredVersionReachesBothRoots) {
  Device a(server, token, dir.path() / "a", "device-a");
  Device b(server, token, dir.path() / "b", "device-b");
  a.start();
  b.start();
  const std::vector<Device*> both = {&a, &b};
  write_text(a.at("doc/history.txt"), "version one");
  ASSERT_TRUE(eventually(both, [&] { return read_text(b.at("doc/history.txt")) == "version one"; }));
  write_text(a.at("doc/history.txt"), "version two");
  ASSERT_TRUE(eventually(both, [&] { return read_text(b.at("doc/history.txt")) == "version two"; }));

  a.stop();
  auto row = a.engine().state.file("doc/history.txt");
  ASSERT_TRUE(row.ok() && *row && (*row)->file_id);
  auto history = a.transport().versions("me", *(*row)->file_id);
  ASSERT_TRUE(history.ok());
  std::optional<std::uint64_t> first;
  for (const auto& v : history->versions) {
    if (v.hash == devserver::testing::blake3_hex("version one")) first = v.version;
  }
  ASSERT_TRUE(first.has_value());
  auto restored = a.engine().restore("doc/history.txt", *first);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(read_text(a.at("doc/history.txt")), "version one");
  a.start();
  ASSERT_TRUE(eventually(both, [&] { return read_text(b.at("doc/history.txt")) == "version one"; }));
  EXPECT_EQ(read_text(a.at("doc/history.txt")), "version one");
}

TEST_F(SyncE2E, FlakyConnectionsStillConverge) {
  Device a(server, token, dir.path() / "a", "device-a", false, 3);
  Device b(server, token, dir.path() / "b", "device-b", false, 4);
  a.start();
  b.start();
  const std::vector<Device*> both = {&a, &b};
  for (int i = 0; i < 6; ++i) {
    write_text(a.at("a/" + std::to_string(i) + ".txt"), "from a " + std::to_string(i));
    write_text(b.at("b/" + std::to_string(i) + ".txt"), "from b " + std::to_string(i));
  }
  write_text(a.at("a/large.bin"), testing::pattern(5 << 20, 3));
  auto settled = [&] { return tree(a.root()) == tree(b.root()) && tree(a.root()).size() == 15; };
  ASSERT_TRUE(eventually(both, settled)) << difference(a.root(), b.root());

  write_text(b.at("a/0.txt"), "edited on b");
  fs::remove(a.at("b/1.txt"));
  fs::rename(a.at("a/2.txt"), a.at("b/moved.txt"));
  ASSERT_TRUE(eventually(both, [&] {
    const auto t = tree(a.root());
    return t == tree(b.root()) && t.size() == 14 && t.count("b/moved.txt") && t.at("a/0.txt") == "edited on b";
  })) << tree(a.root()).size() << " " << tree(b.root()).size();
  EXPECT_EQ(read_text(b.at("a/large.bin")), testing::pattern(5 << 20, 3));
  for (auto* d : both) EXPECT_GT(dynamic_cast<FlakyTransport&>(d->transport()).injected.load(), 0);
}

}  // namespace
}  // namespace engine
