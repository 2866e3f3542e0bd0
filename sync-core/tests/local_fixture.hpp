/*
 * Puts a sync engine on a throwaway directory and lets it talk over HTTP to a dev server, so a
 * test can change files on disk, run detection and compare the engine's records with the server's
 * feed. LocalE2e holds the server and the token from which a test builds one or more Devices. Each
 * Device puts Forwarding between its Engine and the HttpTransport, so the engine's calls pass a
 * point where a test can count commits or answer commit and confirm itself.
 */
#pragma once
// An engine over a fresh temporary root that commits to a running vellumar-devserver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "devserver/testing/dev_server.hpp"
#include "engine/engine.hpp"
#include "engine/local/detect.hpp"
#include "engine_temp_dir.hpp"
#include "filter/filter.hpp"
#include "transport/http/http_transport.hpp"

namespace engine::local::testing {

namespace fs = std::filesystem;
using devserver::testing::DevServer;
using devserver::testing::json;

// The same size and seed give the same bytes on every run, because the standard fixes the
// generator's sequence. Each byte keeps the low eight bits of one draw.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

inline void write_file(const fs::path& path, const std::string& content) {
  // An ofstream does not create missing folders, so the parents must exist before the open.
  fs::create_directories(path.parent_path());
  // Binary mode keeps the bytes exact. The temporary stream closes at the end of the statement, so
  // the content is written out before the caller scans the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A missing file reads as an empty string, so check existence separately where the difference
// matters.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A transport that hands every call on, except what a test chooses to answer itself.
class Forwarding : public transport::Transport {
 public:
  explicit Forwarding(std::shared_ptr<transport::Transport> inner) : inner_(std::move(inner)) {}
  // Returning an error answers the call in place of the server; nullopt lets the request go on. It
  // runs before the request is sent, so a test can also use it to act at that moment.
  std::function<std::optional<error::Error>(const wire::CommitRequest&)> on_commit;
  std::function<std::optional<error::Error>()> on_confirm;
  std::size_t commits = 0;

  Result<wire::CommitResponse> commit(std::string_view ns, const wire::CommitRequest& request) override {
    // Counted before the hook runs, so attempts the hook refuses count too: one refused and one
    // passed on leave commits at 2, though inner_ saw one.
    ++commits;
    if (on_commit)
      if (auto err = on_commit(request)) return *err;
    return inner_->commit(ns, request);
  }
  Result<wire::CommitResponse> confirm(std::string_view ns, std::string_view id, const wire::ConfirmRequest& r) override {
    if (on_confirm)
      if (auto err = on_confirm()) return *err;
    return inner_->confirm(ns, id, r);
  }
  Result<wire::FeedResponse> feed(std::string_view ns, std::uint64_t c, std::uint32_t l) override {
    return inner_->feed(ns, c, l);
  }
  Result<wire::LocateResponse> locate(std::string_view ns, const std::vector<std::string>& h) override {
    return inner_->locate(ns, h);
  }
  Result<wire::VersionsResponse> versions(std::string_view ns, std::string_view id) override {
    return inner_->versions(ns, id);
  }
  Result<wire::RestoreResponse> restore(std::string_view ns, std::string_view id, std::uint64_t v) override {
    return inner_->restore(ns, id, v);
  }
  Result<wire::StatusResponse> status(std::string_view ns) override { return inner_->status(ns); }
  Result<void> put_pack(std::string_view url, transport::Bytes& bytes) override {
    return inner_->put_pack(url, bytes);
  }
  Result<transport::Bytes> get_range(std::string_view url, std::uint64_t s, std::uint64_t e) override {
    return inner_->get_range(url, s, e);
  }
  std::optional<std::string> pack_origin() override { return inner_->pack_origin(); }
  void preconnect(std::string_view url) override { inner_->preconnect(url); }
  void preconnect_api() override { inner_->preconnect_api(); }

 private:
  std::shared_ptr<transport::Transport> inner_;
};

// One device: its own root, state folder and engine.
struct Device {
  engine::testing::TempDir dir;
  std::shared_ptr<Forwarding> transport;
  // Empty until the constructor body fills it, since creation can fail. Members are destroyed in
  // reverse order, so the engine goes before the temporary directory it works in.
  std::optional<Engine> engine;

  Device(const DevServer& server, const std::string& token, const std::string& ns, const std::string& device_id,
         Options options = {}) {
    transport::TransportConfig config;
    config.base_url = server.url();
    config.device_id = device_id;
    config.device_name = device_id;
    config.device_os = "linux";
    config.user_agent = "vellumar-test";
    // Captures a copy, because the callback outlives the constructor's reference parameter.
    config.token = [token] { return Result<std::string>(token); };
    transport = std::make_shared<Forwarding>(std::make_shared<transport::HttpTransport>(std::move(config)));
    // Root and state are siblings, which keeps the state folder outside the synced tree.
    auto created = Engine::create(dir.path() / "root", dir.path() / "state", ns, transport, std::move(options));
    if (!created.ok()) throw std::runtime_error(created.error().to_string());
    engine.emplace(std::move(created.value()));
  }

  fs::path root() const { return engine->root; }
  fs::path at(const std::string& path) const { return engine->root / path; }

  // Refreshes the ignore rules before detecting, and returns early if that fails. A failed
  // detection returns only its error and drops the partly filled report.
  Result<Report> detect(const std::optional<std::vector<std::string>>& targets = std::nullopt) {
    if (auto reloaded = engine->update_ignore_rules(); !reloaded.ok()) return reloaded.error();
    Report report;
    auto done = detect_changes(*engine, targets, report);
    if (!done.ok()) return done.error();
    return report;
  }

  Report detect_ok(const std::optional<std::vector<std::string>>& targets = std::nullopt) {
    auto r = detect(targets);
    if (!r.ok()) throw std::runtime_error(r.error().to_string());
    return r.value();
  }

  // Nullopt means the lookup worked but found no record; a failed lookup throws, so a test cannot
  // mistake one for the other.
  std::optional<state::FileRecord> record(const std::string& path) {
    auto r = engine->state.file(path);
    if (!r.ok()) throw std::runtime_error(r.error().to_string());
    return r.value();
  }
};

// A server with one account "alice" and its token.
class LocalE2e : public ::testing::Test {
 protected:
  LocalE2e() {
    alice_ = server_.create_account("alice");
    token_ = server_.access_token(alice_.credential);
  }

  // The live entries of the namespace's feed by path.
  std::map<std::string, json> server_files(const std::string& ns = "me") {
    std::map<std::string, json> out;
    // Replays the feed from the start, later entries replacing earlier ones. If a.txt and b.txt
    // appear first and a.txt is later marked deleted, only b.txt remains.
    std::uint64_t cursor = 0;
    for (;;) {
      auto reply = server_.get("/v1/sync/" + ns + "/feed?cursor=" + std::to_string(cursor) + "&limit=1000", token_);
      json page = reply.json_body();
      for (const auto& f : page["files"]) {
        if (f.value("deleted", false)) {
          out.erase(f["path"].get<std::string>());
        } else {
          out[f["path"].get<std::string>()] = f;
        }
      }
      // Only an empty page ends the loop, so a short page still leads to another request. This
      // relies on nextCursor moving forward while entries remain.
      if (page["files"].empty()) break;
      cursor = page["nextCursor"].get<std::uint64_t>();
    }
    return out;
  }

  json requests() { return server_.control("GET", "requests")["requests"]; }

  DevServer server_;
  devserver::testing::Account alice_;
  std::string token_;
};

}  // namespace engine::local::testing
