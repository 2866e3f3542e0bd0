/*
 * Routes each parsed request by path to its handler and returns a reply, turning standard
 * exceptions into problem replies. It also holds what those handlers share: accounts and
 * credentials, signed access tokens, namespace lookup with change notices, and presigned storage
 * URLs. The constructor must run first, since it creates the tables and derives both signing keys
 * from one stored secret. A credential leads to an account, an access token names that account on
 * later requests, and the account then decides which namespaces can be reached. Sync and storage
 * requests may run on worker threads, so change notices are posted back to the I/O thread that
 * owns the push clients.
 */
#include "devserver/src/app.hpp"

#include "devserver/src/util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>

namespace devserver {
namespace {

// Runs on every start, so each statement must be harmless when repeated. IF NOT EXISTS leaves an
// existing table as it is: a column added here doesn't reach a database that already has the
// table.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  sub TEXT PRIMARY KEY, email TEXT NOT NULL, disabled INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS credentials (
  digest TEXT PRIMARY KEY, sub TEXT NOT NULL REFERENCES accounts(sub), revoked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS orgs (slug TEXT PRIMARY KEY, name TEXT);
CREATE TABLE IF NOT EXISTS members (
  slug TEXT NOT NULL REFERENCES orgs(slug), sub TEXT NOT NULL REFERENCES accounts(sub),
  access TEXT NOT NULL CHECK (access IN ('read', 'write')), PRIMARY KEY (slug, sub));
CREATE TABLE IF NOT EXISTS namespaces (
  id INTEGER PRIMARY KEY AUTOINCREMENT, owner TEXT NOT NULL UNIQUE, last_seq INTEGER NOT NULL DEFAULT 0,
  min_retained_seq INTEGER NOT NULL DEFAULT 0, acl_seq INTEGER NOT NULL DEFAULT 1, feed_limit INTEGER);
CREATE TABLE IF NOT EXISTS files (
  ns INTEGER NOT NULL, file_id TEXT NOT NULL, path TEXT NOT NULL, kind TEXT NOT NULL, version INTEGER NOT NULL,
  hash TEXT, chunks TEXT, size INTEGER, mtime TEXT NOT NULL DEFAULT '', deleted INTEGER NOT NULL DEFAULT 0,
  seq INTEGER NOT NULL, actor_sub TEXT, actor_device TEXT, PRIMARY KEY (ns, file_id));
DROP INDEX IF EXISTS files_by_path;
CREATE INDEX IF NOT EXISTS files_at_path ON files (ns, path, deleted, seq);
CREATE INDEX IF NOT EXISTS files_by_seq ON files (ns, seq);
CREATE TABLE IF NOT EXISTS versions (
  ns INTEGER NOT NULL, file_id TEXT NOT NULL, version INTEGER NOT NULL, op TEXT NOT NULL, path TEXT NOT NULL,
  kind TEXT NOT NULL, hash TEXT, chunks TEXT, size INTEGER, mtime TEXT NOT NULL DEFAULT '', actor_sub TEXT,
  actor_device TEXT, committed_at TEXT NOT NULL, PRIMARY KEY (ns, file_id, version));
CREATE TABLE IF NOT EXISTS blobs (
  ns INTEGER NOT NULL, hash TEXT NOT NULL, size INTEGER NOT NULL, inline BLOB, pack_key TEXT, offset INTEGER,
  length INTEGER, key BLOB, nonce BLOB, PRIMARY KEY (ns, hash));
CREATE TABLE IF NOT EXISTS packs (
  pack_key TEXT PRIMARY KEY, ns INTEGER NOT NULL, commit_id TEXT NOT NULL, size INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL CHECK (state IN ('open', 'stored')));
CREATE TABLE IF NOT EXISTS commits (
  id TEXT PRIMARY KEY, ns INTEGER NOT NULL, sub TEXT NOT NULL, device TEXT, entries TEXT NOT NULL,
  pack_key TEXT NOT NULL, expires_at INTEGER NOT NULL, state TEXT NOT NULL CHECK (state IN ('open', 'done')));
CREATE TABLE IF NOT EXISTS commit_blobs (
  commit_id TEXT NOT NULL, hash TEXT NOT NULL, size INTEGER, key BLOB NOT NULL, nonce BLOB NOT NULL,
  PRIMARY KEY (commit_id, hash));
CREATE TABLE IF NOT EXISTS runner_brokers (
  sub TEXT PRIMARY KEY REFERENCES accounts(sub), access INTEGER NOT NULL, enabled INTEGER NOT NULL,
  configured INTEGER NOT NULL, allow_all INTEGER NOT NULL, webhook_configured INTEGER NOT NULL,
  repos TEXT NOT NULL, default_repo TEXT NOT NULL, discovery_error TEXT);
CREATE TABLE IF NOT EXISTS runner_targets (
  sub TEXT NOT NULL, position INTEGER NOT NULL, target TEXT NOT NULL, kind TEXT NOT NULL, url TEXT NOT NULL,
  private INTEGER NOT NULL, PRIMARY KEY (sub, position));
CREATE TABLE IF NOT EXISTS runner_lists (
  sub TEXT NOT NULL, target TEXT NOT NULL, runners TEXT NOT NULL, PRIMARY KEY (sub, target));
CREATE TABLE IF NOT EXISTS runner_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT, sub TEXT NOT NULL, run_id INTEGER NOT NULL, target TEXT NOT NULL,
  repository TEXT NOT NULL, url TEXT NOT NULL, platform TEXT NOT NULL, job_name TEXT NOT NULL,
  labels TEXT NOT NULL, queued_at INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('queued', 'claimed')), claims INTEGER NOT NULL DEFAULT 0,
  releases INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS runner_tokens (
  digest TEXT PRIMARY KEY, sub TEXT NOT NULL, kind TEXT NOT NULL, target TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
)sql";

// The server secret: 32 random bytes made on first start, kept owner-only under the data folder.
std::string load_secret(const std::filesystem::path& file) {
  // A missing file gives a failed stream and so an empty string, which takes the same path as a
  // file of the wrong length: a new secret is made. Replacing the secret invalidates every access
  // token and presigned URL issued before.
  std::ifstream in(file, std::ios::binary);
  std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (secret.size() == 32) return secret;
  secret = random_bytes(32);
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  // Written and synced under a temporary name first, so that a crash halfway can't leave a
  // truncated secret under the real name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, secret.data(), secret.size()) != ssize_t(secret.size()) || ::fsync(fd) != 0)
    throw std::runtime_error("can't write " + tmp.string());
  ::close(fd);
  std::filesystem::rename(tmp, file);
  return secret;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char holds for
  // bytes above 127 where char is signed.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The first match wins when a header is repeated. A header sent with an empty value looks the same
// as an absent one.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return {};
}

Response reply_json(const json& body, unsigned status) {
  Response r;
  r.status = status;
  // The replace handler puts U+FFFD in place of invalid UTF-8. The default handler would throw,
  // and one bad byte in a stored path or name would then fail the whole reply.
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

Response reply_problem(unsigned status, std::string_view code, std::string_view detail) {
  Response r;
  r.status = status;
  r.content_type = "application/problem+json";
  r.body = problem_body(status, code, detail);
  return r;
}

App::App(std::filesystem::path data, bool test_control)
    : data_(std::move(data)), test_control_(test_control), db_((data_ / "devserver.sqlite").string()) {
  std::filesystem::create_directories(data_ / "packs");
  db_.exec(kSchema);
  std::string secret = load_secret(data_ / "secret");
  // Each key is the HMAC of a different label under the same secret, so a signature made for a URL
  // can't pass as a token signature, or the reverse. Changing a label has the effect of changing
  // that key.
  jwt_key_ = hmac_sha256(secret, "access tokens");
  url_key_ = hmac_sha256(secret, "presigned urls");
}

// These prefixes must stay in step with the routes in handle: a handler reached through them runs
// off the I/O thread and can't touch members that belong to that thread without posting.
bool App::runs_on_worker(const Request& req) {
  return req.path.starts_with("/v1/sync/") || req.path.starts_with("/storage/");
}

std::uint64_t App::body_limit(std::string_view method, std::string_view path) const {
  // Only pack uploads follow the configurable limit, 64 MiB by default. Everything else gets 32 <<
  // 20 = 33,554,432 bytes.
  if (method == "PUT" && path.starts_with("/storage/")) return settings_.max_pack_bytes;
  return 32ull << 20;
}

std::optional<FaultRule> App::take_fault(const Request& req) {
  // Rules are tried in the order they are stored, and the first match is used, so an earlier broad
  // rule hides a later narrow one until it is used up.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != req.method) continue;
    bool match = it->path.ends_with('*') ? req.path.starts_with(std::string_view(it->path).substr(0, it->path.size() - 1))
                                         : req.path == it->path;
    if (!match) continue;
    // Copied before the count drops, because erase destroys the element. With times = 2 the first
    // hit leaves 1 and the second removes the rule; a rule stored with 0 still fires once.
    FaultRule rule = *it;
    if (--it->times <= 0) faults_.erase(it);
    return rule;
  }
  return std::nullopt;
}

void App::log_request(const Request& req, unsigned status) {
  // Standard error: one line, the path without its query (presigned signatures stay out of the log).
  std::cerr << "devserver: " << req.method << ' ' << req.path << ' ' << status << ' ' << req.wire_bytes << '\n';
  // Everything below is kept only under test control, and control calls are left out, so that
  // reading the log or the counters doesn't change them.
  if (!test_control_ || req.path.starts_with("/_control/")) return;
  if (req.method == "GET") ++gets_[req.path];
  json entry;
  entry["method"] = req.method;
  entry["path"] = req.path;
  json query = json::object();
  // The signature would let a reader of the log use the URL until it expires, so only its presence
  // is recorded.
  for (const auto& [k, v] : req.query) query[k] = (k == "sig") ? "<redacted>" : v;
  entry["query"] = query;
  json headers = json::object();
  for (const auto& [k, v] : req.headers) {
    // Lower-casing gives tests one spelling to look up. Headers that repeat a name collapse into
    // one entry holding the last value.
    std::string name = lower(k);
    headers[name] = (name == "authorization" || name == "cookie") ? std::string("<redacted>") : v;
  }
  entry["headers"] = headers;
  entry["bodyBytes"] = req.wire_bytes;
  entry["status"] = status;
  request_log_.push_back(std::move(entry));
  // Bounds the memory: from the 10,001st entry on, each new one pushes out the oldest.
  if (request_log_.size() > 10000) request_log_.pop_front();
}

Response App::handle(const Request& req) {
  try {
    std::string_view path = req.path;
    // Answered without a body, announcing a Content-Length of 0. A HEAD on another path goes
    // through the routing below.
    if (req.method == "HEAD" && (path == "/" || path.empty())) {
      Response r;
      r.content_type = "text/plain";
      r.head_length = 0;
      return r;
    }
    if (path.starts_with("/v1/sync/")) {
      std::string_view rest = path.substr(9);
      // Splits the namespace from the endpoint: "/v1/sync/me/changes" gives "me" and "changes".
      // Without a second slash there is no endpoint, hence the 404. The number in each substr is
      // the length of the prefix just matched and must change with it.
      auto slash = rest.find('/');
      if (slash == std::string_view::npos) return reply_problem(404, "not_found", "no such endpoint");
      return sync_api(req, rest.substr(0, slash), rest.substr(slash + 1));
    }
    if (path.starts_with("/storage/")) return storage(req, path.substr(9));
    if (path == "/auth/token") return auth_token(req);
    if (path == "/auth/device/code") return device_code(req);
    if (path == "/auth/device/token") return device_token(req);
    if (path == "/device") return device_page(req);
    if (path == "/login") return login_page(req);
    if (path == "/orgs") return orgs(req);
    if (path.starts_with("/v1/runners/github/")) return runners(req, path.substr(19));
    if (path.starts_with("/_control/")) {
      // The same reply as for an unknown path, so a server without test control doesn't reveal
      // that these routes exist.
      if (!test_control_) return reply_problem(404, "not_found", "no such endpoint");
      return control(req, path.substr(10));
    }
    // Reached by a request that arrives here as plain HTTP instead of a websocket upgrade.
    if (path == "/v1/ws") return reply_problem(426, "upgrade_required", "this endpoint takes a websocket");
    // Looked up last, so a published file can't shadow any of the routes above.
    if (auto file = published_file(req)) return std::move(*file);
    return reply_problem(404, "not_found", "no such endpoint");
  } catch (const BadRequest& e) {
    return reply_problem(e.status, e.code, e.what());
  } catch (const DbError& e) {
    // The details go to standard error only; the client gets a fixed text.
    std::cerr << "devserver: database error: " << e.what() << '\n';
    return reply_problem(500, "internal", "database error");
  } catch (const std::exception& e) {
    std::cerr << "devserver: internal error: " << e.what() << '\n';
    return reply_problem(500, "internal", "internal error");
  }
}

// ---- accounts, credentials and access tokens ----

std::string App::create_account(const std::string& sub, const std::string& email) {
  // A plain INSERT, so a sub that already exists violates the primary key, whereas an existing
  // namespace row for the same owner is kept.
  db_.run("INSERT INTO accounts (sub, email) VALUES (?1, ?2)", {sub, email});
  db_.run("INSERT OR IGNORE INTO namespaces (owner) VALUES (?1)", {"user:" + sub});
  return sub;
}

// The return value is the only copy of the credential in clear. The table holds its SHA-256
// digest, so a lost credential can't be read back, only replaced.
std::string App::mint_credential(const std::string& sub) {
  std::string credential = "vlc_" + base64url(random_bytes(32));
  db_.run("INSERT INTO credentials (digest, sub, created_at) VALUES (?1, ?2, ?3)",
          {sha256_hex(credential), sub, std::int64_t(unix_now())});
  return credential;
}

// An unknown account counts as inactive, because step finds no row.
bool App::account_active(const std::string& sub) {
  auto st = db_.prepare("SELECT disabled FROM accounts WHERE sub = ?1");
  st.bind(1, sub);
  return st.step() && st.i64(0) == 0;
}

std::optional<std::string> App::credential_sub(std::string_view credential) {
  // Revocation and disabling are both checked in the query, so either one takes effect at the next
  // lookup.
  auto st = db_.prepare(
      "SELECT c.sub FROM credentials c JOIN accounts a ON a.sub = c.sub "
      "WHERE c.digest = ?1 AND c.revoked = 0 AND a.disabled = 0");
  st.bind(1, sha256_hex(credential));
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

std::string App::mint_access_token(const std::string& sub) {
  std::int64_t now = unix_now();
  json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  // With the default lifetime of 900, a token made at 1000 carries exp 1900. The random jti keeps
  // two tokens made for one account in the same second distinct.
  json payload = {{"sub", sub}, {"iat", now}, {"exp", now + settings_.token_ttl}, {"jti", random_hex(8)}};
  std::string signing = base64url(header.dump()) + "." + base64url(payload.dump());
  return signing + "." + base64url(hmac_sha256(jwt_key_, signing));
}

std::optional<std::pair<std::string, std::int64_t>> App::verify_access_token(std::string_view token) {
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused.
  auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
  auto sig = unbase64url(token.substr(d2 + 1));
  // The signature covers the encoded text as received and is checked before any of it is decoded
  // or parsed.
  if (!sig || !equal_constant_time(*sig, hmac_sha256(jwt_key_, token.substr(0, d2)))) return std::nullopt;
  auto header = unbase64url(token.substr(0, d1));
  auto payload = unbase64url(token.substr(d1 + 1, d2 - d1 - 1));
  if (!header || !payload) return std::nullopt;
  // With exceptions turned off, malformed JSON yields a discarded value, which fails the is_object
  // tests below.
  json h = json::parse(*header, nullptr, false);
  json p = json::parse(*payload, nullptr, false);
  if (!h.is_object() || h.value("alg", "") != "HS256" || !p.is_object()) return std::nullopt;
  auto sub = p.find("sub");
  auto exp = p.find("exp");
  if (sub == p.end() || !sub->is_string() || exp == p.end() || !exp->is_number_integer()) return std::nullopt;
  // A token is already expired in the second that equals exp.
  if (exp->get<std::int64_t>() <= unix_now()) return std::nullopt;
  std::string s = sub->get<std::string>();
  // Looked up on each verification, so disabling an account cuts off its tokens before they
  // expire.
  if (!account_active(s)) return std::nullopt;
  return std::make_pair(s, exp->get<std::int64_t>());
}

std::string App::bearer_sub(const Request& req) {
  std::string auth = req.header("Authorization");
  // The scheme is matched case-sensitively, and a length of 7 means "Bearer " with nothing after
  // it. A missing token and a rejected one get different codes, both with status 401.
  if (!auth.starts_with("Bearer ") || auth.size() == 7)
    throw BadRequest(401, "unauthorized", "an access token is required");
  auto verified = verify_access_token(std::string_view(auth).substr(7));
  if (!verified) throw BadRequest(401, "invalid_token", "the access token is invalid or expired");
  return verified->first;
}

// ---- namespaces ----

std::int64_t App::ns_id(const std::string& owner) {
  // Read first: a reader must not wait for the write lock that a long commit holds.
  auto find = [&]() -> std::optional<std::int64_t> {
    auto st = db_.prepare("SELECT id FROM namespaces WHERE owner = ?1");
    st.bind(1, owner);
    if (!st.step()) return std::nullopt;
    return st.i64(0);
  };
  if (auto id = find()) return *id;
  // Another thread may insert the same owner after the first lookup. OR IGNORE together with the
  // UNIQUE owner makes that harmless, and the second lookup returns whichever row won.
  db_.run("INSERT OR IGNORE INTO namespaces (owner) VALUES (?1)", {owner});
  return *find();
}

NsRef App::resolve_ns(const std::string& sub, std::string_view name) {
  NsRef ref;
  ref.name = std::string(name);
  // "me" is tested before the organizations, so an organization with that slug can't be reached by
  // it.
  if (name == "me") {
    ref.owner = "user:" + sub;
    ref.can_write = true;
  } else {
    auto st = db_.prepare("SELECT m.access FROM orgs o JOIN members m ON m.slug = o.slug WHERE o.slug = ?1 AND m.sub = ?2");
    st.bind(1, std::string(name)).bind(2, sub);
    // An organization that doesn't exist and one the account isn't a member of give the same
    // reply.
    if (!st.step()) throw BadRequest(404, "namespace_not_found", "no namespace " + std::string(name) + " for this account");
    ref.owner = "org:" + std::string(name);
    ref.can_write = st.text(0) == "write";
  }
  // The prefix in owner keeps a user and an organization of the same name apart. The row is
  // created here on first use, so a new organization needs no namespace beforehand.
  ref.id = ns_id(ref.owner);
  return ref;
}

void App::bump_acl(std::int64_t ns) { db_.run("UPDATE namespaces SET acl_seq = acl_seq + 1 WHERE id = ?1", {ns}); }

void App::notify_changes(std::int64_t ns) {
  // The sequence number is read on the calling thread before posting, so the change must be stored
  // by the time this is called.
  auto st = db_.prepare("SELECT last_seq FROM namespaces WHERE id = ?1");
  st.bind(1, ns);
  if (!st.step()) return;
  std::int64_t seq = st.i64(0);
  if (post_io_) {
    // The posted work captures this, so the App must outlive whatever is still queued on the I/O
    // thread.
    post_io_([this, ns, seq] { send_changes(ns, seq); });
  } else {
    send_changes(ns, seq);
  }
}

void App::send_changes(std::int64_t ns, std::int64_t seq) {
  // Loops over a copy, so that a push_detach during send can't invalidate the iteration.
  std::vector<PushClient*> targets(clients_.begin(), clients_.end());
  for (PushClient* c : targets) {
    auto it = c->subscribed.find(ns);
    if (it == c->subscribed.end()) continue;
    json msg;
    msg["type"] = "changes";
    // Clients know a namespace by the name they subscribed with, such as "me", not by its id.
    msg["ns"] = it->second;
    msg["seq"] = seq;
    c->send(msg.dump());
  }
}

// ---- presigned storage URLs ----

std::string App::presign(std::string_view method, std::string_view path, std::int64_t expires) const {
  // Method, path and expiry are signed together, so a URL made for GET doesn't work for PUT, and
  // its expiry can't be moved. The origin is not part of the signed text. presigned_ok must build
  // exactly the same string.
  std::string data = std::string(method) + "\n" + std::string(path) + "\n" + std::to_string(expires);
  return origin_ + std::string(path) + "?expires=" + std::to_string(expires) + "&sig=" + hex(hmac_sha256(url_key_, data));
}

bool App::presigned_ok(const Request& req, std::string_view method, std::string* why) const {
  auto e = req.query.find("expires");
  auto s = req.query.find("sig");
  // At most 18 digits always fit in 64 bits, so the stoll below can't overflow, and the digit
  // check rules out signs and spaces.
  if (e == req.query.end() || s == req.query.end() || e->second.empty() || e->second.size() > 18 ||
      !std::all_of(e->second.begin(), e->second.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    *why = "bad_signature";
    return false;
  }
  std::string data = std::string(method) + "\n" + req.path + "\n" + e->second;
  // Checked before the expiry, so "url_expired" is reported only for a URL whose signature is
  // right.
  if (!equal_constant_time(s->second, hex(hmac_sha256(url_key_, data)))) {
    *why = "bad_signature";
    return false;
  }
  if (std::stoll(e->second) <= unix_now()) {
    *why = "url_expired";
    return false;
  }
  return true;
}

}  // namespace devserver
