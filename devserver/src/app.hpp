#pragma once
// The server's state and request handling, independent of sockets: the HTTP layer (server.cpp) turns each
// request into a Request, asks App::handle for a Response and writes it back.
#include "devserver/src/db.hpp"
#include "devserver/src/json.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace devserver {

struct Request {
  std::string method;
  std::string target;  // as sent, with the query
  std::string path;    // before '?'
  std::map<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // after gzip decoding
  std::size_t wire_bytes = 0;

  std::string header(std::string_view name) const;  // case-insensitive; empty when absent
};

struct Response {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> head_length;  // Content-Length to announce for a HEAD reply
  bool drop = false;                          // close the connection without replying
  std::chrono::milliseconds delay{0};
  // A runner job claim with no job yet: the session waits for App::runner_claim_deadline, or until the
  // claim is woken, and then asks App::runner_claim_resume for the reply (without holding the I/O thread).
  std::optional<std::int64_t> parked_claim;
  // The runner job this reply hands out: queued again when the reply cannot be written.
  std::optional<std::int64_t> claimed_job;
};

Response reply_json(const json& body, unsigned status = 200);
Response reply_problem(unsigned status, std::string_view code, std::string_view detail);

struct Settings {
  std::int64_t token_ttl = 900;         // access tokens
  std::int64_t url_ttl = 3600;          // presigned pack URLs
  std::int64_t commit_ttl = 3600;       // upload slots
  std::int64_t device_interval = 5;     // device-code polling interval
  std::int64_t device_expires_in = 600;  // device-code lifetime
  std::int64_t ping_interval = 30;      // websocket pings
  bool push_mute = false;               // websockets opened meanwhile answer nothing and send no pings
  std::uint64_t max_pack_bytes = 64ull << 20;
};

// One websocket connection as the push hub sees it.
class PushClient {
 public:
  virtual ~PushClient() = default;
  virtual void send(std::string text) = 0;
  virtual void send_binary(std::string bytes) = 0;
  // A close frame; without a code the frame carries neither code nor reason.
  virtual void close(std::optional<std::uint16_t> code, std::string reason) = 0;
  // Ends the TCP connection without a close frame.
  virtual void drop() = 0;

  std::string sub;                                  // empty until "auth" succeeded
  std::int64_t token_exp = 0;
  std::map<std::int64_t, std::string> subscribed;  // namespace id -> the name the client used
  std::int64_t subscribes = 0, pongs = 0;           // messages received, for tests
};

// A namespace as one account reaches it.
struct NsRef {
  std::int64_t id = 0;
  std::string name;   // "me" or the slug
  std::string owner;  // "user:<sub>" or "org:<slug>"
  bool can_write = false;
};

struct FaultRule {
  std::string method;  // empty matches any
  std::string path;    // exact, or a prefix when it ends in '*'
  std::optional<unsigned> status;
  std::string body;
  std::string content_type = "application/problem+json";
  std::chrono::milliseconds delay{0};
  bool drop = false;
  std::int64_t times = 1;
  std::optional<std::string> location;  // a redirect's "Location"
};

struct DeviceCode {
  std::string device_code, user_code, hostname, client_name, os;
  std::int64_t expires_at = 0;
  std::int64_t interval = 5;
  std::string outcome = "pending";  // pending, approved, denied, expired
  bool slow_down = false;            // the next poll answers slow_down
  std::string sub;                   // who approved
  bool issued = false;
};

// A runner job claim waiting for a job (I/O thread only).
struct ParkedClaim {
  std::string sub;
  std::vector<std::string> platforms;
  std::map<std::string, std::vector<std::string>> labels;  // by platform, lower-cased
  std::int64_t wait_seconds = 0;
  std::chrono::steady_clock::time_point deadline;
  std::function<void()> wake;  // set by the waiting session
};

class App {
 public:
  App(std::filesystem::path data, bool test_control);

  // "http://127.0.0.1:PORT" (or https); presigned URLs and device links are built on it.
  void set_origin(std::string origin) { origin_ = std::move(origin); }
  const std::string& origin() const { return origin_; }
  const std::filesystem::path& data() const { return data_; }
  const Settings& settings() const { return settings_; }  // on the I/O thread, the only writer
  Settings settings_snapshot() const {                   // on any thread
    std::lock_guard lock(settings_mutex_);
    return settings_;
  }

  // Requests of the sync API and the pack storage do SQLite, hashing and file work that can take seconds
  // (a commit of hundreds of thousands of chunks): the HTTP layer runs them on worker threads, with their own
  // database connections, so that other clients are served meanwhile. Everything else runs on the I/O thread.
  static bool runs_on_worker(const Request& req);
  // Runs work on the I/O thread (push clients live there); set by the server, inline when unset.
  void set_io_poster(std::function<void(std::function<void()>)> post) { post_io_ = std::move(post); }

  // Upper bound for a request body by method and path; the HTTP layer refuses longer bodies with 413.
  std::uint64_t body_limit(std::string_view method, std::string_view path) const;
  // Fault scripted for this request, if any (consumed).
  std::optional<FaultRule> take_fault(const Request& req);
  Response handle(const Request& req);
  void log_request(const Request& req, unsigned status);

  // Push hub.
  void push_attach(PushClient* client) { clients_.insert(client); }
  void push_detach(PushClient* client) { clients_.erase(client); }
  void push_message(PushClient& client, std::string_view text);
  void push_close_all();

  // Parked runner claims (I/O thread). The session registers its wake-up, waits, and asks for the reply:
  // the job when one matches now, {"job": null} once the wait is over or the server stops, else none (the
  // claim stays parked). A claim whose client went away is abandoned; a job whose reply could not be written
  // is queued again.
  std::chrono::steady_clock::time_point runner_claim_deadline(std::int64_t claim) const;
  void runner_claim_wait(std::int64_t claim, std::function<void()> wake);
  std::optional<Response> runner_claim_resume(std::int64_t claim);
  void runner_claim_abandon(std::int64_t claim);
  void runner_job_unwritten(std::int64_t job);
  // Ends every parked claim at once (the server is stopping).
  void runner_claims_end();

 private:
  friend struct Sync;
  // Routing targets.
  Response sync_api(const Request& req, std::string_view ns, std::string_view rest);
  Response storage(const Request& req, std::string_view pack_key);
  Response auth_token(const Request& req);
  Response device_code(const Request& req);
  Response device_token(const Request& req);
  Response device_page(const Request& req);
  Response login_page(const Request& req);
  Response orgs(const Request& req);
  Response control(const Request& req, std::string_view rest);
  Response control_files(const Request& req);
  std::optional<Response> published_file(const Request& req);
  Response runners(const Request& req, std::string_view rest);
  Response runners_control(const Request& req, std::string_view rest, const json& body);

  // Runner broker helpers (runners.cpp).
  json runner_config(const std::string& sub);
  std::string runner_token(const std::string& sub, const std::string& kind, const std::string& target);
  std::optional<Response> runner_match(const ParkedClaim& claim);
  void runner_wake_claims();

  // Accounts and tokens.
  std::string create_account(const std::string& sub, const std::string& email);
  std::string mint_credential(const std::string& sub);
  std::optional<std::string> credential_sub(std::string_view credential);
  std::string mint_access_token(const std::string& sub);
  std::optional<std::pair<std::string, std::int64_t>> verify_access_token(std::string_view token);
  std::string bearer_sub(const Request& req);  // access token of the request, or BadRequest 401
  bool account_active(const std::string& sub);

  NsRef resolve_ns(const std::string& sub, std::string_view name);
  std::int64_t ns_id(const std::string& owner);
  std::string control_owner(const json& body);
  void bump_acl(std::int64_t ns);
  void notify_changes(std::int64_t ns);                  // any thread
  void send_changes(std::int64_t ns, std::int64_t seq);  // on the I/O thread

  std::string presign(std::string_view method, std::string_view path, std::int64_t expires) const;
  bool presigned_ok(const Request& req, std::string_view method, std::string* why) const;

  std::filesystem::path data_;
  bool test_control_;
  std::string origin_;
  Connections db_;
  std::string jwt_key_, url_key_;
  Settings settings_;
  mutable std::mutex settings_mutex_;  // held by the I/O thread's writes and by snapshots
  std::function<void(std::function<void()>)> post_io_;
  std::vector<FaultRule> faults_;
  std::deque<json> request_log_;
  std::map<std::string, DeviceCode> device_codes_;  // by device code
  std::map<std::string, std::string> files_;        // published with /_control/files, by path (I/O thread)
  std::map<std::string, std::int64_t> gets_;        // GET requests by path (I/O thread)
  std::set<PushClient*> clients_;
  std::map<std::int64_t, ParkedClaim> claims_;  // parked runner claims by id
  std::int64_t next_claim_ = 1;
  bool claims_ended_ = false;
};

}  // namespace devserver
