/*
 * Gives tests a real Engine over a temporary folder, with a Transport that answers in place of a
 * server. LocalScripted builds the engine in SetUp around a Scripted transport and a fake clock;
 * tests write files below the root and call detect. A commit goes to on_commit when that is set
 * and otherwise succeeds through all_ok, while confirm fails until on_confirm is set. Uploaded
 * packs are kept for later checks, and requests that fetch something answer with a protocol error.
 */
#pragma once
// An engine over a temporary root whose transport answers commits and confirms from the test's script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/engine.hpp"
#include "engine/local/detect.hpp"
#include "engine_fakes.hpp"
#include "engine_temp_dir.hpp"
#include "filter/filter.hpp"
#include "transport/http/transport.hpp"

namespace engine::local::testing {

namespace fs = std::filesystem;

class Scripted final : public transport::Transport {
 public:
  // Looked up at each call, so a test can set, change or clear the script between two commits.
  std::function<Result<wire::CommitResponse>(const wire::CommitRequest&)> on_commit;
  std::function<Result<wire::CommitResponse>(std::string_view, const wire::ConfirmRequest&)> on_confirm;
  // Filled before on_commit runs, so a script can use the size to tell which request it is
  // answering. Requests answered with an error are kept as well.
  std::vector<wire::CommitRequest> commits;
  // put_pack appends under a lock, but this list is public and read without one, so read it after
  // the uploads have ended.
  std::vector<transport::Bytes> packs;  // in the order they arrived; several may travel at once

  // The pack last uploaded to `url`.
  transport::Bytes pack_at(const std::string& url) {
    std::lock_guard lock(packs_mutex_);
    // An unknown url gives an empty pack, because operator[] adds one.
    return last_at_[url];
  }

  Result<wire::CommitResponse> commit(std::string_view, const wire::CommitRequest& request) override {
    commits.push_back(request);
    if (on_commit) return on_commit(request);
    return all_ok(request);
  }
  Result<wire::CommitResponse> confirm(std::string_view, std::string_view id, const wire::ConfirmRequest& r) override {
    if (on_confirm) return on_confirm(id, r);
    return error::Error(error::TransportError::protocol("no confirm scripted"));
  }
  Result<wire::FeedResponse> feed(std::string_view, std::uint64_t, std::uint32_t) override { return none(); }
  Result<wire::LocateResponse> locate(std::string_view, const std::vector<std::string>&) override { return none(); }
  Result<wire::VersionsResponse> versions(std::string_view, std::string_view) override { return none(); }
  Result<wire::RestoreResponse> restore(std::string_view, std::string_view, std::uint64_t) override { return none(); }
  Result<wire::StatusResponse> status(std::string_view) override { return none(); }
  Result<void> put_pack(std::string_view url, transport::Bytes& bytes) override {
    std::lock_guard lock(packs_mutex_);
    // A second upload to the same url replaces the first here, while `packs` keeps both.
    last_at_[std::string(url)] = bytes;
    packs.push_back(bytes);
    return {};
  }
  Result<transport::Bytes> get_range(std::string_view, std::uint64_t, std::uint64_t) override { return none(); }
  std::optional<std::string> pack_origin() override { return std::nullopt; }
  void preconnect(std::string_view) override {}
  void preconnect_api() override {}

  // Every entry ok at version base + 1, with a made-up file id for new paths.
  static wire::CommitResponse all_ok(const wire::CommitRequest& request) {
    wire::CommitResponse reply;
    reply.protocol = 1;
    reply.seq = 7;
    // A new file sent at base version 0 comes back at 1, and one at 3 comes back at 4. A known
    // file id is returned unchanged.
    for (const auto& f : request.files)
      reply.files.push_back({f.path, f.file_id ? f.file_id : std::optional<std::string>("id-" + f.path),
                             f.base_version + 1, wire::CommitStatus::Ok, std::nullopt});
    return reply;
  }

 private:
  // An error converts to a Result of any type, so one helper serves all the requests that have no
  // script.
  static error::Error none() { return error::TransportError::protocol("not scripted"); }
  std::mutex packs_mutex_;
  std::map<std::string, transport::Bytes> last_at_;
};

class LocalScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.clock = clock;
    // The state lies beside the root and not in it, so a scan does not come across the engine's
    // own files. If creating the engine fails, the fatal failure in SetUp keeps the test body from
    // running with an empty `engine`.
    auto created = Engine::create(dir.path() / "root", dir.path() / "state", "me", transport, options);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    engine.emplace(std::move(created).value());
  }

  fs::path at(const std::string& p) const { return engine->root / p; }
  void write(const std::string& p, const std::string& s) {
    fs::create_directories(at(p).parent_path());
    std::ofstream(at(p), std::ios::binary | std::ios::trunc) << s;
  }
  Report detect(const std::optional<std::vector<std::string>>& targets = std::nullopt) {
    // Reads the ignore rules again first, so a .syncignore the test has just written already
    // counts in this detection.
    EXPECT_TRUE(engine->update_ignore_rules().ok());
    Report report;
    auto done = detect_changes(*engine, targets, report, remote, scanned);
    EXPECT_TRUE(done.ok()) << done.error().to_string();
    return report;
  }
  // An empty optional means there is no record at that path; a failing state query is not told
  // apart.
  std::optional<state::FileRecord> record(const std::string& p) { return engine->state.file(p).value(); }

  engine::testing::TempDir dir;
  std::shared_ptr<engine::testing::FakeClock> clock = std::make_shared<engine::testing::FakeClock>(1'700'000'000);
  std::shared_ptr<Scripted> transport = std::make_shared<Scripted>();
  // Optional because the engine can be built only in SetUp. It is declared after `dir` and so is
  // destroyed before the temporary folder.
  std::optional<Engine> engine;
  RemoteSide* remote = nullptr;  // the engine's own unless a test stands in
  std::function<void()> scanned;  // runs right after each detection's scan
};

}  // namespace engine::local::testing
