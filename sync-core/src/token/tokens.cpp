/*
 * Supplies access tokens from a single cached slot, filled either by an exchange with the API or
 * by a token handed in from outside. A token's subject goes through bind_account before the token
 * is cached, so one with a readable subject can't switch the source to another account. Expiries
 * are kept on the monotonic clock, so later changes to the wall clock don't move them.
 */
#include "token/tokens.hpp"

#include <limits>
#include "json/value.hpp"

namespace token {

namespace net = platform::net;
using std::chrono::steady_clock;

namespace {

constexpr const char* kExpired = "your sign-in has expired or was revoked; sign in again";
constexpr const char* kNoToken = "the API sent no access token";
constexpr const char* kOtherAccount = "the access token is for another account";
constexpr const char* kNotJwt = "the access token is not a JWT with a sub claim";
// Lifetimes are capped here so that adding them to the monotonic clock cannot overflow.
constexpr std::int64_t kLongestLifetime = std::int64_t{100} * 365 * 24 * 3600;

std::string trim_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    unsigned char c = s[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // The lead byte gives the length and the top bits of the code point. For C3 A9, cp starts as 3
    // and the next byte makes it (3 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Smallest code point that needs each length, indexed by len. It refuses overlong forms: C0 80
    // decodes to 0, below 0x80. Surrogates and values above 0x10FFFF are refused too.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Base64 with the URL-safe alphabet and no padding; refuses non-zero trailing bits.
std::optional<std::string> base64url_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One leftover character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Bits already written out stay above the low count bits and shift off the top in time; the
    // masks keep them out of the results.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // "QQ" gives 12 bits, the byte 65 ("A") and four zero bits. "QR" gives the same byte but leaves
  // 0001, so it is refused and each byte string has one accepted spelling.
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

Tokens::Tokens(std::string_view api_base_url, std::string credential, std::chrono::nanoseconds time_limit,
               Settings settings)
    : url_(trim_slashes(api_base_url) + "/auth/token"),
      credential_(std::move(credential)),
      agent_([&] {
        // This reads the settings parameter before settings_ moves from it. Members are
        // initialized in declaration order, so agent_ must stay declared ahead of settings_.
        net::AgentSettings agent;
        agent.timeLimit = time_limit;
        agent.tls.extraCaFile = settings.ca_file;
        return agent;
      }()),
      settings_(std::move(settings)) {}

steady_clock::time_point Tokens::expiry_after(std::int64_t seconds) const {
  // The cap is 3,153,600,000 s, about 3.2e18 on a nanosecond clock, against a 64-bit limit of
  // about 9.2e18.
  return settings_.monotonic() + std::chrono::seconds(std::min(seconds, kLongestLifetime));
}

// Sends one request and returns the token without touching the cache; access_token stores it while
// holding the cache lock.
Result<Tokens::Cached> Tokens::exchange() {
  net::Request request;
  request.method = "POST";
  request.url = url_;
  request.headers = {{"Authorization", "Bearer " + credential_}};
  request.bodyLimit = kReplyLimit;
  auto reply = agent_.request(std::move(request));
  if (!reply) {
    const auto& e = reply.error();
    // An oversized reply means the API did answer, so it isn't reported as unreachable.
    if (e.kind == net::NetError::Kind::BodyLimit) {
      return error::Error::invalid("can't read the token response: " + e.message);
    }
    return error::Error::invalid("can't reach the Vellumar API: " + e.message);
  }
  const std::string_view body = reply->text();
  // Checked ahead of the status, so even a 401 with an undecodable body is reported as an
  // unreadable response.
  if (!valid_utf8(body)) {
    return error::Error::invalid("can't read the token response: the body is not valid UTF-8");
  }
  if (reply->status == 401) return error::Error::invalid(kExpired);
  if (reply->status >= 400) {
    return error::Error::invalid("the token exchange failed with HTTP " + std::to_string(reply->status));
  }
  auto doc = json::parse(body);
  if (!doc.ok() || !doc->is_object()) return error::Error::invalid(kNoToken);
  const json::Value* token = doc->find("accessToken");
  if (!token || !token->is_string() || token->as_string().empty()) return error::Error::invalid(kNoToken);
  // With a missing or unusable expiresIn the lifetime stays 0: the token is returned to this
  // caller, but the margin test keeps it from being served from the cache.
  std::int64_t lifetime = 0;
  if (const json::Value* expires = doc->find("expiresIn")) {
    if (expires->type() == json::Value::Type::UInt) {
      // The minimum is taken while still unsigned; casting first could turn a huge value negative.
      lifetime = static_cast<std::int64_t>(std::min<std::uint64_t>(expires->as_uint(), kLongestLifetime));
    } else if (expires->type() == json::Value::Type::BigInt && !expires->as_big_int().starts_with('-')) {
      lifetime = kLongestLifetime;
    }
  }
  std::string text = token->as_string();
  // A token with no readable subject is let through here, whereas accept_handed refuses it. A
  // mismatch returns before the token can reach the cache.
  if (auto subject = jwt_subject(text)) VL_CHECK(bind_account(*this, *subject));
  return Cached{std::move(text), expiry_after(lifetime)};
}

Result<std::string> access_token(Tokens& tokens) {
  // Held through the exchange, so waiting callers find the new token in the cache instead of each
  // sending a request. accept_handed and invalidate may wait as well.
  std::lock_guard lock(tokens.cache_mutex_);
  // The comparison is strict: a token with exactly 60 s left is replaced.
  if (tokens.cache_ && tokens.settings_.monotonic() + Tokens::kMargin < tokens.cache_->expiry) {
    return tokens.cache_->token;
  }
  // A failed exchange returns here with the cache unchanged, and the next call tries again.
  auto fresh = VL_TRY(tokens.exchange());
  tokens.cache_ = fresh;
  return fresh.token;
}

Result<bool> accept_handed(Tokens& tokens, std::string_view token, std::int64_t expiry_unix) {
  auto subject = jwt_subject(token);
  if (!subject) return error::Error::invalid(kNotJwt);
  auto since_epoch = tokens.settings_.wall().time_since_epoch();
  std::int64_t remaining = expiry_unix;
  // A wall clock set before 1970 counts as zero, which leaves remaining equal to expiry_unix.
  if (since_epoch.count() >= 0) {
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // As now isn't negative, only a hugely negative expiry can overflow; it is treated as long
    // expired.
    if (__builtin_sub_overflow(expiry_unix, now, &remaining)) remaining = std::numeric_limits<std::int64_t>::min();
  }
  // With an expiry of 1000, a clock at 940 leaves 60 s and the token is ignored; at 939 it leaves
  // 61 s and is taken.
  if (remaining <= Tokens::kMargin.count()) {
    // Ignored: a token of another account is still refused, but one about to expire binds nothing.
    std::lock_guard lock(tokens.account_mutex_);
    if (tokens.account_ && *tokens.account_ != *subject) return error::Error::invalid(kOtherAccount);
    return false;
  }
  // bind_account releases the account lock before the cache lock is taken below. Holding both in
  // that order could deadlock with access_token, which takes them the other way round.
  VL_CHECK(bind_account(tokens, *subject));
  std::lock_guard lock(tokens.cache_mutex_);
  // Replaces whatever is cached, even a token that would last longer.
  tokens.cache_ = Tokens::Cached{std::string(token), tokens.expiry_after(remaining)};
  return true;
}

void invalidate(Tokens& tokens) {
  std::lock_guard lock(tokens.cache_mutex_);
  // The bound account stays, so the next token is still checked against it.
  tokens.cache_.reset();
}

Result<void> bind_account(Tokens& tokens, std::string_view subject) {
  std::lock_guard lock(tokens.account_mutex_);
  // The first subject wins and stays for the life of the object. The mutex isn't recursive, so
  // callers must not already hold account_mutex_.
  if (!tokens.account_) {
    tokens.account_ = std::string(subject);
    return {};
  }
  if (*tokens.account_ == subject) return {};
  return error::Error::invalid(kOtherAccount);
}

std::optional<std::string> jwt_subject(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(dot + 1);
  // Without a second dot, find gives npos and the rest of the token is taken as the payload.
  // Trailing padding is then stripped because the decoder refuses "=".
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto doc = json::parse(*bytes);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  const json::Value* sub = doc->find("sub");
  if (!sub || !sub->is_string() || sub->as_string().empty()) return std::nullopt;
  return sub->as_string();
}

}  // namespace token
