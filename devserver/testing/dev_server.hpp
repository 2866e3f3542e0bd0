#pragma once
// A running vellumar-devserver for a test: its own temporary data folder, a free loopback port and the test
// control API. Blocking HTTP/1.1 and WebSocket clients talk to it. Errors are thrown as std::runtime_error.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devserver::testing {

using json = nlohmann::ordered_json;

struct Reply {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  json json_body() const;                      // parsed body; throws when it is not JSON
};

struct Account {
  std::string sub, email, credential;
};

class DevServer {
 public:
  struct Options {
    bool tls = false;
    bool test_control = true;
    std::optional<std::filesystem::path> data;  // default: a fresh temporary folder, removed at the end
  };
  DevServer();
  explicit DevServer(Options options);
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;
  ~DevServer();

  const std::string& url() const { return url_; }  // "http://127.0.0.1:PORT" (https with tls)
  unsigned short port() const { return port_; }
  const std::filesystem::path& data() const { return data_; }
  std::filesystem::path ca_file() const { return data_ / "tls" / "ca.pem"; }
  bool running() const { return pid_ > 0; }

  // SIGTERM and wait; returns the exit status (-1 when it died of a signal).
  int stop();
  // Stops and starts again on the same data folder: on a new port, or on the same one (clients that
  // reconnect to the old URL find the new server).
  void restart(bool same_port = false);

  // Requests. `target` is a path with query ("/v1/sync/me/status") or an absolute URL of this server.
  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                const std::vector<std::pair<std::string, std::string>>& headers = {}) const;
  Reply get(const std::string& target, const std::string& bearer = "") const;
  Reply post_json(const std::string& target, const json& body, const std::string& bearer = "", bool gzip = false) const;

  // Control API (throws unless the reply is 2xx).
  json control(const std::string& method, const std::string& path, const json& body = json::object()) const;
  Account create_account(const std::string& sub = "");
  void create_org(const std::string& slug, const std::string& name = "");
  void set_access(const std::string& slug, const std::string& sub, const std::string& access);
  std::string access_token(const std::string& credential) const;  // through /auth/token

  // The runner broker's fixtures.
  // The account's broker view {"sub", "access"?, "enabled"?, "configured"?, "allowAll"?, "webhookConfigured"?,
  // "repos"?, "defaultRepo"?, "discoveryError"?, "targets"?}; answers the account's config reply.
  json set_runner_broker(const json& broker);
  // The list of runners the broker answers for the account's target.
  void set_remote_runners(const std::string& sub, const std::string& target, const json& runners);
  // Queues a job {"sub", "target", "platform", "runId"?, "repository"?, "url"?, "jobName"?, "labels"?}.
  std::int64_t queue_runner_job(const json& job);
  json runner_jobs() const;    // [{"jobId", "sub", "target", "platform", "labels", "state", "claims", "releases"}]
  json runner_claims() const;  // the parked claims: [{"sub", "platforms", "labels", "waitSeconds"}]
  json runner_tokens() const;  // the tokens issued: [{"digest" (SHA-256 hex), "sub", "kind", "target"}]

  // Published bytes: served at `path` (letters, digits and "/._-" only) by GET with a Content-Length.
  void publish_file(const std::string& path, const std::string& bytes);
  // GET requests of the path since the server started.
  std::int64_t get_count(const std::string& path) const;

 private:
  void launch(unsigned short port = 0);

  Options options_;
  std::filesystem::path data_;
  bool own_data_ = false;
  std::string url_;
  unsigned short port_ = 0;
  int pid_ = -1;
  int stdout_fd_ = -1;
};

// A blocking WebSocket client.
class WsClient {
 public:
  WsClient(const DevServer& server, const std::string& path = "/v1/ws");
  ~WsClient();
  void send(const json& message);
  void send_text(const std::string& text);
  // The next text message, or nullopt when none arrived within the timeout. Throws when the socket closed.
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::optional<json> read_json(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until a message of this type arrives (skipping pings); throws on timeout.
  json expect(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Close code sent by the server, after read() threw.
  int close_code() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The blob sealing the client does before upload (AES-256-GCM, 12-byte nonce, tag appended).
std::string seal_blob(const std::string& key, const std::string& nonce, const std::string& plain);
std::string blake3_hex(const std::string& bytes);
std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);
std::string gzip(const std::string& bytes);

}  // namespace devserver::testing
