// Version restore: which ids and versions the server is asked for, and the order of the applied entries.
#include <gtest/gtest.h>

#include <map>

#include "engine/engine.hpp"
#include "engine/restore/restore.hpp"
#include "engine_temp_dir.hpp"
#include "transport/http/transport.hpp"

namespace engine {
namespace {

using testing::TempDir;

// Answers versions and restore from tables and records every call; everything else fails.
class HistoryTransport final : public transport::Transport {
 public:
  // Keyed by file id, with lists written newest first. An id without an entry makes versions()
  // fail, which is different from an id whose list holds only deletes.
  std::map<std::string, std::vector<wire::FileVersion>> histories;
  // Both request kinds go into one list as text such as "restore F 2", so a single comparison
  // checks the ids, the versions and the order.
  std::vector<std::string> calls;

  // The call is recorded before the lookup, so a request that ends in an error still shows up in
  // the expected list.
  Result<wire::VersionsResponse> versions(std::string_view, std::string_view file_id) override {
    calls.push_back("versions " + std::string(file_id));
    const auto found = histories.find(std::string(file_id));
    if (found == histories.end()) return error::TransportError::network("no such file");
    return wire::VersionsResponse{1, found->second};
  }
  // Succeeds for any id and echoes the id and version back. The entry handed to Apply therefore
  // shows which version was asked for.
  Result<wire::RestoreResponse> restore(std::string_view, std::string_view file_id, std::uint64_t version) override {
    calls.push_back("restore " + std::string(file_id) + " " + std::to_string(version));
    wire::RestoreResponse reply;
    reply.file.file_id = std::string(file_id);
    reply.file.version = version;
    return reply;
  }
  Result<wire::CommitResponse> commit(std::string_view, const wire::CommitRequest&) override { return none(); }
  Result<wire::CommitResponse> confirm(std::string_view, std::string_view, const wire::ConfirmRequest&) override {
    return none();
  }
  Result<wire::FeedResponse> feed(std::string_view, std::uint64_t, std::uint32_t) override { return none(); }
  Result<wire::LocateResponse> locate(std::string_view, const std::vector<std::string>&) override { return none(); }
  Result<wire::StatusResponse> status(std::string_view) override { return none(); }
  Result<void> put_pack(std::string_view, transport::Bytes&) override { return none(); }
  Result<transport::Bytes> get_range(std::string_view, std::uint64_t, std::uint64_t) override { return none(); }
  std::optional<std::string> pack_origin() override { return std::nullopt; }
  void preconnect(std::string_view) override {}
  void preconnect_api() override {}

 private:
  // An error rather than an empty success: a restore that came to depend on another request would
  // not go on with made-up data.
  static error::Error none() { return error::TransportError::protocol("not offered by this test"); }
};

// Leaves the engine's state and disk untouched. Entries and the pending pass share one list, so a
// test can check that pending runs after the last entry.
class RecordingApply final : public restore::Apply {
 public:
  std::vector<std::string> applied;
  Result<void> apply_entry(Engine&, const wire::RemoteFile& entry, Report&) override {
    applied.push_back(entry.file_id + "@" + std::to_string(entry.version));
    return {};
  }
  Result<void> process_pending(Engine&, Report&) override {
    applied.push_back("pending");
    return {};
  }
};

wire::FileVersion version(std::uint64_t number, const char* op) {
  wire::FileVersion v;
  v.version = number;
  v.op = op;
  return v;
}

class RestoreTest : public ::testing::Test {
 protected:
  // The fake replaces the transport after creation. The fixture keeps its own shared pointer to
  // it, so a test can fill histories and read calls while the engine holds the same object.
  void SetUp() override {
    auto created = Engine::create(dir.path() / "root", dir.path() / "state", "me", nullptr, Options::defaults());
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    engine.emplace(std::move(created).value());
    engine->transport = server;
  }
  // A failed ASSERT here returns only from this helper, not from the test that called it.
  void record(const std::string& path, const std::string& id, wire::Kind kind) {
    state::FileRecord r;
    r.path = path;
    r.file_id = id;
    r.kind = kind;
    ASSERT_TRUE(engine->state.put_file(r).ok());
  }
  void tombstone(const std::string& path, const std::string& id) {
    ASSERT_TRUE(engine->state.put_tombstone(path, id, 1, std::nullopt).ok());
  }

  // Declared before engine, so it is destroyed after it: the engine's root and state folders lie
  // inside this directory.
  TempDir dir;
  std::shared_ptr<HistoryTransport> server = std::make_shared<HistoryTransport>();
  RecordingApply apply;
  std::optional<Engine> engine;
};

// Both parent folders still have records, so their histories are not requested. The version passed
// in goes straight into the one restore call.
TEST_F(RestoreTest, ExistingFileAsksOnlyForItself) {
  record("a", "A", wire::Kind::Dir);
  record("a/b", "B", wire::Kind::Dir);
  record("a/b/f.txt", "F", wire::Kind::File);
  auto restored = restore::restore(*engine, apply, "a/b/f.txt", 2);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(restored->file_id, "F");
  EXPECT_EQ(server->calls, std::vector<std::string>{"restore F 2"});
  EXPECT_EQ(apply.applied, (std::vector<std::string>{"F@2", "pending"}));
}

TEST_F(RestoreTest, DeletedFoldersComeBackTopDownFirst) {
  tombstone("top", "T");
  tombstone("top/in", "I");
  tombstone("top/in/f.txt", "F");
  server->histories["T"] = {version(3, "delete"), version(2, "create"), version(1, "create")};
  server->histories["I"] = {version(5, "delete"), version(4, "move")};
  auto restored = restore::restore(*engine, apply, "top/in/f.txt", 7);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  EXPECT_EQ(server->calls,
            (std::vector<std::string>{"versions T", "restore T 2", "versions I", "restore I 4", "restore F 7"}));
  EXPECT_EQ(apply.applied, (std::vector<std::string>{"T@2", "I@4", "F@7", "pending"}));
}

// X has nothing but deletes and Y's lookup fails with a network error. Neither stops the restore:
// both folders are passed over without a restore call and the file is still requested.
TEST_F(RestoreTest, FoldersWithOnlyDeletesOrNoHistoryAreSkipped) {
  tombstone("x", "X");
  tombstone("x/y", "Y");
  record("x/y/f.txt", "F", wire::Kind::File);
  server->histories["X"] = {version(2, "delete"), version(1, "delete")};
  auto restored = restore::restore(*engine, apply, "x/y/f.txt", 1);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(server->calls, (std::vector<std::string>{"versions X", "versions Y", "restore F 1"}));
  EXPECT_EQ(apply.applied, (std::vector<std::string>{"F@1", "pending"}));
}

// With neither a record nor a tombstone there is no file id to send, so the call fails locally,
// and the error names the path.
TEST_F(RestoreTest, UnknownPathMakesNoServerCall) {
  auto restored = restore::restore(*engine, apply, "never/was.txt", 1);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().to_string(), "never/was.txt is not synced");
  EXPECT_TRUE(server->calls.empty());
}

}  // namespace
}  // namespace engine
