/*
 * Lets a test act as two clients of one server: it commits through OtherDevice, which builds the
 * JSON requests and sealed packs itself, then has the engine fetch the result with pull(). The
 * engine's requests pass through CountingTransport, whose counters the test can read afterwards.
 * open() has to run before pull(), trash_items() or other use of engine and counting, because both
 * are empty until then.
 */
#pragma once
// An engine of namespace "me" (or another) over a fresh root, talking to a vellumar-devserver, and a second
// client of the same account that commits through the server's API.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devserver/testing/dev_server.hpp"
#include "device/device.hpp"
#include "engine/engine.hpp"
#include "engine/remote/remote.hpp"
#include "engine_temp_dir.hpp"
#include "transport/http/http_transport.hpp"

namespace engine::testing {

using devserver::testing::json;

// Counts what passes through a transport: the largest amount of pack bytes one locate call was followed by.
class CountingTransport final : public transport::Transport {
 public:
  explicit CountingTransport(std::shared_ptr<transport::Transport> inner) : inner_(std::move(inner)) {}
  Result<wire::CommitResponse> commit(std::string_view ns, const wire::CommitRequest& r) override { return inner_->commit(ns, r); }
  Result<wire::CommitResponse> confirm(std::string_view ns, std::string_view id, const wire::ConfirmRequest& r) override {
    return inner_->confirm(ns, id, r);
  }
  Result<wire::FeedResponse> feed(std::string_view ns, std::uint64_t cursor, std::uint32_t limit) override {
    ++feeds;
    return inner_->feed(ns, cursor, limit);
  }
  Result<wire::LocateResponse> locate(std::string_view ns, const std::vector<std::string>& hashes) override {
    ++locates;
    largest_locate = std::max(largest_locate.load(), hashes.size());
    // Starts a new window before forwarding, so the bytes fetched from here until the next locate
    // are charged to this call.
    since_locate = 0;
    return inner_->locate(ns, hashes);
  }
  Result<wire::VersionsResponse> versions(std::string_view ns, std::string_view id) override { return inner_->versions(ns, id); }
  Result<wire::RestoreResponse> restore(std::string_view ns, std::string_view id, std::uint64_t v) override {
    return inner_->restore(ns, id, v);
  }
  Result<wire::StatusResponse> status(std::string_view ns) override { return inner_->status(ns); }
  Result<void> put_pack(std::string_view url, transport::Bytes& bytes) override { return inner_->put_pack(url, bytes); }
  Result<transport::Bytes> get_range(std::string_view url, std::uint64_t start, std::uint64_t end) override {
    auto got = inner_->get_range(url, start, end);
    if (got.ok()) {
      // The atomic += yields the new total, so held includes this call's own bytes without a
      // second load. Failed fetches add nothing.
      const std::uint64_t held = since_locate += got->size();
      std::uint64_t seen = most_between_locates.load();
      // Raises the maximum without a lock. A failed exchange reloads seen: with held 150 and seen
      // 100, if another thread stores 200 first, seen becomes 200 and the loop ends without
      // lowering it.
      while (held > seen && !most_between_locates.compare_exchange_weak(seen, held)) {
      }
    }
    return got;
  }
  std::optional<std::string> pack_origin() override { return inner_->pack_origin(); }
  void preconnect(std::string_view url) override { inner_->preconnect(url); }
  void preconnect_api() override { inner_->preconnect_api(); }

  std::atomic<int> feeds{0};
  std::atomic<int> locates{0};
  std::atomic<std::size_t> largest_locate{0};
  std::atomic<std::uint64_t> since_locate{0};
  std::atomic<std::uint64_t> most_between_locates{0};

 private:
  std::shared_ptr<transport::Transport> inner_;
};

// A client of the account that commits through the HTTP API, as another device would.
struct OtherDevice {
  // Only a reference, so the server must outlive this object; in RemoteE2E it is declared first
  // and therefore destroyed last.
  const devserver::testing::DevServer& server;
  std::string token;
  std::string device = "device-other";

  devserver::testing::Reply call(const std::string& method, const std::string& path, const json& body = nullptr) const {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer " + token}, {"X-VL-Device", device}, {"X-VL-Device-Name", "other"},
        {"X-VL-Device-OS", "linux"}, {"User-Agent", "sync-core/0.1.0"}};
    // A null body, the default, means a request without content or content type; an empty JSON
    // object is not null and is sent as such.
    if (body.is_null()) return server.request(method, path, "", headers);
    headers.emplace_back("Content-Type", "application/json");
    return server.request(method, path, body.dump(), headers);
  }

  // Commits the entries; pending files get their blobs uploaded as one pack. Returns the final results by path.
  std::map<std::string, json> commit(const std::string& ns, const json& files,
                                     const std::map<std::string, std::string>& blobs = {}) const {
    auto reply = call("POST", "/v1/sync/" + ns + "/commits", {{"files", files}});
    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void. A
    // bad status is recorded and the code goes on.
    EXPECT_EQ(reply.status, 200u) << reply.body;
    json body = reply.json_body();
    std::map<std::string, json> out;
    for (const auto& f : body["files"]) out[f["path"]] = f;
    // With nothing missing there is no upload, and the results of the first reply are final.
    if (body.contains("missing") && !body["missing"].empty()) {
      std::string pack;
      json manifest_blobs = json::array();
      for (const auto& m : body["missing"]) {
        const std::string hash = m["hash"];
        // The server chooses key and nonce for each blob. blobs.at throws if the caller did not
        // supply the bytes of a hash that the server asks for.
        const std::string sealed = devserver::testing::seal_blob(devserver::testing::base64_decode(m["key"]),
                                                                  devserver::testing::base64_decode(m["nonce"]), blobs.at(hash));
        // The offset is taken before the blob is appended, and the length is the sealed one.
        // Sealed blobs of 116 and 66 bytes get offsets 0 and 116 in a pack of 182.
        manifest_blobs.push_back({{"hash", hash}, {"offset", pack.size()}, {"length", sealed.size()}});
        pack += sealed;
      }
      const json& upload = body["upload"];
      auto put = server.request("PUT", upload["url"], pack, {{"Content-Type", "application/octet-stream"}});
      EXPECT_EQ(put.status, 200u) << put.body;
      json manifest = {{"packs", json::array({{{"packKey", upload["packKey"]}, {"size", pack.size()}, {"blobs", manifest_blobs}}})}};
      // Confirmed only after the PUT, under the commit id from the first reply; the manifest says
      // where each blob lies in the pack.
      auto confirmed = call("POST", "/v1/sync/" + ns + "/commits/" + upload["commitId"].get<std::string>(), manifest);
      EXPECT_EQ(confirmed.status, 200u) << confirmed.body;
      const json confirmed_body = confirmed.json_body();
      // Overwrites the results that the first reply gave for the same paths.
      for (const auto& f : confirmed_body["files"]) out[f["path"]] = f;
    }
    return out;
  }

  // base is the version being replaced, 0 for a new file. With file_id the entry addresses an
  // existing file, so giving a different path as well moves it.
  static json put_inline(const std::string& path, const std::string& content, std::uint64_t base = 0,
                         const std::optional<std::string>& file_id = std::nullopt) {
    json e = {{"op", "put"}, {"path", path}, {"kind", "file"}, {"hash", devserver::testing::blake3_hex(content)},
              {"size", content.size()}, {"mtime", "2026-01-02T03:04:05.500000Z"}, {"baseVersion", base},
              {"inline", devserver::testing::base64_encode(content)}};
    if (file_id) e["fileId"] = *file_id;
    return e;
  }
  // A file sent as chunks (one blob each); `blobs` receives the chunk bytes by hash.
  static json put_chunks(const std::string& path, const std::vector<std::string>& chunks,
                         std::map<std::string, std::string>& blobs, std::uint64_t base = 0,
                         const std::optional<std::string>& file_id = std::nullopt) {
    std::string whole;
    json hashes = json::array();
    for (const auto& c : chunks) {
      whole += c;
      const std::string h = devserver::testing::blake3_hex(c);
      hashes.push_back(h);
      // Equal chunks share one entry here, while hashes above keeps each repeat in its place.
      blobs[h] = c;
    }
    json e = {{"op", "put"}, {"path", path}, {"kind", "file"}, {"hash", devserver::testing::blake3_hex(whole)},
              {"chunks", hashes}, {"size", whole.size()}, {"mtime", "2026-01-02T03:04:05Z"}, {"baseVersion", base}};
    if (file_id) e["fileId"] = *file_id;
    return e;
  }
  static json put_dir(const std::string& path, std::uint64_t base = 0, const std::optional<std::string>& file_id = std::nullopt) {
    json e = {{"op", "put"}, {"path", path}, {"kind", "dir"}, {"baseVersion", base}};
    if (file_id) e["fileId"] = *file_id;
    return e;
  }
  // Takes path, id and version from an earlier commit result, so it fits only while that result is
  // still the item's latest version. Folders need kind "dir".
  static json remove(const json& result, const std::string& kind = "file") {
    return {{"op", "delete"}, {"path", result["path"]}, {"fileId", result["fileId"]}, {"kind", kind},
            {"baseVersion", result["version"]}};
  }
};

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // Replaces existing content. The temporary stream closes at the end of the statement, so the
  // bytes are written out before the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

// Deterministic bytes that differ per seed.
inline std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // The + 1 keeps seed 0 from giving x = 0, a state the shifts and xors below never leave, which
  // would make the output all zero bytes.
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// Members are initialised in the order declared, and that order matters: the account needs the
// server, the token needs the account, and other needs both. Destruction runs the other way, so
// the engine goes before its directory and the server.
class RemoteE2E : public ::testing::Test {
 protected:
  devserver::testing::DevServer server;
  devserver::testing::Account alice = server.create_account("alice");
  std::string token = server.access_token(alice.credential);
  OtherDevice other{server, token};
  TempDir dir;
  std::shared_ptr<CountingTransport> counting;
  std::optional<Engine> engine;

  std::filesystem::path root() const { return dir.path() / "root"; }

  Engine& open(const std::string& ns = "me", Options options = Options::defaults(), const std::string& user_token = "") {
    const std::string bearer = user_token.empty() ? token : user_token;
    // The engine's own device id, so that the server's feed names its commits as this device's.
    auto device_id = device::load_or_create(dir.path() / "state");
    EXPECT_TRUE(device_id.ok());
    // The token callback holds its own copy of bearer, because it is called after open() has
    // returned.
    transport::TransportConfig config{server.url(), device_id.value(), "test", "linux", "sync-core/0.1.0",
                                      std::chrono::seconds(30), [bearer]() -> Result<std::string> { return bearer; },
                                      std::nullopt};
    counting = std::make_shared<CountingTransport>(std::make_shared<transport::HttpTransport>(std::move(config)));
    auto created = Engine::create(root(), dir.path() / "state", ns, counting, std::move(options));
    // gtest evaluates the streamed message only when the check fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(created.ok()) << created.error().to_string();
    engine.emplace(std::move(created).value());
    return *engine;
  }

  // Runs only the remote half, without uploading local changes. Trouble with a single item shows
  // up in report.errors while the pull itself still succeeds, so tests check both.
  Report pull() {
    Report report;
    auto pulled = remote::pull(*engine, report);
    EXPECT_TRUE(pulled.ok()) << pulled.error().to_string();
    return report;
  }

  std::size_t trash_items() const {
    std::size_t n = 0;
    // With an error code, a trash directory that cannot be opened gives the end iterator, and the
    // count is 0 instead of an exception.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(engine->trash_dir(), ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      // Counts files at every depth but not folders, so a trashed empty folder adds nothing.
      if (it->is_regular_file()) ++n;
    }
    return n;
  }
};

}  // namespace engine::testing
