// Two engines of one account on two roots, each on its own sync thread, through vellumar-devserver:
// every kind of change reaches the other side, concurrent edits keep both sides' work, placeholders come
// and go on request, and a restored version reaches both.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "engine/on_demand/placeholders.hpp"
#include "engine_temp_dir.hpp"
#include "sync_fixture.hpp"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testing::Device;
using testing::difference;
using testing::eventually;
using testing::json;
using testing::OtherDevice;
using testing::read_text;
using testing::TempDir;
using testing::tree;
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
  Result<void> put_pack(std::string_view url, transport::Bytes& bytes) override {
    VL_CHECK(trip());
    return inner_->put_pack(url, bytes);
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

class SyncE2E : public ::testing::Test {
 protected:
  devserver::testing::DevServer server;
  devserver::testing::Account alice = server.create_account("alice");
  std::string token = server.access_token(alice.credential);
  TempDir dir;

  static Device::Setup lazy() {
    Device::Setup setup;
    setup.on_demand = true;
    return setup;
  }
  // Fetches a placeholder of a stopped device into place, as opening it does.
  static void materialize(Device& device, const std::string& path) {
    on_demand::Placeholders view(device.root(), device.engine().state);
    auto target = view.materialize_target(path);
    ASSERT_TRUE(target.ok()) << target.error().to_string();
    ASSERT_TRUE(target->has_value()) << path << " is on disk";
    auto fetched = on_demand::fetch_record(device.transport(), "me", 4, (*target)->record, std::nullopt,
                                           (*target)->temp_path);
    ASSERT_TRUE(fetched.ok()) << fetched.error().to_string();
    auto installed = view.install((*target)->record, (*target)->temp_path);
    ASSERT_TRUE(installed.ok()) << installed.error().to_string();
    EXPECT_TRUE(installed->materialized);
  }
  // One full pass of a device whose sync thread is stopped.
  static void pass(Device& device) {
    auto report = device.engine().run_once();
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    EXPECT_TRUE(report->errors.empty()) << report->errors.front().path << ": " << report->errors.front().message;
  }
  static void passes(std::initializer_list<Device*> devices) {
    for (auto* d : devices) ASSERT_NO_FATAL_FAILURE(pass(*d));
  }
  // Dates a file to `when` (nanoseconds), as cp -p or touch -d would.
  static void date(const fs::path& path, std::int64_t when) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {when / 1'000'000'000, when % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  // The paths the server holds live files at, with their content hashes.
  static std::map<std::string, std::string> on_server(Device& device) {
    std::map<std::string, std::string> out;
    auto feed = device.transport().feed("me", 0, 1000);
    EXPECT_TRUE(feed.ok());
    if (!feed.ok()) return out;
    for (const auto& entry : feed->files)
      if (!entry.deleted && entry.kind == wire::Kind::File) out[entry.path] = entry.hash.value_or("");
    return out;
  }
};

// A file renamed over another (mv a.txt b.txt) replaces it on the other device, whichever way the rename
// reaches the server: as this engine's detection commits it, or as one commit that deletes the target and
// moves the file onto its path (the way the file-provider host commits a replacing rename). Nothing comes
// back in later passes on either device.
TEST_F(SyncE2E, AReplacingRenameLeavesOnlyTheTarget) {
  for (const bool as_move : {false, true}) {
    SCOPED_TRACE(as_move ? "committed as a delete and a move" : "found by the engine's detection");
    const auto account = server.create_account(as_move ? "replace-move" : "replace-scan");
    const std::string bearer = server.access_token(account.credential);
    const fs::path place = dir.path() / (as_move ? "move" : "scan");
    Device a(server, bearer, place / "a", "device-a");
    Device b(server, bearer, place / "b", "device-b");
    write_text(a.at("a.txt"), "the renamed file");
    write_text(a.at("b.txt"), "the file it replaces, longer");
    ASSERT_NO_FATAL_FAILURE(passes({&a, &b}));
    ASSERT_EQ(tree(b.root()), tree(a.root()));

    if (as_move) {
      const auto renamed = a.engine().state.file("a.txt");
      const auto replaced = a.engine().state.file("b.txt");
      ASSERT_TRUE(renamed.ok() && *renamed && replaced.ok() && *replaced);
      const OtherDevice host{server, bearer, "device-host"};
      host.commit("me", json::array({{{"op", "delete"}, {"path", "b.txt"}, {"fileId", *(*replaced)->file_id},
                                      {"kind", "file"}, {"baseVersion", (*replaced)->base_version}},
                                     OtherDevice::put_inline("b.txt", "the renamed file", (*renamed)->base_version,
                                                             *(*renamed)->file_id)}));
    } else {
      fs::rename(a.at("a.txt"), a.at("b.txt"));
    }
    ASSERT_NO_FATAL_FAILURE(passes({&a, &b}));
    const std::map<std::string, std::string> expected = {{"b.txt", "the renamed file"}};
    EXPECT_EQ(tree(b.root()), expected);
    for (int round = 0; round < 3; ++round) ASSERT_NO_FATAL_FAILURE(passes({&a, &b}));
    EXPECT_EQ(tree(a.root()), expected);
    EXPECT_EQ(tree(b.root()), expected);
    const std::map<std::string, std::string> served = {{"b.txt", devserver::testing::blake3_hex("the renamed file")}};
    EXPECT_EQ(on_server(a), served);
  }
}

// Files of one size whose modification times agree to the nanosecond (written within one clock tick, or
// dated alike by a tool) are still told apart by their inode and change time: swapped by three renames, or
// rewritten in place with their time put back, the other device gets the new bytes. Small files go inline,
// larger ones through the hash cache.
TEST_F(SyncE2E, SameSizeSameTimeChangesReachTheOtherDevice) {
  Device a(server, token, dir.path() / "a", "device-a");
  Device b(server, token, dir.path() / "b", "device-b");
  const std::string large_one = testing::pattern(100000, 1), large_two = testing::pattern(100000, 2);
  const struct {
    std::string first, second, third;
  } pairs[] = {{"first  content", "second content", "third  content"},
               {large_one, large_two, testing::pattern(100000, 3)}};
  constexpr std::int64_t kWhen = 1767323045'250000000;  // one instant for every file
  auto name = [](std::size_t i, const char* which) { return std::to_string(i) + "-" + which + ".txt"; };
  for (std::size_t i = 0; i < std::size(pairs); ++i) {
    write_text(a.at(name(i, "a")), pairs[i].first);
    write_text(a.at(name(i, "b")), pairs[i].second);
    ASSERT_NO_FATAL_FAILURE(date(a.at(name(i, "a")), kWhen));
    ASSERT_NO_FATAL_FAILURE(date(a.at(name(i, "b")), kWhen));
  }
  ASSERT_NO_FATAL_FAILURE(passes({&a, &b}));
  ASSERT_EQ(tree(b.root()), tree(a.root()));

  for (std::size_t i = 0; i < std::size(pairs); ++i) {
    fs::rename(a.at(name(i, "a")), a.at(name(i, "swap")));
    fs::rename(a.at(name(i, "b")), a.at(name(i, "a")));
    fs::rename(a.at(name(i, "swap")), a.at(name(i, "b")));
  }
  ASSERT_NO_FATAL_FAILURE(passes({&a, &b}));
  for (std::size_t i = 0; i < std::size(pairs); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(read_text(b.at(name(i, "a"))) == pairs[i].second) << "swapped a not on b";
    EXPECT_TRUE(read_text(b.at(name(i, "b"))) == pairs[i].first) << "swapped b not on b";
  }

  // In place: same inode, size and modification time; only the change time moves on.
  for (std::size_t i = 0; i < std::size(pairs); ++i) {
    struct ::stat before {};
    ASSERT_EQ(::stat(a.at(name(i, "a")).c_str(), &before), 0);
    write_text(a.at(name(i, "a")), pairs[i].third);
    ASSERT_NO_FATAL_FAILURE(date(a.at(name(i, "a")), kWhen));
    struct ::stat after {};
    ASSERT_EQ(::stat(a.at(name(i, "a")).c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
  }
  ASSERT_NO_FATAL_FAILURE(passes({&a, &b}));
  for (std::size_t i = 0; i < std::size(pairs); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(read_text(b.at(name(i, "a"))) == pairs[i].third) << "rewrite not on b";
  }
  for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(passes({&a, &b}));
  EXPECT_TRUE(tree(a.root()) == tree(b.root())) << difference(a.root(), b.root());
}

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
  Device b(server, token, dir.path() / "b", "device-b", lazy());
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
  // A placeholder of the content written last (a pass may commit a file while it is still being written).
  auto placeholder_of = [&](const std::string& path, const std::string& content) {
    auto row = b.engine().state.file(path);
    return placeholder(path) && (*row)->base_hash == devserver::testing::blake3_hex(content);
  };
  ASSERT_TRUE(eventually(both, [&] {
    b.stop();
    const bool ready = placeholder_of("folder/lazy.txt", "fetched later") &&
                       placeholder_of("large.bin", testing::pattern(5 << 20, 7)) &&
                       placeholder_of("gone.txt", "to be deleted");
    b.start();
    return ready;
  }));
  b.stop();
  EXPECT_FALSE(fs::exists(b.at("folder/lazy.txt")));

  for (const std::string path : {"folder/lazy.txt", "large.bin"}) ASSERT_NO_FATAL_FAILURE(materialize(b, path));
  EXPECT_EQ(read_text(b.at("folder/lazy.txt")), "fetched later");
  EXPECT_EQ(read_text(b.at("large.bin")), testing::pattern(5 << 20, 7));
  auto fetched = b.engine().fetch("gone.txt", dir.path() / "exported.txt");
  ASSERT_TRUE(fetched.ok()) << fetched.error().to_string();
  EXPECT_EQ(read_text(dir.path() / "exported.txt"), "to be deleted");

  on_demand::Placeholders view(b.root(), b.engine().state);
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

// A folder moved on an on-demand device takes the files it holds as placeholders with it: their absence
// from disk is no deletion, and the other device gets every file at the new place with its bytes. Moved once
// while the device runs (watched), once while it is stopped (found by the next full pass).
TEST_F(SyncE2E, AFolderMovedOnDemandKeepsItsPlaceholders) {
  Device a(server, token, dir.path() / "a", "device-a");
  Device b(server, token, dir.path() / "b", "device-b", lazy());
  a.start();
  b.start();
  const std::vector<Device*> both = {&a, &b};
  const std::map<std::string, std::string> files = {
      {"kept.txt", "downloaded"}, {"p1.txt", "placeholder one"}, {"p2.txt", "placeholder two"},
      {"sub/p3.txt", "placeholder three"}};
  for (const auto& [name, text] : files) write_text(a.at("dir/" + name), text);
  write_text(a.at("elsewhere/other.txt"), "beside");

  // The folder's whole content as a's root holds it, or b's records show it (placeholders and all).
  auto on_a = [&](const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& [path, text] : tree(a.root())) {
      if (path.starts_with(folder + "/") && text != "/") out[path.substr(folder.size() + 1)] = text;
    }
    return out;
  };
  auto records_of_b = [&](const std::string& folder) {
    std::map<std::string, bool> out;  // path in the folder -> materialized
    auto all = b.engine().state.all_files();
    if (!all.ok()) return out;
    for (const auto& [path, rec] : *all) {
      if (path.starts_with(folder + "/") && rec.kind == wire::Kind::File) out[path.substr(folder.size() + 1)] = rec.materialized;
    }
    return out;
  };
  const std::map<std::string, bool> expected = {
      {"kept.txt", true}, {"p1.txt", false}, {"p2.txt", false}, {"sub/p3.txt", false}};

  std::map<std::string, bool> placeholders;
  for (const auto& [name, _] : files) placeholders[name] = false;
  ASSERT_TRUE(eventually(both, [&] {
    b.stop();
    auto beside = b.engine().state.file("elsewhere/other.txt");
    const bool ready = records_of_b("dir") == placeholders && beside.ok() && *beside;
    b.start();
    return ready;
  }));
  b.stop();
  ASSERT_NO_FATAL_FAILURE(materialize(b, "dir/kept.txt"));
  ASSERT_EQ(records_of_b("dir"), expected);
  ASSERT_FALSE(fs::exists(b.at("dir/p1.txt")));

  const struct {
    const char* from;
    const char* to;
    bool running;
  } moves[] = {{"dir", "renamed", true}, {"renamed", "elsewhere/moved", false}};
  for (const auto& move : moves) {
    SCOPED_TRACE(std::string(move.from) + " -> " + move.to);
    if (move.running) b.start();
    fs::rename(b.at(move.from), b.at(move.to));
    if (!move.running) b.start();
    ASSERT_TRUE(eventually(both, [&] { return on_a(move.to) == files && !fs::exists(a.at(move.from)); }))
        << difference(a.root(), b.root());
    b.stop();
    EXPECT_EQ(records_of_b(move.to), expected);
    EXPECT_TRUE(records_of_b(move.from).empty());
  }
  EXPECT_EQ(read_text(a.at("elsewhere/other.txt")), "beside");
  EXPECT_TRUE(a.errors().empty()) << a.errors().front();
  EXPECT_TRUE(b.errors().empty()) << b.errors().front();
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
  auto flaky = [](int period) {
    Device::Setup setup;
    setup.wrap = [period](std::shared_ptr<transport::Transport> inner) -> std::shared_ptr<transport::Transport> {
      return std::make_shared<FlakyTransport>(std::move(inner), period);
    };
    return setup;
  };
  Device a(server, token, dir.path() / "a", "device-a", flaky(3));
  Device b(server, token, dir.path() / "b", "device-b", flaky(4));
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

// While both devices work, the server fails, drops or stalls a share of their requests through its test
// control: every 150 ms one scripted fault replaces the last one not yet taken, in turn a 503, a 500, a
// dropped connection, a stall past the devices' 2 s request limit (the server still acts on the request
// after it) and a short stall. The devices converge while this goes on.
TEST_F(SyncE2E, ServerFaultsStillConverge) {
  Device::Setup quick;
  quick.timeout = std::chrono::seconds(2);
  Device a(server, token, dir.path() / "a", "device-a", quick);
  Device b(server, token, dir.path() / "b", "device-b", quick);
  std::atomic<bool> faulting{true};
  std::thread faults([&] {
    const std::vector<devserver::testing::json> kinds = {
        {{"path", "/*"}, {"status", 503}},       {{"path", "/*"}, {"status", 500}},
        {{"path", "/*"}, {"drop", true}},        {{"path", "/*"}, {"delayMs", 2500}},
        {{"path", "/*"}, {"delayMs", 300}},
    };
    for (std::size_t i = 0; faulting; ++i) {
      server.control("DELETE", "faults");
      server.control("POST", "faults", kinds[i % kinds.size()]);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    server.control("DELETE", "faults");
  });
  a.start();
  b.start();
  const std::vector<Device*> both = {&a, &b};
  for (int i = 0; i < 8; ++i) {
    write_text(a.at("a/" + std::to_string(i) + ".txt"), "from a " + std::to_string(i));
    write_text(b.at("b/" + std::to_string(i) + ".txt"), "from b " + std::to_string(i));
  }
  write_text(a.at("a/large.bin"), testing::pattern(6 << 20, 5));
  write_text(b.at("b/large.bin"), testing::pattern(3 << 20, 6));
  const auto limit = std::chrono::seconds(90);
  // Every kind of failing reply reached the devices at least once.
  auto faults_taken = [&] {
    std::map<unsigned, int> statuses;
    const auto log = server.control("GET", "requests");
    for (const auto& entry : log["requests"]) statuses[entry["status"].get<unsigned>()]++;
    return statuses[503] > 0 && statuses[500] > 0 && statuses[0] > 0;
  };
  auto settled = [&] { return tree(a.root()) == tree(b.root()) && tree(a.root()).size() == 20; };
  bool first = eventually(both, settled, limit);

  write_text(b.at("a/0.txt"), "edited on b");
  fs::remove(a.at("b/1.txt"));
  fs::rename(a.at("a/2.txt"), a.at("b/moved.txt"));
  fs::rename(b.at("b/large.bin"), b.at("a/large-from-b.bin"));
  bool second = first && eventually(both, [&] {
    const auto t = tree(a.root());
    return t == tree(b.root()) && t.size() == 19 && t.count("b/moved.txt") && t.count("a/large-from-b.bin") &&
           t.at("a/0.txt") == "edited on b" && faults_taken();
  }, limit);
  faulting = false;
  faults.join();
  ASSERT_TRUE(first && second) << (first ? "after the second round of changes:" : "after the first:")
                               << difference(a.root(), b.root()) << (faults_taken() ? "" : " (not every fault taken)");
  for (auto* d : both) d->stop();
  EXPECT_EQ(read_text(b.at("a/large.bin")), testing::pattern(6 << 20, 5));
  EXPECT_EQ(read_text(a.at("a/large-from-b.bin")), testing::pattern(3 << 20, 6));
  EXPECT_EQ(read_text(a.at("b/moved.txt")), "from a 2");

  // Nothing the devices committed was deleted on the server but what a user deleted or moved away.
  const auto listing = a.transport().feed("me", 0, 1000);
  ASSERT_TRUE(listing.ok());
  for (const auto& entry : listing->files) {
    EXPECT_TRUE(!entry.deleted || entry.path == "b/1.txt" || entry.path == "a/2.txt" || entry.path == "b/large.bin")
        << entry.path;
  }
}

}  // namespace
}  // namespace engine
