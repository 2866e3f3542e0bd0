// Sign-in: the token exchange, the device-code flow and the organisation list.
#include "devserver/src/app.hpp"
#include "devserver/src/util.hpp"

namespace devserver {
namespace {

// Callers get an empty string both for another scheme and for another letter case such as "bearer
// x", so the lookups in auth_token and orgs turn those down like an unknown credential.
std::string bearer(const Request& req) {
  std::string auth = req.header("Authorization");
  // 7 is the length of "Bearer " with its space.
  return auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
}

// Device-flow errors travel as {"error": ...} with status 400, the form the polling client reads.
constexpr std::size_t kDeviceTextMax = 256;  // bytes of "clientName", "hostname" and "os"
constexpr std::size_t kDeviceCodesMax = 1000;  // codes kept at once
constexpr std::int64_t kEndedCodeGrace = 60;   // seconds an expired code still answers "expired_token"

// An absent field becomes an empty string. The limit counts bytes, not characters: 256 bytes pass
// and 257 throw, which ends device_code before it has stored anything.
std::string device_text(const json& body, const char* key) {
  std::string text = opt_string(body, key).value_or("");
  if (text.size() > kDeviceTextMax)
    throw BadRequest(400, "bad_request", std::string("\"") + key + "\" is longer than " + std::to_string(kDeviceTextMax) +
                                             " bytes");
  return text;
}

// Each poll answer from device_token that carries no credential comes through here with the
// default 400, "authorization_pending" included, so the client has to go by the text and not by
// the status.
Response device_error(std::string_view error, unsigned status = 400) {
  json body;
  body["error"] = std::string(error);
  return reply_json(body, status);
}

// Makes eight random letters with a dash after the fourth, in the form "BCDF-GHJK". The alphabet
// has no vowels, so no ordinary words come up.
std::string user_code() {
  static constexpr char letters[] = "BCDFGHJKLMNPQRSTVWXZ";
  std::string bytes = random_bytes(8), out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) out += '-';
    // The cast keeps the index from going negative where char is signed: byte 200 gives 200 % 20 =
    // 0, the letter B. 20 is the number of letters and has to change with the alphabet.
    out += letters[static_cast<unsigned char>(bytes[i]) % 20];
  }
  return out;
}

}  // namespace

// Trades a credential for an access token of the same account. Unlike orgs, it does not take an
// access token in the header, so a token cannot be used to get the next one.
Response App::auth_token(const Request& req) {
  if (req.method != "POST") return reply_problem(405, "method_not_allowed", "use POST");
  auto sub = credential_sub(bearer(req));
  if (!sub) return reply_problem(401, "invalid_credential", "the credential is unknown or was revoked");
  json out;
  out["accessToken"] = mint_access_token(*sub);
  out["tokenType"] = "Bearer";
  out["expiresIn"] = settings_.token_ttl;
  return reply_json(out);
}

// Starts a sign-in. The entry stored here is decided by device_page or by the control API, and
// device_token reports that decision to the polling client.
Response App::device_code(const Request& req) {
  if (req.method != "POST") return reply_problem(405, "method_not_allowed", "use POST");
  json body = parse_strict(req.body);
  if (!body.is_object()) throw BadRequest(400, "bad_request", "the body is not a JSON object");
  DeviceCode code;
  code.device_code = random_hex(20);
  code.user_code = user_code();
  code.client_name = device_text(body, "clientName");
  code.hostname = device_text(body, "hostname");
  code.os = device_text(body, "os");
  // Codes that expired a while ago are forgotten; past the limit no new sign-in starts until some end.
  std::int64_t now = unix_now();
  // The outcome plays no part here. With expires_at 1000 an entry stays up to 1060 and goes at
  // 1061; after that a poll gets "invalid_grant" instead of "expired_token".
  std::erase_if(device_codes_, [now](const auto& kv) { return kv.second.expires_at + kEndedCodeGrace < now; });
  // Counted after the clean-up, so forgotten codes take up no room. The 1000th code is still
  // accepted and the next is refused.
  if (device_codes_.size() >= kDeviceCodesMax)
    return reply_problem(429, "too_many_requests", "too many sign-ins are pending; try again later");
  // Kept per code because device_token raises it after a slow_down; a later change of the setting
  // leaves codes already handed out as they are.
  code.interval = settings_.device_interval;
  code.expires_at = unix_now() + settings_.device_expires_in;
  json out;
  out["deviceCode"] = code.device_code;
  out["userCode"] = code.user_code;
  out["verificationUri"] = origin_ + "/device";
  // The user code consists of letters and a dash, so it needs no URL escaping.
  out["verificationUriComplete"] = origin_ + "/device?code=" + code.user_code;
  out["expiresIn"] = settings_.device_expires_in;
  out["interval"] = code.interval;
  device_codes_[code.device_code] = code;
  return reply_json(out);
}

// Answers one poll. A code starts as "pending" and ends as expired, denied or approved; what falls
// through all those checks is still pending.
Response App::device_token(const Request& req) {
  if (req.method != "POST") return reply_problem(405, "method_not_allowed", "use POST");
  json body = parse_strict(req.body);
  std::string device = get_string(body, "deviceCode");
  auto it = device_codes_.find(device);
  if (it == device_codes_.end()) return device_error("invalid_grant");
  DeviceCode& code = it->second;
  // No timer ends a code: it turns to expired when a poll finds it late. Just pending codes
  // change, so a decision already made stands. At the second expires_at itself the code has ended,
  // which matches the test in device_page.
  if (code.outcome == "pending" && code.expires_at <= unix_now()) code.outcome = "expired";
  if (code.outcome == "expired") return device_error("expired_token");
  if (code.outcome == "denied") return device_error("access_denied");
  if (code.outcome == "approved") {
    if (code.issued) return device_error("expired_token");  // a code yields one credential
    // code refers to the entry in device_codes_, so the mark is still there at the next poll.
    code.issued = true;
    json out;
    out["token"] = mint_credential(code.sub);
    auto st = db_.prepare("SELECT email FROM accounts WHERE sub = ?1");
    st.bind(1, code.sub);
    json user;
    user["uid"] = code.sub;
    // An account without a row gives an empty email, and the reply keeps its shape.
    user["email"] = st.step() ? st.text(0) : std::string();
    out["user"] = user;
    return reply_json(out);
  }
  // The flag serves one poll, and the next one is answered "authorization_pending" again. The
  // reply does not carry the new interval: in the device flow "slow_down" itself tells the client
  // to wait 5 seconds longer.
  if (code.slow_down) {
    code.slow_down = false;
    code.interval += 5;
    return device_error("slow_down");
  }
  return device_error("authorization_pending");
}

// The verification page a browser opens. Without test control it approves for the local account (made on
// first use), so a local run can sign in; with test control codes are decided through the control API.
Response App::device_page(const Request& req) {
  // The hostname comes from whoever asked for the code, so it must pass through here before it
  // enters the page. Single quotes are left alone: use the result in text or in double-quoted
  // attributes, as the forms below do.
  auto escape = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '&') out += "&amp;";
      else if (c == '"') out += "&quot;";
      else out += c;
    }
    return out;
  };
  Response r;
  r.content_type = "text/html; charset=utf-8";
  auto q = req.query.find("code");
  // Without a "code" parameter this is empty and matches no entry, since user codes have nine
  // characters.
  std::string user = q == req.query.end() ? "" : q->second;
  DeviceCode* code = nullptr;
  // Entries are keyed by device code, so a user code has to be searched for. Ended and decided
  // codes are passed over, and a page reloaded after the decision says that nothing is pending.
  for (auto& [_, c] : device_codes_)
    if (c.user_code == user && c.outcome == "pending" && c.expires_at > unix_now()) code = &c;
  if (req.method == "POST" && code && !test_control_) {
    auto st = db_.prepare("SELECT sub FROM accounts WHERE sub = 'local'");
    if (!st.step()) {
      create_account("local", "local@localhost");
    }
    // The presence of "deny" decides, not its value: "deny=0" denies too.
    std::string action = req.query.count("deny") ? "denied" : "approved";
    code->outcome = action;
    // Set on a denial as well, where device_token does not read it.
    code->sub = "local";
    r.body = "<!doctype html><title>Vellumar sign-in</title><p>Sign-in " + action + ". You can close this page.</p>";
    return r;
  }
  if (!code) {
    r.body = "<!doctype html><title>Vellumar sign-in</title><p>No pending sign-in with this code.</p>";
    return r;
  }
  r.body = "<!doctype html><title>Vellumar sign-in</title><p>Sign in " + escape(code->hostname) + " with code <b>" +
           escape(code->user_code) + "</b>?</p>";
  // Under test control a POST also ends up here: it gets the page without buttons and decides
  // nothing.
  if (!test_control_)
    r.body += "<form method=post action=\"/device?code=" + escape(code->user_code) +
              "\"><button>Approve</button></form><form method=post action=\"/device?deny=1&code=" +
              escape(code->user_code) + "\"><button>Deny</button></form>";
  return r;
}

// The page the application's "Create an account…" opens: this server has no sign-up, an account is made at the
// first approved sign-in.
Response App::login_page(const Request& req) {
  if (req.method != "GET") return reply_problem(405, "method_not_allowed", "use GET");
  Response r;
  r.content_type = "text/html; charset=utf-8";
  r.body = "<!doctype html><title>Vellumar account</title><p>Accounts are made at the first sign-in: choose "
           "\"Sign in…\" in Vellumar and approve the code it shows.</p>";
  return r;
}

// Takes either a credential or an access token as the bearer, trying the credential first.
Response App::orgs(const Request& req) {
  if (req.method != "GET") return reply_problem(405, "method_not_allowed", "use GET");
  std::string token = bearer(req);
  std::optional<std::string> sub = credential_sub(token);
  if (!sub) {
    if (auto verified = verify_access_token(token)) sub = verified->first;
  }
  if (!sub) return reply_problem(401, "invalid_credential", "the credential is unknown or was revoked");
  auto st = db_.prepare("SELECT o.slug, o.name FROM orgs o JOIN members m ON m.slug = o.slug WHERE m.sub = ?1 ORDER BY o.slug");
  st.bind(1, *sub);
  json list = json::array();
  while (st.step()) {
    json o;
    o["slug"] = st.text(0);
    // An organisation without a name is listed without the key, not with null.
    if (!st.is_null(1)) o["name"] = st.text(1);
    list.push_back(o);
  }
  json out;
  out["orgs"] = list;
  return reply_json(out);
}

// ---- push websocket messages ----

void App::push_message(PushClient& client, std::string_view text) {
  // Parsing does not throw here. Bad JSON gives a value that is no object, so the type is empty:
  // before sign-in that closes the socket, afterwards it is ignored.
  json msg = json::parse(text, nullptr, false);
  std::string type = msg.is_object() && msg.contains("type") && msg["type"].is_string() ? msg["type"].get<std::string>() : "";
  // An empty sub marks a socket that has not signed in, and its first message must be "auth". Once
  // sub is set, a further "auth" matches nothing below and changes neither account nor expiry.
  if (client.sub.empty()) {
    if (type != "auth" || !msg.contains("token") || !msg["token"].is_string()) {
      client.close(4001, "auth required");
      return;
    }
    auto verified = verify_access_token(msg["token"].get<std::string>());
    if (!verified) {
      client.close(4001, "invalid token");
      return;
    }
    client.sub = verified->first;
    client.token_exp = verified->second;
    client.send(R"({"type":"ready"})");
    return;
  }
  if (type == "pong") ++client.pongs;
  if (type == "subscribe") {
    ++client.subscribes;
    // A subscribe replaces the earlier set and does not add to it; without a "namespaces" array
    // the socket ends up subscribed to nothing.
    client.subscribed.clear();
    if (msg.contains("namespaces") && msg["namespaces"].is_array()) {
      for (const auto& n : msg["namespaces"]) {
        if (!n.is_string()) continue;
        try {
          NsRef ref = resolve_ns(client.sub, n.get<std::string>());
          // Keyed by id, so two names for one namespace make a single entry that holds the later
          // name.
          client.subscribed[ref.id] = ref.name;
        } catch (const BadRequest&) {
          // Namespaces the account cannot read are left out of the subscription.
        }
      }
    }
    client.send(R"({"type":"subscribed"})");
  }
  // "pong" and anything else need no answer.
}

void App::push_close_all() {
  // Works on a copy, so a client that leaves clients_ while it is being closed cannot upset the
  // loop.
  std::vector<PushClient*> all(clients_.begin(), clients_.end());
  for (PushClient* c : all) c->close(1001, "server stopping");
}

}  // namespace devserver
