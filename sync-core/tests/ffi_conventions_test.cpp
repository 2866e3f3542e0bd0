// The conventions every entry point shares: the NULL handle, NULL and non-UTF-8 texts named by their
// parameter, the error out-parameter cleared first, NUL bytes removed, the guard against internal failures.
#include <fstream>
#include <functional>
#include <stdexcept>

#include "ffi_fixture.hpp"

namespace ffi::testing {
namespace {

// One entry point with out_error: its text parameters and a call that reports whether it failed.
struct EntryPoint {
  std::string name;
  // In the order in which call reads its arguments by index. These names must match the ones the
  // error messages use.
  std::vector<std::string> params;
  // Returns true on failure, which hides whether the function signals it by a NULL text or by
  // false.
  std::function<bool(VlEngine*, const std::vector<const char*>&, char**)> call;
};

// A text result: failed when NULL; a text is released.
bool is_null(char* text) {
  vl_string_free(text);
  return text == nullptr;
}

// One row per function, so the shared rules are tested in a loop instead of once per function. The
// calls index their arguments unchecked: a row must list as many names as its call uses.
std::vector<EntryPoint> entry_points() {
  return {
      {"status", {}, [](VlEngine* e, auto&, char** err) { return is_null(vl_engine_status(e, err)); }},
      {"list_all", {}, [](VlEngine* e, auto&, char** err) { return is_null(vl_engine_list_all(e, err)); }},
      {"list", {"dir"}, [](VlEngine* e, auto& a, char** err) { return is_null(vl_engine_list(e, a[0], err)); }},
      {"item", {"file_id"}, [](VlEngine* e, auto& a, char** err) { return is_null(vl_engine_item(e, a[0], err)); }},
      {"item_at", {"path"},
       [](VlEngine* e, auto& a, char** err) { return is_null(vl_engine_item_at(e, a[0], err)); }},
      {"changes", {}, [](VlEngine* e, auto&, char** err) { return is_null(vl_engine_changes(e, 0, err)); }},
      {"versions", {"path"},
       [](VlEngine* e, auto& a, char** err) { return is_null(vl_engine_versions(e, a[0], err)); }},
      {"fetch", {"path", "dest"},
       [](VlEngine* e, auto& a, char** err) { return is_null(vl_engine_fetch(e, a[0], a[1], err)); }},
      {"fetch_streaming", {"path", "dest"},
       [](VlEngine* e, auto& a, char** err) {
         // The two NULLs leave out the optional arguments, so the texts are the only thing under
         // test.
         return is_null(vl_engine_fetch_streaming(e, a[0], a[1], nullptr, nullptr, err));
       }},
      {"materialize", {"path"}, [](VlEngine* e, auto& a, char** err) { return !vl_engine_materialize(e, a[0], err); }},
      {"materialize_from", {"path"},
       [](VlEngine* e, auto& a, char** err) { return !vl_engine_materialize_from(e, a[0], 0, err); }},
      {"evict", {"path"}, [](VlEngine* e, auto& a, char** err) { return !vl_engine_evict(e, a[0], err); }},
      {"evict_unless_busy", {"path"},
       [](VlEngine* e, auto& a, char** err) {
         // This function has a second out-parameter; its value does not matter here, only the
         // return value does.
         bool evicted = false;
         return !vl_engine_evict_unless_busy(e, a[0], &evicted, err);
       }},
      {"delete_placeholder", {"path"},
       [](VlEngine* e, auto& a, char** err) { return !vl_engine_delete_placeholder(e, a[0], err); }},
      {"set_token", {"access_token"},
       [](VlEngine* e, auto& a, char** err) { return !vl_engine_set_token(e, a[0], 0, err); }},
      {"run_once", {}, [](VlEngine* e, auto&, char** err) { return is_null(vl_engine_run_once(e, err)); }},
      {"restore", {"path"},
       [](VlEngine* e, auto& a, char** err) { return is_null(vl_engine_restore(e, a[0], 1, err)); }},
      {"run_start", {},
       [](VlEngine* e, auto&, char** err) { return !vl_engine_run_start(e, &Reports::callback, nullptr, err); }},
  };
}

// Calls with a stale text in the out-parameter; the call must clear it before anything else.
std::pair<bool, std::string> call_with_stale_error(const EntryPoint& entry, VlEngine* engine,
                                                   const std::vector<const char*>& args) {
  // The call overwrites the pointer without freeing the old text, which stays with the caller. The
  // second pointer is kept so that it can still be released afterwards.
  char* stale = to_c_string("stale");
  char* error = stale;
  const bool failed = entry.call(engine, args, &error);
  vl_string_free(stale);
  return {failed, take(error)};
}

TEST_F(FfiTest, EveryEntryPointNamesTheNullHandleAndEachBadText) {
  for (const auto& entry : entry_points()) {
    SCOPED_TRACE(entry.name);
    // Valid texts, so the NULL handle is the only thing to complain about.
    std::vector<const char*> good(entry.params.size(), "a");
    EXPECT_EQ(call_with_stale_error(entry, nullptr, good), std::make_pair(true, std::string("the engine handle is NULL")));
    // Without an out-parameter the failure is only returned.
    EXPECT_TRUE(entry.call(nullptr, good, nullptr));
    // One text is spoilt at a time while the others stay good, so the message has to name exactly
    // that parameter. For fetch this covers "path" first and then "dest".
    for (std::size_t i = 0; i < entry.params.size(); ++i) {
      auto args = good;
      args[i] = nullptr;
      EXPECT_EQ(call_with_stale_error(entry, engine, args), std::make_pair(true, entry.params[i] + " is NULL"));
      // The byte 0xff cannot occur anywhere in UTF-8.
      args[i] = "bad \xff text";
      EXPECT_EQ(call_with_stale_error(entry, engine, args), std::make_pair(true, entry.params[i] + " is not UTF-8"));
      // An overlong encoding and a lone surrogate are not UTF-8 either.
      args[i] = "\xc0\xaf";
      EXPECT_EQ(call_with_stale_error(entry, engine, args).second, entry.params[i] + " is not UTF-8");
      args[i] = "\xed\xa0\x80";
      EXPECT_EQ(call_with_stale_error(entry, engine, args).second, entry.params[i] + " is not UTF-8");
    }
  }
}

TEST_F(FfiTest, SuccessClearsTheOutParameterAfterAFailure) {
  char* error = nullptr;
  EXPECT_EQ(vl_engine_list(engine, nullptr, &error), nullptr);
  EXPECT_EQ(take(error), "dir is NULL");
  for (const auto& entry : entry_points()) {
    // Only functions that succeed on a fresh engine with the fixture's defaults are used. Others
    // would fail for reasons of their own: restore_op and fetch_op, for example, are empty until a
    // test sets them.
    if (entry.name != "status" && entry.name != "list_all" && entry.name != "list" && entry.name != "item" &&
        entry.name != "changes" && entry.name != "evict")
      continue;
    SCOPED_TRACE(entry.name);
    std::vector<const char*> args(entry.params.size(), "");
    // "<NULL>" is what take gives for no text, so the stale error must be gone although nothing
    // failed.
    EXPECT_EQ(call_with_stale_error(entry, engine, args), std::make_pair(false, std::string("<NULL>")));
  }
  // Non-ASCII UTF-8 is accepted.
  EXPECT_EQ(take(vl_engine_item(engine, "caf\xc3\xa9 \xf0\x9f\x98\x80", &error)), "null");
  // An unknown id is not a failure: the answer is the text null and no error is set.
  EXPECT_EQ(error, nullptr);
}

// Each round spoils one text and expects the open to fail on it, so no handle is ever created that
// would need closing. The array leaves out the eighth argument, which is passed as NULL; its last
// entry is therefore the ninth.
TEST_F(FfiTest, OpenReadsItsTextsInOrder) {
  const std::vector<std::string> names = {"api_url", "cli_token", "root", "state_dir", "ns",
                                          "user_label", "device_name", "access_token"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    std::vector<const char*> a = {kOffline, "c", root.c_str(), state_dir.c_str(), "me", nullptr, nullptr, nullptr};
    auto open = [&](char** err) { return vl_engine_open3(a[0], a[1], a[2], a[3], a[4], a[5], a[6], nullptr, a[7], 0, err); };
    // The first five texts are required. The last three may be NULL, as they are in the fixture's
    // own open, so for them only bad encoding is an error.
    if (i < 5) {
      a[i] = nullptr;
      char* error = nullptr;
      EXPECT_EQ(open(&error), nullptr);
      EXPECT_EQ(take(error), names[i] + " is NULL");
    }
    // With the next text set to NULL as well, the message shows which of the two was read first.
    // From "ns" on the following text is optional, so this changes nothing there.
    a[i] = "\xff";
    // A later bad text is not reached while an earlier one fails.
    if (i + 1 < names.size()) a[i + 1] = nullptr;
    char* error = nullptr;
    EXPECT_EQ(open(&error), nullptr);
    EXPECT_EQ(take(error), names[i] + " is not UTF-8");
  }
}

// Closing, freeing, stopping and notifying have no way to report an error, so NULL must simply do
// nothing. A request on a NULL handle answers 0.
TEST(FfiHandleFree, NullHandlesAreIgnoredAndHashingNeedsNoHandle) {
  vl_engine_close(nullptr);
  vl_string_free(nullptr);
  vl_engine_run_stop(nullptr);
  vl_engine_notify_changes(nullptr, 5);
  EXPECT_EQ(vl_engine_request_pass(nullptr), 0u);

  engine::testing::TempDir dir;
  const auto empty = dir.path() / "empty";
  { std::ofstream(empty.string()); }
  char* error = nullptr;
  EXPECT_EQ(take(vl_hash_file(empty.c_str(), &error)),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(error, nullptr);
  const std::string missing = (dir.path() / "missing").string();
  EXPECT_EQ(vl_hash_file(missing.c_str(), &error), nullptr);
  // Only the start is compared, because the rest of the message comes from the system. rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(take(error).rfind("can't read " + missing + ": ", 0), 0u);
  EXPECT_EQ(vl_hash_file(nullptr, &error), nullptr);
  EXPECT_EQ(take(error), "path is NULL");
}

// The bytes are taken out and the text after them is kept: "abc", not just "a". The s suffix
// matters, since a plain literal would end at its first NUL.
TEST(FfiConversion, NulBytesAreRemovedFromTexts) {
  using namespace std::string_literals;
  EXPECT_EQ(take(to_c_string("a\0b\0\0c"s)), "abc");
  char* error = nullptr;
  // Error texts go through the same removal as results.
  set_error(&error, "x\0y"s);
  EXPECT_EQ(take(error), "xy");
}

// An exception must not cross the C interface. One with a message is quoted; one with an empty
// message, or a thrown value that is no std::exception, is reported as unknown.
TEST_F(FfiTest, InternalFailuresBecomeErrorTextsAndLeaveTheLocksUsable) {
  ops->evict_op = [](std::string_view path) -> Result<void> {
    if (path == "empty") throw std::runtime_error("");
    if (path == "odd") throw 42;
    throw std::runtime_error("boom");
  };
  char* error = nullptr;
  EXPECT_FALSE(vl_engine_evict(engine, "a", &error));
  EXPECT_EQ(take(error), "internal error in sync-core: boom");
  // The pointer still holds the text that take has freed. That works because the call overwrites
  // it before anything else.
  EXPECT_FALSE(vl_engine_evict(engine, "empty", &error));
  EXPECT_EQ(take(error), "internal error in sync-core: unknown");
  EXPECT_FALSE(vl_engine_evict(engine, "odd", &error));
  EXPECT_EQ(take(error), "internal error in sync-core: unknown");
  // The pass lock and the state mutex were released.
  ops->evict_op = [](std::string_view) { return Result<void>(); };
  // A lock still held after the throws would block these calls instead of making them fail.
  EXPECT_TRUE(vl_engine_evict(engine, "a", &error));
  EXPECT_EQ(error, nullptr);
  EXPECT_NE(take(vl_engine_status(engine, &error)), "<NULL>");
}

}  // namespace
}  // namespace ffi::testing
