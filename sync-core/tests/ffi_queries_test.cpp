// The query texts over a state written through a second connection, the offline account decision of the
// open, and the content operations' sequencing (chunk lists, temporary files, the pass request).
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include "ffi_fixture.hpp"
#include "hash/blake3.hpp"

namespace ffi::testing {
namespace {

namespace fs = std::filesystem;

// Builds a record that is in step with the server: base and remote version are equal. The hash is
// one letter repeated 64 times, chosen by version: 1 gives 'b', 2 gives 'c' and 6 wraps to 'a'. It
// stays a valid hex digit and differs between neighbouring versions.
state::FileRecord file(std::string path, std::string id, std::uint64_t version, std::uint64_t size) {
  state::FileRecord r;
  r.path = std::move(path);
  r.file_id = std::move(id);
  r.base_version = version;
  r.remote_version = version;
  r.base_size = size;
  r.base_hash = std::string(64, static_cast<char>('a' + version % 6));
  // 1,700,000,000.25 seconds has an exact binary form, so the JSON can be compared as text without
  // rounding noise.
  r.base_mtime = 1'700'000'000'250'000'000;  // a quarter second: written exactly
  return r;
}

class FfiStateTest : public FfiTest {
 protected:
  // Opens a further connection to the database the engine of namespace "me" uses, so tests can
  // prepare its state without running a pass. A failed open surfaces through value().
  state::State writer() { return state::State::open(fs::path(state_dir) / "sync" / "me.sqlite").value(); }
};

TEST_F(FfiStateTest, ListsItemsAndStatusAsTheirJson) {
  {
    // The block closes this connection before the engine is queried.
    state::State s = writer();
    // A folder has no size, hash or version set, so the JSON shows null for the first two and 0
    // for the version. The inode is set here to see it written as a number.
    state::FileRecord folder;
    folder.path = "docs";
    folder.kind = wire::Kind::Dir;
    folder.file_id = "d1";
    folder.inode = 7;
    ASSERT_TRUE(s.put_file(folder).ok());
    ASSERT_TRUE(s.put_file(file("docs/b.txt", "f2", 1, 10)).ok());
    // A record without a file id and not materialized: each value it lacks must appear as null
    // rather than be left out.
    state::FileRecord fresh;
    fresh.path = "a \"new\".txt";
    fresh.materialized = false;
    ASSERT_TRUE(s.put_file(fresh).ok());
  }
  char* error = nullptr;
  const std::string b = R"({"path":"docs/b.txt","fileId":"f2","kind":"file","isDir":false,"size":10,)"
                        R"("mtime":1700000000.25,"hash":")" + std::string(64, 'b') + R"(","version":1,"materialized":true,"inode":null})";
  const std::string docs = R"({"path":"docs","fileId":"d1","kind":"dir","isDir":true,"size":null,"mtime":null,"hash":null,)"
                           R"("version":0,"materialized":true,"inode":7})";
  const std::string fresh = R"({"path":"a \"new\".txt","fileId":null,"kind":"file","isDir":false,"size":null,)"
                            R"("mtime":null,"hash":null,"version":0,"materialized":false,"inode":null})";
  // The order is by path and not by insertion: the folder was written first, yet the name starting
  // with "a" leads, and "docs" comes ahead of "docs/b.txt".
  EXPECT_EQ(take(vl_engine_list_all(engine, &error)), "[" + fresh + "," + docs + "," + b + "]");
  // Slashes at either end don't matter, however many. The listing holds what is in the folder, not
  // the folder itself.
  for (const char* dir : {"docs", "/docs", "docs/", "//docs//"}) EXPECT_EQ(take(vl_engine_list(engine, dir, &error)), "[" + b + "]");
  EXPECT_EQ(take(vl_engine_list(engine, "", &error)), take(vl_engine_list(engine, "/", &error)));
  EXPECT_EQ(take(vl_engine_item(engine, "f2", &error)), b);
  EXPECT_EQ(take(vl_engine_item_at(engine, "docs/b.txt", &error)), b);
  EXPECT_EQ(take(vl_engine_item_at(engine, "docs", &error)), docs);
  // An unknown path is an answer and not a failure: the text null, with the error slot left empty.
  EXPECT_EQ(take(vl_engine_item_at(engine, "docs/missing", &error)), "null");
  EXPECT_EQ(error, nullptr);

  const std::string status = take(vl_engine_status(engine, &error));
  std::string device;
  // The device id isn't known beforehand, so it is read from the file in the state folder and put
  // into the expected text.
  std::ifstream(state_dir + "/device") >> device;
  // The count of 3 includes the folder and the record without an id. changeSeq is still 0 after
  // three writes, because the change log moves only when update_change_log runs.
  EXPECT_EQ(status, R"({"deviceId":")" + device +
                        R"(","cursor":0,"files":3,"pending":0,"conflicts":0,"blacklisted":0,"running":false,"changeSeq":0})");
}

TEST_F(FfiStateTest, AChangePageListsEveryChangeAndEachFileOnceByItsNewestChange) {
  {
    state::State s = writer();
    ASSERT_TRUE(s.put_file(file("gone.txt", "g", 1, 1)).ok());
    ASSERT_TRUE(s.put_file(file("m0.txt", "m", 1, 1)).ok());
    // The log is brought up to date after each step so that each step leaves its own entry. This
    // first call logs two creations; the six steps together give 2 + 1 + 1 + 1 + 1 + 1 = 7
    // changes.
    ASSERT_TRUE(s.update_change_log().ok());
    for (std::uint64_t v = 2; v <= 3; ++v) {
      ASSERT_TRUE(s.put_file(file("gone.txt", "g", v, v)).ok());
      ASSERT_TRUE(s.update_change_log().ok());
    }
    ASSERT_TRUE(s.delete_file("gone.txt").ok());
    ASSERT_TRUE(s.update_change_log().ok());
    for (const char* to : {"m1.txt", "m2.txt"}) {
      // The digit of the new name less one gives the old name: for "m1.txt" it is '1' - '0' - 1 =
      // 0, so "m0.txt" goes. The id stays "m", and as the log is updated only after both the
      // delete and the put, it records a move and not a deletion and a creation.
      ASSERT_TRUE(s.delete_file(std::string("m") + std::to_string(to[1] - '0' - 1) + ".txt").ok());
      ASSERT_TRUE(s.put_file(file(to, "m", 1, 1)).ok());
      ASSERT_TRUE(s.update_change_log().ok());
    }
  }
  char* error = nullptr;
  const std::string page = take(vl_engine_changes(engine, 0, &error));
  ASSERT_EQ(error, nullptr);
  const std::string m2 = R"({"path":"m2.txt","fileId":"m","kind":"file","isDir":false,"size":1,"mtime":1700000000.25,)"
                         R"("hash":")" + std::string(64, 'b') + R"(","version":1,"materialized":true,"inode":null})";
  // The file m has three changes but is listed once, at its latest path. The file g has four, the
  // last a deletion, so only its id appears.
  EXPECT_EQ(page.rfind(R"({"items":[)" + m2 + R"(],"deletedIds":["g"],"changes":[)", 0), 0u) << page;
  // Every change of the page: g created, updated twice, deleted; m created and moved twice.
  std::size_t changes = 0;
  // Counts the change objects by their opening text; starting one past the last hit keeps the
  // search moving.
  for (auto at = page.find(R"({"seq":)"); at != std::string::npos; at = page.find(R"({"seq":)", at + 1)) ++changes;
  EXPECT_EQ(changes, 7u) << page;
  EXPECT_NE(page.find(R"("kind":"move","path":"m2.txt","oldPath":"m1.txt"})"), std::string::npos) << page;
  // next is the number of the last change on the page, 7 here, with nothing further to read.
  EXPECT_NE(page.find(R"(],"next":7,"more":false,"expired":false})"), std::string::npos) << page;
}

TEST_F(FfiStateTest, VersionsNeedAFileIdFromARecordOrATombstone) {
  char* error = nullptr;
  // The path has to be turned into a file id before the server can be asked, so an unknown path
  // fails here without any connection.
  EXPECT_EQ(vl_engine_versions(engine, "never.txt", &error), nullptr);
  EXPECT_EQ(take(error), "never.txt is not synced");
  {
    state::State s = writer();
    // A tombstone keeps the id of a deleted path, so the versions of a file that is gone can still
    // be asked for.
    ASSERT_TRUE(s.put_tombstone("old.txt", "t1", 1, std::nullopt).ok());
  }
  // The tombstone's id reaches the transport, which can't connect here.
  EXPECT_EQ(vl_engine_versions(engine, "old.txt", &error), nullptr);
  // Only the difference is checked, because the wording of a failed connection belongs to the
  // transport.
  EXPECT_NE(take(error), "old.txt is not synced");
}

TEST_F(FfiStateTest, OpensOfflineOnlyWithTheCredentialThatBoundTheState) {
  vl_engine_close(engine);
  // An assertion below may end the test early, and the fixture must not be left holding a closed
  // handle.
  engine = nullptr;
  {
    state::State s = writer();
    ASSERT_TRUE(s.set_meta("account", "user-1").ok());
    // The state keeps a hash of the credential, not the credential itself. An open without the
    // server can then only compare hashes: the same credential must belong to the bound account,
    // while for another one nobody can say.
    ASSERT_TRUE(s.set_meta("credential", hash::hash_bytes(std::string_view("cli-credential"))).ok());
  }
  char* error = nullptr;
  VlEngine* other = vl_engine_open3(kOffline, "another-credential", root.c_str(), state_dir.c_str(), "me", nullptr,
                                    nullptr, nullptr, nullptr, 0, &error);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(take(error), "can't confirm which account this sync state belongs to while the Vellumar API is unreachable");
  engine = vl_engine_open3(kOffline, "cli-credential", root.c_str(), state_dir.c_str(), "me", nullptr, nullptr,
                           nullptr, nullptr, 0, &error);
  ASSERT_NE(engine, nullptr) << take(error);
  // The new handle knows nothing of the operations installed on the closed one, so they are set
  // again.
  set_operations(engine, ops);

  // A handed token whose subject is not readable ends the open.
  EXPECT_EQ(vl_engine_open3(kOffline, "cli-credential", root.c_str(), state_dir.c_str(), "me", nullptr, nullptr,
                            nullptr, "not-a-jwt", 4'000'000'000, &error),
            nullptr);
  EXPECT_EQ(take(error), "the access token is not a JWT with a sub claim");
  // False with a message means a refused token. False without one means a token that was merely
  // ignored, as the next test shows.
  EXPECT_FALSE(vl_engine_set_token(engine, "not-a-jwt", 4'000'000'000, &error));
  EXPECT_EQ(take(error), "the access token is not a JWT with a sub claim");
}

TEST_F(FfiTest, AHandedTokenAboutToExpireIsIgnoredWithoutBindingTheAccount) {
  // Unsigned JWTs whose payloads are {"sub":"carol"} and {"sub":"dave"}.
  const std::string carol = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJjYXJvbCJ9.sig";
  const std::string dave = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJkYXZlIn0.sig";
  const std::int64_t now = std::time(nullptr);
  char* error = nullptr;
  // With 60 seconds left the token is passed over: false, but no error. Had it bound the account
  // to dave, carol's token on the next call would be refused.
  EXPECT_FALSE(vl_engine_set_token(engine, dave.c_str(), now + 60, &error));
  EXPECT_EQ(error, nullptr);
  // The first token accepted binds the account, here to carol.
  EXPECT_TRUE(vl_engine_set_token(engine, carol.c_str(), now + 3600, &error));
  EXPECT_EQ(error, nullptr);
  EXPECT_FALSE(vl_engine_set_token(engine, dave.c_str(), now + 3600, &error));
  EXPECT_EQ(take(error), "the access token is for another account");
  // Ten seconds would also be too short, yet the account error comes back, so the account is
  // checked before the remaining time.
  EXPECT_FALSE(vl_engine_set_token(engine, dave.c_str(), now + 10, &error));
  EXPECT_EQ(take(error), "the access token is for another account");
}

TEST_F(FfiStateTest, ANeverBoundStateOpensOfflineUnboundAndStoresNoCredential) {
  // The engine opened by the fixture is what is examined here; this connection only reads what
  // that open left behind. Nothing was confirmed by the server, so neither value may be stored.
  state::State s = writer();
  EXPECT_EQ(s.meta("credential").value(), std::nullopt);
  EXPECT_EQ(s.meta("account").value(), std::nullopt);
}

TEST_F(FfiStateTest, MaterializeLearnsChunkListsOfLargeFilesOnlyAndCleansUpAFailedFetch) {
  const fs::path temp = fs::path(root) / ".part";
  // Captured by reference in target_op, so changing it later changes the size of the record the
  // next call gets.
  std::uint64_t size = 4'194'304;
  ops->target_op = [&](std::string_view path) -> Result<std::optional<MaterializeTarget>> {
    // An empty target means there is nothing left to do: the call succeeds without fetching or
    // installing.
    if (path == "done") return std::optional<MaterializeTarget>();
    return std::optional<MaterializeTarget>(MaterializeTarget{file(std::string(path), "f", 1, size), temp});
  };
  int fetches = 0;
  std::optional<std::vector<std::string>> seen;
  // Notes the chunk list it was handed and returns one each time. Whether the next call is handed
  // that list shows if it was stored in between.
  ops->fetch_record_op = [&](const state::FileRecord& record, const std::optional<std::vector<std::string>>& chunks,
                             const fs::path& dest) -> Result<std::vector<std::string>> {
    ++fetches;
    seen = chunks;
    // Written even for the path that then fails, so that a temporary file exists for the clean-up
    // to remove.
    std::ofstream(dest.string()) << "x";
    if (record.path == "broken") return error::Error::invalid("blob " + std::string(64, '0') + " missing");
    return std::vector<std::string>{"c1", "c2"};
  };
  int installs = 0;
  ops->install_op = [&](const MaterializeTarget&) {
    ++installs;
    return Result<void>();
  };
  char* error = nullptr;
  EXPECT_TRUE(vl_engine_materialize(engine, "done", &error));
  EXPECT_EQ(fetches, 0);

  // 4 MiB is one blob: no chunk list read or stored.
  EXPECT_TRUE(vl_engine_materialize(engine, "big", &error));
  // The second call would be handed c1 and c2 if the first had stored them, so a missing list here
  // proves both halves of the rule at exactly 4,194,304 bytes.
  EXPECT_TRUE(vl_engine_materialize(engine, "big", &error));
  EXPECT_EQ(seen, std::nullopt);
  // One byte more: stored by the first fetch, used by the second.
  size = 4'194'305;
  EXPECT_TRUE(vl_engine_materialize(engine, "big", &error));
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_TRUE(vl_engine_materialize(engine, "big", &error));
  EXPECT_EQ(seen, (std::vector<std::string>{"c1", "c2"}));
  // Two calls at each size; "done" adds none.
  EXPECT_EQ(installs, 4);

  // The fetch error reaches the caller unchanged, the install is skipped and the temporary file is
  // gone.
  EXPECT_FALSE(vl_engine_materialize(engine, "broken", &error));
  EXPECT_EQ(take(error), "blob " + std::string(64, '0') + " missing");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(installs, 4);
}

TEST_F(FfiStateTest, MaterializeFromALocalCopyInstallsOnlyTheRecordsBytesAndFetchesNothing) {
  const fs::path temp = fs::path(root) / ".part";
  const fs::path copy = fs::path(root) / "copy";
  std::ofstream(copy.string()) << "the bytes";
  // "the bytes" is 9 bytes long. Size and hash are those of the real content, since the copy is
  // accepted only if it is what the record describes; the letter hash from file() would never
  // match.
  auto record = file("f.txt", "f", 1, 9);
  record.base_hash = hash::hash_bytes(std::string_view("the bytes"));
  ops->target_op = [&](std::string_view) -> Result<std::optional<MaterializeTarget>> {
    return std::optional<MaterializeTarget>(MaterializeTarget{record, temp});
  };
  ops->fetch_record_op = [&](const state::FileRecord&, const std::optional<std::vector<std::string>>&,
                             const fs::path&) -> Result<std::vector<std::string>> {
    // Any request to the server fails the test, even if the result would be right.
    ADD_FAILURE() << "fetched from the server";
    return std::vector<std::string>{};
  };
  std::string installed;
  // Reads the temporary file at the moment of the install, which is when its content has to be
  // complete.
  ops->install_op = [&](const MaterializeTarget& target) {
    std::ifstream in(target.temp_path);
    installed.assign(std::istreambuf_iterator<char>(in), {});
    return Result<void>();
  };
  // Gives an empty text on success and a non-empty one on failure, so both outcomes compare as
  // strings. A failed open isn't caught here: its -1 goes to the call as it is.
  auto materializeFrom = [&](const fs::path& source, int flags) {
    const int fd = ::open(source.c_str(), flags | O_CLOEXEC);
    // At offset 3 a plain read would yield " bytes" only. The call has to go back to the start by
    // itself.
    if (fd >= 0) ::lseek(fd, 3, SEEK_SET);
    char* error = nullptr;
    const bool ok = vl_engine_materialize_from(engine, "f.txt", fd, &error);
    const std::string message = take(error);
    // The descriptor remains the caller's to close, after success as well as after a refusal.
    if (fd >= 0) ::close(fd);
    return ok ? std::string() : message.empty() ? std::string("failed") : message;
  };
  // Read from its start whatever the descriptor's offset.
  EXPECT_EQ(materializeFrom(copy, O_RDONLY), "");
  EXPECT_EQ(installed, "the bytes");
  // The install hook leaves the temporary where it is. It is removed here so that the checks below
  // speak only of the refused calls.
  fs::remove(temp);
  installed.clear();

  // Another version's bytes, a folder and no descriptor at all are refused and leave no temporary.
  std::ofstream(copy.string()) << "newer bytes";
  // "newer bytes" has 11 bytes and another hash. The folder opens but can't be read as a file, and
  // the missing path yields no descriptor.
  for (const auto& [source, flags] : std::vector<std::pair<fs::path, int>>{
           {copy, O_RDONLY}, {fs::path(root), O_RDONLY | O_DIRECTORY}, {fs::path(root) / "missing", O_RDONLY}}) {
    EXPECT_NE(materializeFrom(source, flags), "") << source;
    EXPECT_FALSE(fs::exists(temp)) << source;
  }
  EXPECT_EQ(installed, "");
}

TEST_F(FfiStateTest, DeletingAPlaceholderRequestsAPassOnlyOnSuccess) {
  ops->evict_op = [](std::string_view path) -> Result<void> {
    if (path == "on-disk") return error::Error::invalid(std::string(path) + " is not a placeholder");
    return {};
  };
  char* error = nullptr;
  EXPECT_FALSE(vl_engine_delete_placeholder(engine, "on-disk", &error));
  EXPECT_EQ(take(error), "on-disk is not a placeholder");
  // request_pass serves as a probe, since it returns the new count. Here it gives 1, so the
  // refused delete added nothing. The delete that works then makes it 2, and the last probe 3.
  EXPECT_EQ(vl_engine_request_pass(engine), 1u);
  EXPECT_TRUE(vl_engine_delete_placeholder(engine, "p", &error));
  EXPECT_EQ(vl_engine_request_pass(engine), 3u);
}

TEST_F(FfiStateTest, FetchWithoutAThreadUsesTheEngineInPlace) {
  // With no thread running, one operation does the whole fetch on the engine. It ignores the
  // destination here, so nothing is written to the path.
  ops->fetch_op = [](std::string_view path, const fs::path&) -> Result<state::FileRecord> {
    if (path == "dir") return error::Error::invalid("dir is a directory");
    return file(std::string(path), "f", 2, 3);
  };
  char* error = nullptr;
  EXPECT_NE(take(vl_engine_fetch(engine, "x", "/tmp/unused", &error)).find(R"("path":"x","fileId":"f")"), std::string::npos);
  EXPECT_EQ(vl_engine_fetch(engine, "dir", "/tmp/unused", &error), nullptr);
  EXPECT_EQ(take(error), "dir is a directory");

  // What the fetch tells reaches the caller's callback, and its answer the fetch; none is told without one.
  struct Told {
    std::string file;
    std::uint64_t bytes = 0;
    bool whole = false;
  } told;
  const VlFetchProgress callback = [](void* ctx, const char* file, std::uint64_t bytes, bool whole) {
    *static_cast<Told*>(ctx) = {file, bytes, whole};
    // The answer is false and answered below starts as true, so a false there can have come only
    // from this callback.
    return false;
  };
  bool answered = true;
  ops->fetch_op = [&](std::string_view path, const fs::path& dest) -> Result<state::FileRecord> {
    // The name, count and flag given here must reach the callback unchanged, with its answer
    // passed back as the return value.
    if (ops->progress_given) answered = ops->progress_given(dest.string() + ".part", 7, true);
    return file(std::string(path), "f", 2, 3);
  };
  EXPECT_NE(take(vl_engine_fetch_streaming(engine, "x", "/tmp/unused", callback, &told, &error)), "");
  EXPECT_EQ(told.file, "/tmp/unused.part");
  EXPECT_EQ(told.bytes, 7u);
  EXPECT_TRUE(told.whole);
  EXPECT_FALSE(answered);
  // Cleared first, so that a count of 0 after the next call shows that nothing was told. Without a
  // callback progress_given is empty and the hook skips it.
  told = {};
  EXPECT_NE(take(vl_engine_fetch_streaming(engine, "x", "/tmp/unused", nullptr, nullptr, &error)), "");
  EXPECT_EQ(told.bytes, 0u);
}

}  // namespace
}  // namespace ffi::testing
