// The runner broker, as a fixture of its protocol: per account a broker view (access, enabled, configured,
// allow-all, webhook, repositories, default repository, discovery error), its targets, the runner lists of
// its targets, queued jobs and the tokens issued. Test control scripts all of it; nothing here contacts the
// code-hosting site. Every route runs on the I/O thread, parked claims included.
#include "devserver/src/app.hpp"
#include "devserver/src/util.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>

namespace devserver {
namespace {

constexpr std::int64_t kTokenTtl = 3600;  // seconds a registration or removal token lasts
constexpr std::int64_t kMaxWait = 60;     // the longest a claim is held open

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "org:acme" becomes "acme"; "acme/tool" stays as it is.
std::string without_org(std::string_view target) {
  return std::string(target.starts_with("org:") ? target.substr(4) : target);
}

std::string code_host_url(std::string_view target) { return "https://github.com/" + without_org(target); }

std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool get_bool(const json& body, const char* key, bool fallback) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw BadRequest(400, "bad_request", std::string("\"") + key + "\" must be true or false");
  return it->get<bool>();
}

std::int64_t get_int(const json& body, const char* key, std::int64_t fallback) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  // is_number_integer also holds for unsigned numbers. One above INT64_MAX, such as
  // 9223372036854775808, would turn negative in the conversion below, so it is refused.
  if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
    throw BadRequest(400, "bad_request", std::string("\"") + key + "\" must be a 64-bit integer");
  return it->get<std::int64_t>();
}

// A list of strings; absent or null: empty.
json string_list(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return json::array();
  if (!it->is_array() || !std::all_of(it->begin(), it->end(), [](const json& e) { return e.is_string(); }))
    throw BadRequest(400, "bad_request", std::string("\"") + key + "\" must be a list of strings");
  return *it;
}

bool known_platform(std::string_view platform) { return platform == "linux" || platform == "macos"; }

json parse_object(const Request& req) {
  json body = parse_strict(req.body);
  if (!body.is_object()) throw BadRequest(400, "bad_request", "the body is not a JSON object");
  return body;
}

// The defaults stand for an account without a stored broker: runner_config answers with them when
// there is no row.
struct Broker {
  bool access = false, enabled = false, configured = false, allow_all = false, webhook = false;
  json repos = json::array();
  std::string default_repo;
  std::optional<std::string> discovery_error;
};

std::optional<Broker> broker_of(Connections& db, const std::string& sub) {
  auto st = db.prepare(
      "SELECT access, enabled, configured, allow_all, webhook_configured, repos, default_repo, discovery_error "
      "FROM runner_brokers WHERE sub = ?1");
  st.bind(1, sub);
  if (!st.step()) return std::nullopt;
  Broker b;
  b.access = st.i64(0) != 0;
  b.enabled = st.i64(1) != 0;
  b.configured = st.i64(2) != 0;
  b.allow_all = st.i64(3) != 0;
  b.webhook = st.i64(4) != 0;
  // With exceptions off, malformed text yields a discarded value; that is not an array, so the
  // next line turns it into an empty list.
  b.repos = json::parse(st.text(5), nullptr, false);
  if (!b.repos.is_array()) b.repos = json::array();
  b.default_repo = st.text(6);
  // Unlike default_repo, where NULL reads as "", this keeps NULL apart from an empty message:
  // runner_config leaves the member out for NULL.
  b.discovery_error = st.opt_text(7);
  return b;
}

json targets_of(Connections& db, const std::string& sub) {
  json list = json::array();
  auto st = db.prepare("SELECT target, kind, url, private FROM runner_targets WHERE sub = ?1 ORDER BY position");
  st.bind(1, sub);
  while (st.step()) {
    json t;
    t["target"] = st.text(0);
    t["kind"] = st.text(1);
    t["url"] = st.text(2);
    t["private"] = st.i64(3) != 0;
    list.push_back(std::move(t));
  }
  return list;
}

}  // namespace

// Builds the configuration that both the account's own route and the control route return, the
// latter right after storing a broker.
json App::runner_config(const std::string& sub) {
  Broker b = broker_of(db_, sub).value_or(Broker{});
  auto queued = db_.prepare("SELECT count(*) FROM runner_jobs WHERE sub = ?1 AND state = 'queued'");
  queued.bind(1, sub);
  // A count without grouping yields exactly one row, so the result needs no check.
  queued.step();
  json out;
  out["enabled"] = b.enabled;
  out["configured"] = b.configured;
  out["allowAll"] = b.allow_all;
  out["webhookConfigured"] = b.webhook;
  out["queuedJobs"] = queued.i64(0);
  out["repos"] = b.repos;
  out["defaultRepo"] = b.default_repo;
  out["targets"] = targets_of(db_, sub);
  if (b.discovery_error) out["discoveryError"] = *b.discovery_error;
  return out;
}

// Issues a token for a target and records it. The caller gets the sole copy of the plain text; the
// table holds its digest, kind, target and expiry.
std::string App::runner_token(const std::string& sub, const std::string& kind, const std::string& target) {
  std::string token = "VLR" + random_hex(16);
  // Uppercased before the digest is taken, so that hashing the token as handed out gives the
  // stored digest.
  for (char& c : token) c = char(std::toupper(static_cast<unsigned char>(c)));
  // Kept as a digest: the fixture needs to tell which token went where, not the token itself.
  db_.run("INSERT INTO runner_tokens (digest, sub, kind, target, expires_at) VALUES (?1, ?2, ?3, ?4, ?5)",
          {sha256_hex(token), sub, kind, target, unix_now() + kTokenTtl});
  return token;
}

// Gives the claim the queued job with the lowest id that fits it, marks that job claimed and
// builds the reply with a fresh registration token; nullopt when none fits. Used both when a claim
// arrives and each time a parked one is resumed.
std::optional<Response> App::runner_match(const ParkedClaim& claim) {
  auto st = db_.prepare(
      "SELECT id, run_id, target, repository, url, platform, job_name, labels, queued_at FROM runner_jobs "
      "WHERE sub = ?1 AND state = 'queued' ORDER BY id");
  st.bind(1, claim.sub);
  while (st.step()) {
    std::string platform = st.text(5);
    if (std::find(claim.platforms.begin(), claim.platforms.end(), platform) == claim.platforms.end()) continue;
    auto offered = claim.labels.find(platform);
    json labels = json::parse(st.text(7), nullptr, false);
    if (!labels.is_array()) continue;
    // Each label of the job must be among those the claim offers for the job's platform; extra
    // offers do not matter. A job labelled ["Linux", "gpu"] fits an offer of linux, gpu and x64,
    // but not one of linux and x64. The claim's labels were lowercased when it was read, so just
    // the job's are lowercased here. A job without labels fits on its platform alone.
    bool all = std::all_of(labels.begin(), labels.end(), [&](const json& label) {
      if (!label.is_string() || offered == claim.labels.end()) return false;
      return std::find(offered->second.begin(), offered->second.end(), lower(label.get<std::string>())) !=
             offered->second.end();
    });
    if (!all) continue;
    std::int64_t id = st.i64(0);
    json job;
    job["jobId"] = id;
    job["runId"] = st.i64(1);
    job["target"] = st.text(2);
    job["repository"] = st.text(3);
    job["url"] = st.text(4);
    job["platform"] = platform;
    job["jobName"] = st.text(6);
    job["labels"] = labels;
    job["queuedAt"] = rfc3339(st.i64(8));
    // Copied before the reset, after which the row can no longer be read.
    std::string target = st.text(2);
    // Ends the read before the write. In WAL mode a connection whose open read has been overtaken
    // by another connection's commit cannot go on to write.
    st.reset();
    // No test of the state is made here: this relies on the routes sharing one thread, so that no
    // other claim comes between the SELECT and this update.
    db_.run("UPDATE runner_jobs SET state = 'claimed', claims = claims + 1 WHERE id = ?1", {id});
    job["registrationToken"] = runner_token(claim.sub, "registration", target);
    job["expiresAt"] = rfc3339_millis(unix_millis() + kTokenTtl * 1000);
    json out;
    out["job"] = std::move(job);
    Response r = reply_json(out);
    // Travels with the reply so that the job can be named to runner_job_unwritten if the reply
    // does not get out.
    r.claimed_job = id;
    return r;
  }
  return std::nullopt;
}

void App::runner_wake_claims() {
  // The callbacks are copied first because a wake may lead to runner_claim_resume, which erases
  // from claims_ and would upset a loop over it. They stay stored in the claims, so a claim that
  // finds no job can be woken again.
  std::vector<std::function<void()>> wakes;
  for (const auto& [_, claim] : claims_)
    if (claim.wake) wakes.push_back(claim.wake);
  for (auto& wake : wakes) wake();
}

std::chrono::steady_clock::time_point App::runner_claim_deadline(std::int64_t claim) const {
  auto it = claims_.find(claim);
  // An unknown claim is due now, so that whoever waits for it resumes at once and gets the empty
  // answer.
  return it == claims_.end() ? std::chrono::steady_clock::now() : it->second.deadline;
}

// Stores the callback that runner_wake_claims calls when a job may have become available. When the
// claim is gone or claims have ended, it is called right here, as no later event would do so.
void App::runner_claim_wait(std::int64_t claim, std::function<void()> wake) {
  auto it = claims_.find(claim);
  if (it == claims_.end() || claims_ended_) {
    wake();
    return;
  }
  it->second.wake = std::move(wake);
}

// Tries a parked claim again. A returned response ends the claim and removes it; nullopt means it
// stays parked and keeps its deadline.
std::optional<Response> App::runner_claim_resume(std::int64_t claim) {
  json none;
  none["job"] = nullptr;
  auto it = claims_.find(claim);
  if (it == claims_.end()) return reply_json(none);
  try {
    // Matching comes before the deadline test, so a job queued just before the time ran out is
    // still handed over.
    if (auto found = runner_match(it->second)) {
      claims_.erase(it);
      return found;
    }
  } catch (const std::exception&) {
    // Removed on failure too; otherwise the claim would stay listed after its request had been
    // answered.
    claims_.erase(it);
    return reply_problem(500, "internal", "internal error");
  }
  if (claims_ended_ || std::chrono::steady_clock::now() >= it->second.deadline) {
    claims_.erase(it);
    return reply_json(none);
  }
  return std::nullopt;
}

// Drops a claim without a reply. Erasing an unknown id does nothing, so this may follow a resume
// that already ended the claim.
void App::runner_claim_abandon(std::int64_t claim) { claims_.erase(claim); }

// Puts back a job whose claim reply was not delivered. The state test leaves alone a job that has
// been released meanwhile. `claims` keeps its count and `releases` is not raised, as the account
// did not release it.
void App::runner_job_unwritten(std::int64_t job) {
  db_.run("UPDATE runner_jobs SET state = 'queued' WHERE id = ?1 AND state = 'claimed'", {job});
  runner_wake_claims();
}

void App::runner_claims_end() {
  // Set before the wakes, so that a claim resumed by them sees it and is answered without a job
  // instead of staying parked.
  claims_ended_ = true;
  runner_wake_claims();
}

// Answers the account's routes, with `rest` being the path after the common prefix. An account
// without a broker row or without access gets the same 404 for each route. In the routes that use
// them, the checks run in the order method, configured, body or query, repository, so a wrong
// method gives 405 even when the broker is not configured.
Response App::runners(const Request& req, std::string_view rest) {
  const std::string sub = bearer_sub(req);
  std::optional<Broker> broker = broker_of(db_, sub);
  if (!broker || !broker->access)
    return reply_problem(404, "runners_not_enabled", "the runner broker is not enabled for this account");
  auto method = [&](const char* wanted) {
    if (req.method != wanted) throw BadRequest(405, "method_not_allowed", std::string("use ") + wanted);
  };
  auto configured = [&] {
    if (!broker->configured)
      throw BadRequest(503, "runners_unconfigured", "the server's GitHub App is not configured");
  };
  // Lets a repository through when the broker allows all or when it equals a target or a listed
  // repository, ignoring case. Whole names are compared: a target "org:acme" admits "org:acme" but
  // not "acme/tool".
  auto allowed = [&](const std::string& repo) {
    if (repo.empty()) throw BadRequest(400, "bad_request", "\"repo\" must not be empty");
    if (broker->allow_all) return;
    const std::string key = lower(repo);
    for (const auto& t : targets_of(db_, sub))
      if (lower(t["target"].get<std::string>()) == key) return;
    for (const auto& r : broker->repos)
      if (lower(r.get<std::string>()) == key) return;
    throw BadRequest(403, "forbidden_repo", "repository " + repo + " is not allowed for this account");
  };

  if (rest == "config") {
    method("GET");
    return reply_json(runner_config(sub));
  }
  if (rest == "targets") {
    method("GET");
    json out;
    out["targets"] = targets_of(db_, sub);
    return reply_json(out);
  }
  if (rest == "registration-token" || rest == "remove-token") {
    method("POST");
    configured();
    json body = parse_object(req);
    std::string repo = get_string(body, "repo");
    allowed(repo);
    // The derived address is a fallback; a target stored under this name replaces it with its own
    // url in the loop below.
    std::string url = code_host_url(repo);
    for (const auto& t : targets_of(db_, sub))
      if (lower(t["target"].get<std::string>()) == lower(repo)) url = t["url"].get<std::string>();
    json out;
    out["repo"] = repo;
    out["url"] = url;
    out["token"] = runner_token(sub, rest == "registration-token" ? "registration" : "remove", repo);
    out["expiresAt"] = rfc3339_millis(unix_millis() + kTokenTtl * 1000);
    return reply_json(out);
  }
  if (rest == "runners") {
    method("GET");
    configured();
    auto repo = req.query.find("repo");
    if (repo == req.query.end()) throw BadRequest(400, "bad_request", "the query needs \"repo\"");
    allowed(repo->second);
    // NOCASE makes the lookup ignore ASCII case as allowed() does, so a name accepted there also
    // finds its list here.
    auto st = db_.prepare("SELECT runners FROM runner_lists WHERE sub = ?1 AND target = ?2 COLLATE NOCASE");
    st.bind(1, sub).bind(2, repo->second);
    json out;
    out["runners"] = st.step() ? json::parse(st.text(0)) : json::array();
    return reply_json(out);
  }
  if (rest == "jobs/claim") {
    method("POST");
    configured();
    json body = parse_object(req);
    // Built in full before anything is matched or parked, so a bad field is refused without
    // touching a job.
    ParkedClaim claim;
    claim.sub = sub;
    const json& platforms = require(body, "platforms");
    if (!platforms.is_array()) throw BadRequest(400, "bad_request", "\"platforms\" must be a list");
    for (const auto& p : platforms) {
      if (!p.is_string() || !known_platform(p.get<std::string>()))
        throw BadRequest(400, "bad_request", "\"platforms\" holds linux and macos only");
      claim.platforms.push_back(p.get<std::string>());
    }
    const json& labels = require(body, "labels");
    if (!labels.is_object()) throw BadRequest(400, "bad_request", "\"labels\" must be an object");
    for (const auto& [platform, list] : labels.items()) {
      if (!known_platform(platform)) throw BadRequest(400, "bad_request", "\"labels\" holds linux and macos only");
      // A platform whose list is empty or null gets no entry in claim.labels; for it, runner_match
      // then accepts just the jobs without labels.
      for (const auto& label : string_list(labels, platform.c_str())) claim.labels[platform].push_back(lower(label.get<std::string>()));
    }
    const json& wait = require(body, "waitSeconds");
    if (!wait.is_number_integer()) throw BadRequest(400, "bad_request", "\"waitSeconds\" must be an integer");
    // Large unsigned values are handled before the signed read, which would make
    // 18446744073709551615 a -1 and so a wait of 0. Examples: 90 becomes 60, -5 becomes 0 and 20
    // stays 20.
    std::int64_t seconds = wait.is_number_unsigned() && wait.get<std::uint64_t>() > std::uint64_t(kMaxWait)
                               ? kMaxWait
                               : std::clamp<std::int64_t>(wait.get<std::int64_t>(), 0, kMaxWait);
    // A value above INT64_MAX is recorded as INT64_MAX, since the field is signed.
    claim.wait_seconds = wait.is_number_unsigned() && wait.get<std::uint64_t>() > std::uint64_t(INT64_MAX)
                             ? INT64_MAX
                             : wait.get<std::int64_t>();  // as sent, for the claims list
    // The steady clock keeps the wait unaffected when the system time is changed.
    claim.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    if (auto found = runner_match(claim)) return *found;
    // A wait of 0 is a plain poll. Once claims have ended none may be parked, since the wake that
    // ends them has already gone out.
    if (seconds == 0 || claims_ended_) {
      json none;
      none["job"] = nullptr;
      return reply_json(none);
    }
    std::int64_t id = next_claim_++;
    claims_.emplace(id, std::move(claim));
    Response r;
    // The response holds no body, just the id under which the claim is later waited for, resumed
    // or abandoned.
    r.parked_claim = id;
    return r;
  }
  if (rest == "jobs/release") {
    method("POST");
    json body = parse_object(req);
    // The fallback of -1 for an absent key does not get past the next line; an explicit null does,
    // and goes on to the update as -1.
    std::int64_t job = get_int(body, "jobId", -1);
    if (body.find("jobId") == body.end()) throw BadRequest(400, "bad_request", "the body needs \"jobId\"");
    // The account is part of the condition, so one account cannot release another's job. The state
    // test makes a second release change no row, which is answered with 409.
    db_.run("UPDATE runner_jobs SET state = 'queued', releases = releases + 1 WHERE id = ?1 AND sub = ?2 AND "
            "state = 'claimed'",
            {job, sub});
    // changes() reports on the latest write of this thread's connection, so nothing may be written
    // in between.
    if (db_.changes() == 0) throw BadRequest(409, "job_not_claimed", "no claimed job " + std::to_string(job));
    runner_wake_claims();
    return reply_json(json::object());
  }
  return reply_problem(404, "not_found", "no such endpoint");
}

// Answers the control routes that script the fixture and show its state. Path and method are
// matched together, so a known path with the wrong method falls through to the 404 at the end, not
// to a 405 as in runners().
Response App::runners_control(const Request& req, std::string_view rest, const json& body) {
  auto account = [&] {
    std::string sub = get_string(body, "sub");
    if (!account_active(sub)) throw BadRequest(404, "not_found", "no account " + sub);
    return sub;
  };
  if (rest == "broker" && req.method == "POST") {
    // {"sub", "access"?, "enabled"?, "configured"?, "allowAll"?, "webhookConfigured"?, "repos"?,
    //  "defaultRepo"?, "discoveryError"?, "targets"? [{"target", "kind"?, "url"?, "private"?}]}
    std::string sub = account();
    auto error = opt_string(body, "discoveryError");
    // An absent or null list means no targets: the stored ones are deleted below. Other members
    // left out return to their defaults as well, so a request describes the whole broker and not a
    // change to it.
    json targets = body.contains("targets") && !body["targets"].is_null() ? body["targets"] : json::array();
    if (!targets.is_array()) throw BadRequest(400, "bad_request", "\"targets\" must be a list");
    // One transaction for the broker and its targets: a bad target found halfway throws, and the
    // rollback restores the previous broker and list.
    db_.transaction([&] {
      db_.run("INSERT INTO runner_brokers (sub, access, enabled, configured, allow_all, webhook_configured, repos, "
              "default_repo, discovery_error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT (sub) DO UPDATE "
              "SET access = excluded.access, enabled = excluded.enabled, configured = excluded.configured, "
              "allow_all = excluded.allow_all, webhook_configured = excluded.webhook_configured, repos = excluded.repos, "
              "default_repo = excluded.default_repo, discovery_error = excluded.discovery_error",
              {sub, std::int64_t(get_bool(body, "access", true)), std::int64_t(get_bool(body, "enabled", true)),
               std::int64_t(get_bool(body, "configured", true)), std::int64_t(get_bool(body, "allowAll", false)),
               std::int64_t(get_bool(body, "webhookConfigured", false)), string_list(body, "repos").dump(),
               opt_string(body, "defaultRepo").value_or(""), error ? Value(*error) : Value(nullptr)});
      db_.run("DELETE FROM runner_targets WHERE sub = ?1", {sub});
      std::int64_t position = 0;
      for (const auto& t : targets) {
        if (!t.is_object()) throw BadRequest(400, "bad_request", "each target is an object");
        std::string target = get_string(t, "target");
        // Without a kind the prefix decides: "org:acme" is an org, "acme/tool" a repo.
        std::string kind = opt_string(t, "kind").value_or(target.starts_with("org:") ? "org" : "repo");
        std::string url = opt_string(t, "url").value_or(code_host_url(target));
        // Positions count from 0 in the order sent, and targets_of sorts by them.
        db_.run("INSERT INTO runner_targets (sub, position, target, kind, url, private) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                {sub, position++, target, kind, url, std::int64_t(get_bool(t, "private", false))});
      }
    });
    return reply_json(runner_config(sub));
  }
  if (rest == "remote" && req.method == "POST") {
    // {"sub", "target", "runners": [...]}: the list the runner route answers for the target, as given.
    std::string sub = account(), target = get_string(body, "target");
    const json& runners = require(body, "runners");
    if (!runners.is_array()) throw BadRequest(400, "bad_request", "\"runners\" must be a list");
    // A second request for the same account and target replaces the list. Its entries are stored
    // as sent, without a check of their form.
    db_.run("INSERT INTO runner_lists (sub, target, runners) VALUES (?1, ?2, ?3) "
            "ON CONFLICT (sub, target) DO UPDATE SET runners = excluded.runners",
            {sub, target, runners.dump()});
    return reply_json(json::object());
  }
  if (rest == "jobs" && req.method == "POST") {
    // {"sub", "target", "platform", "runId"?, "repository"?, "url"?, "jobName"?, "labels"?}: a queued job.
    std::string sub = account(), target = get_string(body, "target"), platform = get_string(body, "platform");
    if (!known_platform(platform)) throw BadRequest(400, "bad_request", "\"platform\" is linux or macos");
    // A job needs just an account, a target and a platform. The rest is filled in: run 1, the
    // target as repository, an address derived from it, the name "build" and no labels, which lets
    // a claim for the platform take it whatever labels it offers.
    db_.run("INSERT INTO runner_jobs (sub, run_id, target, repository, url, platform, job_name, labels, queued_at, "
            "state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'queued')",
            {sub, get_int(body, "runId", 1), target, opt_string(body, "repository").value_or(target),
             opt_string(body, "url").value_or(code_host_url(target)), platform,
             opt_string(body, "jobName").value_or("build"), string_list(body, "labels").dump(), unix_now()});
    // The last row id belongs to a connection; this works because db_ gives the same thread the
    // same connection for the insert and this query.
    auto id = db_.prepare("SELECT last_insert_rowid()");
    id.step();
    json out;
    out["jobId"] = id.i64(0);
    // Comes after the id is read: a claim woken here may take the job at once, and the token row
    // that adds would change the last row id.
    runner_wake_claims();
    return reply_json(out);
  }
  // Lists the jobs of all accounts in each state. `claims` counts every time a job was handed out,
  // including a reply that was not delivered, while `releases` counts those given back through
  // jobs/release.
  if (rest == "jobs" && req.method == "GET") {
    json list = json::array();
    auto st = db_.prepare(
        "SELECT id, sub, target, platform, labels, state, claims, releases FROM runner_jobs ORDER BY id");
    while (st.step()) {
      json j;
      j["jobId"] = st.i64(0);
      j["sub"] = st.text(1);
      j["target"] = st.text(2);
      j["platform"] = st.text(3);
      j["labels"] = json::parse(st.text(4));
      j["state"] = st.text(5);
      j["claims"] = st.i64(6);
      j["releases"] = st.i64(7);
      list.push_back(std::move(j));
    }
    json out;
    out["jobs"] = list;
    return reply_json(out);
  }
  // Shows the claims parked at this moment; one answered on arrival was not stored and does not
  // appear. waitSeconds is the value as sent, so it may be above the 60 seconds the claim is held.
  if (rest == "claims" && req.method == "GET") {
    json list = json::array();
    for (const auto& [_, c] : claims_) {
      json entry;
      entry["sub"] = c.sub;
      entry["platforms"] = c.platforms;
      json labels = json::object();
      for (const auto& [platform, names] : c.labels) labels[platform] = names;
      entry["labels"] = labels;
      entry["waitSeconds"] = c.wait_seconds;
      list.push_back(std::move(entry));
    }
    json out;
    out["claims"] = list;
    return reply_json(out);
  }
  if (rest == "tokens" && req.method == "GET") {
    // The digests (SHA-256, hexadecimal) of the tokens issued, with their kind and target.
    json list = json::array();
    // Sorted by rowid, which follows the order of issue as long as rows are just appended. A test
    // that holds a token can find its row by hashing it.
    auto st = db_.prepare("SELECT digest, sub, kind, target FROM runner_tokens ORDER BY rowid");
    while (st.step()) {
      json t;
      t["digest"] = st.text(0);
      t["sub"] = st.text(1);
      t["kind"] = st.text(2);
      t["target"] = st.text(3);
      list.push_back(std::move(t));
    }
    json out;
    out["tokens"] = list;
    return reply_json(out);
  }
  return reply_problem(404, "not_found", "no such control endpoint");
}

}  // namespace devserver
