// Test control: accounts, organisations and memberships, scripted faults, push messages and closes, and the
// request log. Served only with --test-control; it adds faults and fixtures, the protocol rules stay the
// server's own.
#include "devserver/src/app.hpp"
#include "devserver/src/util.hpp"

#include <algorithm>

namespace devserver {
namespace {

// Accepts 1 to 64 lower-case ASCII letters, digits and dashes: "team-2" passes, "Team_2" does not.
// The check for empty is needed because all_of is true for an empty range.
bool valid_slug(std::string_view s) {
  return !s.empty() && s.size() <= 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// Absent and null both give the fallback. Any other value must be written as an integer: 5 is
// taken, while 5.0 and "5" throw.
std::int64_t get_i64(const json& body, const char* key, std::int64_t fallback) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_number_integer()) throw BadRequest(400, "bad_request", std::string("\"") + key + "\" must be an integer");
  return it->get<std::int64_t>();
}

}  // namespace

// {"namespace": "me", "sub": S} or {"namespace": slug}.
std::string App::control_owner(const json& body) {
  std::string name = get_string(body, "namespace");
  // The result is the owner string that callers hand to ns_id: sub "u_1" gives "user:u_1", and the
  // slug "acme" gives "org:acme". Checking the owner first means an unknown one ends in a 404
  // before ns_id is called.
  if (name == "me") {
    std::string sub = get_string(body, "sub");
    if (!account_active(sub)) throw BadRequest(404, "not_found", "no account " + sub);
    return "user:" + sub;
  }
  auto st = db_.prepare("SELECT 1 FROM orgs WHERE slug = ?1");
  st.bind(1, name);
  if (!st.step()) throw BadRequest(404, "not_found", "no organisation " + name);
  return "org:" + name;
}

// rest selects the endpoint, and each branch answers or throws BadRequest; a name that matches
// none reaches the 404 at the end. Branches that change state call post() first, apart from those
// that take DELETE as well.
Response App::control(const Request& req, std::string_view rest) {
  // Moves a namespace's aclSeq and answers with the new value.
  auto bump_acl_reply = [this](std::int64_t ns) {
    // Must come before the SELECT, which is how the reply gets the new value. ns has to be an
    // existing namespace, as the step below is not checked.
    bump_acl(ns);
    auto st = db_.prepare("SELECT acl_seq FROM namespaces WHERE id = ?1");
    st.bind(1, ns);
    st.step();
    json out;
    out["aclSeq"] = st.i64(0);
    return reply_json(out);
  };
  // Comes before the body is parsed, because an upload is raw bytes and not JSON.
  if (rest == "files") return control_files(req);
  // Stays an empty object for other methods, so the code below can look up keys without checking.
  // A POST with no body counts as {} too.
  json body = json::object();
  if (req.method == "POST") {
    body = req.body.empty() ? json::object() : parse_strict(req.body);
    if (!body.is_object()) throw BadRequest(400, "bad_request", "the body is not a JSON object");
  }
  // Throws instead of returning a reply, so one call is enough to end a branch.
  auto post = [&] {
    if (req.method != "POST") throw BadRequest(405, "method_not_allowed", "use POST");
  };

  // 8 is the length of "runners/". No post() here: the request is passed along with its method.
  if (rest.starts_with("runners/")) return runners_control(req, rest.substr(8), body);
  if (rest == "accounts") {
    post();
    std::string sub = opt_string(body, "sub").value_or("u_" + random_hex(6));
    std::string email = opt_string(body, "email").value_or(sub + "@example.test");
    if (account_active(sub)) throw BadRequest(409, "exists", "the account " + sub + " exists");
    create_account(sub, email);
    json out;
    out["sub"] = sub;
    out["email"] = email;
    out["credential"] = mint_credential(sub);
    return reply_json(out);
  }
  if (rest == "credentials") {
    post();
    std::string sub = get_string(body, "sub");
    if (!account_active(sub)) throw BadRequest(404, "not_found", "no account " + sub);
    json out;
    out["credential"] = mint_credential(sub);
    return reply_json(out);
  }
  if (rest == "revoke") {
    // {"sub"}: every credential of the account stops working; {"disable": true} also refuses its access tokens.
    post();
    std::string sub = get_string(body, "sub");
    // No check that the account exists: for an unknown sub no row changes and the answer is still
    // {}.
    db_.run("UPDATE credentials SET revoked = 1 WHERE sub = ?1", {sub});
    if (body.value("disable", false)) db_.run("UPDATE accounts SET disabled = 1 WHERE sub = ?1", {sub});
    return reply_json(json::object());
  }
  // Mints a token straight from the account name, without the credential that auth_token asks for.
  if (rest == "access-token") {
    post();
    std::string sub = get_string(body, "sub");
    if (!account_active(sub)) throw BadRequest(404, "not_found", "no account " + sub);
    json out;
    out["accessToken"] = mint_access_token(sub);
    out["expiresIn"] = settings_.token_ttl;
    return reply_json(out);
  }
  if (rest == "orgs") {
    post();
    std::string slug = get_string(body, "slug");
    if (!valid_slug(slug)) throw BadRequest(422, "bad_slug", "invalid organisation slug " + slug);
    auto name = opt_string(body, "name");
    // Posting a slug again updates the row. Without "name" that sets the name to NULL, and
    // App::orgs then leaves the key out.
    db_.run("INSERT INTO orgs (slug, name) VALUES (?1, ?2) ON CONFLICT (slug) DO UPDATE SET name = excluded.name",
            {slug, name ? Value(*name) : Value(nullptr)});
    // Called for its effect; the id it returns is not needed here.
    ns_id("org:" + slug);
    json out;
    out["slug"] = slug;
    if (name) out["name"] = *name;
    return reply_json(out);
  }
  if (rest == "memberships") {
    // {"slug", "sub", "access": "write" | "read" | "none"}; every change moves the namespace's aclSeq.
    post();
    std::string slug = get_string(body, "slug"), sub = get_string(body, "sub");
    std::string access = opt_string(body, "access").value_or("write");
    if (access != "write" && access != "read" && access != "none")
      throw BadRequest(422, "bad_access", "access is write, read or none");
    // Organisation and account are both checked before anything is written, so a 404 leaves the
    // memberships and aclSeq as they were.
    auto org = db_.prepare("SELECT 1 FROM orgs WHERE slug = ?1");
    org.bind(1, slug);
    if (!org.step()) throw BadRequest(404, "not_found", "no organisation " + slug);
    if (!account_active(sub)) throw BadRequest(404, "not_found", "no account " + sub);
    std::int64_t ns = ns_id("org:" + slug);
    if (access == "none") {
      db_.run("DELETE FROM members WHERE slug = ?1 AND sub = ?2", {slug, sub});
      // Sockets resolve their namespaces when they subscribe, so a member who is removed has to be
      // taken out of live subscriptions here. A change between read and write leaves them alone.
      for (PushClient* c : clients_)
        if (c->sub == sub) c->subscribed.erase(ns);
    } else {
      db_.run("INSERT INTO members (slug, sub, access) VALUES (?1, ?2, ?3) "
              "ON CONFLICT (slug, sub) DO UPDATE SET access = excluded.access",
              {slug, sub, access});
    }
    // Runs after the membership has been written, and also when the write changed nothing, such as
    // removing someone who was no member.
    return bump_acl_reply(ns);
  }
  // Moves aclSeq without touching a membership.
  if (rest == "acl-bump") {
    post();
    std::int64_t ns = ns_id(control_owner(body));
    return bump_acl_reply(ns);
  }
  if (rest == "feed-limit") {
    // {"namespace", "sub"?, "limit": N}; 0 or null lifts the cap.
    post();
    std::int64_t ns = ns_id(control_owner(body));
    std::int64_t limit = get_i64(body, "limit", 0);
    // A negative limit lifts the cap as well: 50 stores 50, while 0 and -1 store NULL.
    db_.run("UPDATE namespaces SET feed_limit = ?2 WHERE id = ?1", {ns, limit > 0 ? Value(limit) : Value(nullptr)});
    return reply_json(json::object());
  }
  if (rest == "expire-cursor") {
    // {"namespace", "sub"?, "minRetainedSeq"?}: the retained window starts there (default: past the newest
    // change), so every cursor below it is answered 410 "cursor_expired"; deletions before it are dropped.
    post();
    std::int64_t ns = ns_id(control_owner(body));
    auto st = db_.prepare("SELECT last_seq FROM namespaces WHERE id = ?1");
    st.bind(1, ns);
    st.step();
    // With last_seq 41 the default is 42, so even a cursor at the newest change falls below the
    // window.
    std::int64_t min = get_i64(body, "minRetainedSeq", st.i64(0) + 1);
    // max() lets the window move forward but not back: with 50 stored, a request for 20 leaves 50.
    db_.run("UPDATE namespaces SET min_retained_seq = max(min_retained_seq, ?2) WHERE id = ?1", {ns, min});
    // Rows not marked deleted stay, however old their seq.
    db_.run("DELETE FROM files WHERE ns = ?1 AND deleted = 1 AND seq < ?2", {ns, min});
    json out;
    out["minRetainedSeq"] = min;
    return reply_json(out);
  }
  if (rest == "faults") {
    if (req.method == "DELETE") {
      faults_.clear();
      return reply_json(json::object());
    }
    post();
    // The order of the steps below matters: the status comes first because the default body is
    // built from it, then the body, and last "contentType" and "location", which override what was
    // set before.
    FaultRule rule;
    rule.method = opt_string(body, "method").value_or("");
    rule.path = get_string(body, "path");
    if (auto s = body.find("status"); s != body.end() && !s->is_null()) {
      // The unsigned test turns down negative numbers, fractions and strings before the range is
      // looked at.
      if (!s->is_number_unsigned() || s->get<unsigned>() < 100 || s->get<unsigned>() > 599)
        throw BadRequest(400, "bad_request", "\"status\" must be an HTTP status");
      rule.status = s->get<unsigned>();
    }
    if (auto b = body.find("body"); b != body.end() && !b->is_null()) {
      // A string is sent as it stands, so a test can script a reply that is not valid JSON; any
      // other value is written out as JSON.
      if (b->is_string()) {
        rule.body = b->get<std::string>();
        rule.content_type = "text/plain";
      } else {
        rule.body = b->dump();
      }
    } else if (rule.status) {
      // A status without a body gets a problem document made from "code" and "detail". With
      // neither status nor body both stay unset, which leaves room for a rule that just sets
      // "delayMs" or "drop".
      rule.body = problem_body(*rule.status, opt_string(body, "code").value_or(""),
                               opt_string(body, "detail").value_or("scripted reply"));
    }
    // Comes after the body so that it wins over the "text/plain" set for strings.
    if (auto ct = opt_string(body, "contentType")) rule.content_type = *ct;
    // {"location": URL}: a redirect there (302 unless "status" says otherwise).
    if (auto location = opt_string(body, "location")) {
      rule.location = *location;
      if (!rule.status) rule.status = 302;
      // {"status": 307, "location": ...} has had a problem document built for it above; a redirect
      // goes out without one unless the request gave a body.
      if (body.find("body") == body.end()) rule.body.clear();
    }
    rule.delay = std::chrono::milliseconds(get_i64(body, "delayMs", 0));
    rule.drop = body.value("drop", false);
    rule.times = get_i64(body, "times", 1);
    // Rules are kept in the order they were posted, and a second rule for the same path is added,
    // not merged.
    faults_.push_back(rule);
    return reply_json(json::object());
  }
  if (rest == "settings") {
    post();
    std::unique_lock written(settings_mutex_);  // workers read snapshots
    // The current value is the fallback, so a field that is left out keeps its setting, and an
    // empty POST simply reads them all.
    settings_.token_ttl = get_i64(body, "tokenTtl", settings_.token_ttl);
    settings_.url_ttl = get_i64(body, "urlTtl", settings_.url_ttl);
    settings_.commit_ttl = get_i64(body, "commitTtl", settings_.commit_ttl);
    settings_.device_interval = get_i64(body, "deviceInterval", settings_.device_interval);
    settings_.device_expires_in = get_i64(body, "deviceExpiresIn", settings_.device_expires_in);
    settings_.ping_interval = get_i64(body, "pingInterval", settings_.ping_interval);
    // null counts as absent, as it does in get_i64 for the numbers.
    if (auto mute = body.find("pushMute"); mute != body.end() && !mute->is_null()) {
      if (!mute->is_boolean()) throw BadRequest(400, "bad_request", "\"pushMute\" must be true or false");
      settings_.push_mute = mute->get<bool>();
    }
    settings_.max_pack_bytes = std::uint64_t(get_i64(body, "maxPackBytes", std::int64_t(settings_.max_pack_bytes)));
    written.unlock();
    json out;
    out["tokenTtl"] = settings_.token_ttl;
    out["urlTtl"] = settings_.url_ttl;
    out["commitTtl"] = settings_.commit_ttl;
    out["deviceInterval"] = settings_.device_interval;
    out["deviceExpiresIn"] = settings_.device_expires_in;
    out["pingInterval"] = settings_.ping_interval;
    out["pushMute"] = settings_.push_mute;
    out["maxPackBytes"] = settings_.max_pack_bytes;
    return reply_json(out);
  }
  if (rest == "device") {
    // Lists decided and expired codes too, until device_code forgets them. The device code itself
    // is left out, which is why a decision below names the user code.
    if (req.method == "GET") {
      json list = json::array();
      for (const auto& [_, c] : device_codes_) {
        json d;
        d["userCode"] = c.user_code;
        d["hostname"] = c.hostname;
        d["clientName"] = c.client_name;
        d["os"] = c.os;
        d["outcome"] = c.outcome;
        list.push_back(d);
      }
      json out;
      out["codes"] = list;
      return reply_json(out);
    }
    // {"userCode", "outcome": "approve" | "deny" | "expire" | "slow_down", "sub" (for approve)}
    post();
    std::string user = get_string(body, "userCode"), outcome = get_string(body, "outcome");
    DeviceCode* code = nullptr;
    // Unlike device_page this does not look at outcome or expiry, so a test can also change a code
    // that has been decided.
    for (auto& [_, c] : device_codes_)
      if (c.user_code == user) code = &c;
    if (!code) throw BadRequest(404, "not_found", "no device code " + user);
    if (outcome == "approve") {
      // The account is checked before the entry is touched, so a bad "sub" leaves the code as it
      // was. The next poll then mints a credential for this sub.
      std::string sub = get_string(body, "sub");
      if (!account_active(sub)) throw BadRequest(404, "not_found", "no account " + sub);
      code->outcome = "approved";
      code->sub = sub;
    } else if (outcome == "deny") {
      code->outcome = "denied";
    } else if (outcome == "expire") {
      // expires_at is not moved; device_token goes by the outcome.
      code->outcome = "expired";
    } else if (outcome == "slow_down") {
      // The outcome stays as it is, and device_token looks at the flag just for a code that is
      // still pending.
      code->slow_down = true;
    } else {
      throw BadRequest(422, "bad_outcome", "outcome is approve, deny, expire or slow_down");
    }
    return reply_json(json::object());
  }
  if (rest == "push") {
    // {"sub"?, "message": object or text, "binary"?, "bytes"?}: sent to every signed-in socket (of that
    // account); "binary" sends a binary frame, "bytes" (Base64) sends those bytes as they are in place of
    // "message", for frames that are not UTF-8.
    post();
    std::string payload;
    // "bytes" wins when both are given, and "message" is then not required.
    if (auto bytes = opt_string(body, "bytes")) {
      auto decoded = unbase64(*bytes);
      if (!decoded) throw BadRequest(400, "bad_request", "\"bytes\" must be Base64");
      payload = std::move(*decoded);
    } else {
      const json& message = require(body, "message");
      // Text goes out unquoted and unchecked, which allows a frame with broken JSON; an object is
      // written out as JSON.
      payload = message.is_string() ? message.get<std::string>() : message.dump();
    }
    bool binary = body.value("binary", false);
    auto sub = opt_string(body, "sub");
    std::int64_t sent = 0;
    // A copy, as in push_close_all, in case sending changes clients_.
    std::vector<PushClient*> all(clients_.begin(), clients_.end());
    for (PushClient* c : all) {
      // An empty sub means the socket has not signed in yet; it is skipped and not counted in
      // "sent".
      if (c->sub.empty() || (sub && c->sub != *sub)) continue;
      if (binary)
        c->send_binary(payload);
      else
        c->send(payload);
      ++sent;
    }
    json out;
    out["sent"] = sent;
    return reply_json(out);
  }
  if (rest == "push-close") {
    // {"sub"?, "code"?, "reason"?}: a close frame to every socket (of that account), without a code when
    // "code" is absent; {"drop": true} ends the connections without a close frame.
    post();
    auto sub = opt_string(body, "sub");
    bool dropping = body.value("drop", false);
    std::optional<std::uint16_t> code;
    if (auto c = body.find("code"); c != body.end() && !c->is_null()) {
      if (!c->is_number_unsigned() || c->get<std::uint64_t>() < 1000 || c->get<std::uint64_t>() > 4999)
        throw BadRequest(400, "bad_request", "\"code\" must be a close code from 1000 to 4999");
      // Fits 16 bits because the range was checked just before.
      code = static_cast<std::uint16_t>(c->get<std::uint64_t>());
    }
    std::string reason = opt_string(body, "reason").value_or("");
    // A WebSocket control frame holds at most 125 bytes, and the close code takes 2 of them.
    if (reason.size() > 123) throw BadRequest(400, "bad_request", "\"reason\" is longer than 123 bytes");
    std::int64_t closed = 0;
    std::vector<PushClient*> all(clients_.begin(), clients_.end());
    for (PushClient* c : all) {
      // Without "sub" this reaches sockets that have not signed in as well, unlike "push".
      if (sub && c->sub != *sub) continue;
      // When dropping, the code and reason are still checked above but not used.
      if (dropping)
        c->drop();
      else
        c->close(code, reason);
      ++closed;
    }
    json out;
    out["closed"] = closed;
    return reply_json(out);
  }
  // Shows what push_message recorded for each socket. An empty "sub" is a socket still waiting for
  // its "auth" message, and "subscribes" and "pongs" count the messages received since sign-in.
  if (rest == "sockets") {
    json list = json::array();
    for (PushClient* c : clients_) {
      json s;
      s["sub"] = c->sub;
      json names = json::array();
      for (const auto& [_, n] : c->subscribed) names.push_back(n);
      s["namespaces"] = names;
      s["subscribes"] = c->subscribes;
      s["pongs"] = c->pongs;
      list.push_back(s);
    }
    json out;
    out["sockets"] = list;
    return reply_json(out);
  }
  if (rest == "requests") {
    if (req.method == "DELETE") {
      request_log_.clear();
      return reply_json(json::object());
    }
    json out;
    // Set to an array first, so an empty log is answered as [] and not as null.
    out["requests"] = json::array();
    for (const auto& r : request_log_) out["requests"].push_back(r);
    return reply_json(out);
  }
  return reply_problem(404, "not_found", "no such control endpoint");
}

// POST /_control/files?path=/p publishes the request's bytes at /p (served by GET and HEAD with a
// Content-Length, outside the API's own paths); DELETE removes them all. GET answers
// {"files": {path: size}, "gets": {path: count}}, counting every GET by path since the server started.
Response App::control_files(const Request& req) {
  if (req.method == "POST") {
    auto path = req.query.find("path");
    // Paths under /_control/ are refused, so a published file cannot take the name of a control
    // endpoint.
    if (path == req.query.end() || !path->second.starts_with('/') || path->second.starts_with("/_control/"))
      throw BadRequest(400, "bad_request", "\"path\" must be an absolute path outside /_control/");
    // Publishing to the same path again replaces the bytes.
    files_[path->second] = req.body;
    json out;
    out["path"] = path->second;
    out["size"] = req.body.size();
    return reply_json(out);
  }
  if (req.method == "DELETE") {
    // The counts in gets_ are kept; removing the files does not reset them.
    files_.clear();
    return reply_json(json::object());
  }
  // Both start as objects so that empty maps are answered as {} and not as null.
  json files = json::object(), gets = json::object();
  for (const auto& [path, bytes] : files_) files[path] = bytes.size();
  for (const auto& [path, count] : gets_) gets[path] = count;
  json out;
  out["files"] = files;
  out["gets"] = gets;
  return reply_json(out);
}

// An empty result means that no published file applies and the caller has to handle the request
// itself. Without test control that is the case for each request.
std::optional<Response> App::published_file(const Request& req) {
  if (!test_control_ || (req.method != "GET" && req.method != "HEAD")) return std::nullopt;
  auto it = files_.find(req.path);
  if (it == files_.end()) return std::nullopt;
  Response r;
  r.content_type = "application/octet-stream";
  if (req.method == "HEAD") {
    // A HEAD reply has no body, so the size is passed separately: for a file of 1000 bytes
    // head_length is 1000, the length a GET would have.
    r.head_length = it->second.size();
  } else {
    r.body = it->second;
  }
  return r;
}

}  // namespace devserver
