/*
 * Checks how an access token is exchanged, cached, bound to an account and handed in from outside,
 * using a stub server on loopback and clocks that move only when a test moves them. A token is
 * reused while more than 60 s of its lifetime remain; after that the next call asks the server
 * again. The number of requests the server has seen tells a cached answer from a new exchange. An
 * accepted token with a readable subject fixes the account, and later ones must match it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "token/tokens.hpp"
#include "transport_stub_server.hpp"

using namespace std::chrono_literals;
using transport_test::Seen;
using transport_test::StubServer;

namespace {

// Unpadded base64url. n is the number of bits not yet written; older bits stay in the accumulator,
// but the mask drops them. For "{}" (0x7B 0x7D) the first byte gives 'e' and leaves 2 bits, the
// second gives '3' and leaves 4, and those become '0': "e30".
std::string b64url(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int n = 0;
  for (unsigned char c : in) {
    bits = (bits << 8) | c;
    n += 8;
    while (n >= 6) out.push_back(k[(bits >> (n -= 6)) & 63]);
  }
  // Leftover bits are moved up to fill a group of six, with zeros below them. Decoding can then
  // insist that those low bits are zero.
  if (n > 0) out.push_back(k[(bits << (6 - n)) & 63]);
  return out;
}

// The subject goes into the JSON unescaped, so it must not contain quotes or backslashes.
std::string jwt(const std::string& sub) { return "eyJhbGciOiJub25lIn0." + b64url(R"({"sub":")" + sub + R"("})") + ".sig"; }

// Both times sit behind shared pointers that the settings' callbacks copy, so a test can advance a
// clock after the token source was built and the source sees it. The wall clock starts at a fixed
// second, which lets tests write absolute expiry times.
struct Clocks {
  std::shared_ptr<std::chrono::steady_clock::time_point> mono =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  std::shared_ptr<std::chrono::system_clock::time_point> wall =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::from_time_t(1'800'000'000));
  token::Settings settings() const {
    token::Settings s;
    s.monotonic = [m = mono] { return *m; };
    s.wall = [w = wall] { return *w; };
    return s;
  }
};

class TokenTest : public ::testing::Test {
 protected:
  // Order matters: tokens is built from the server's address and the clocks, so both have to be
  // declared before it.
  StubServer server;
  Clocks clocks;
  // The extra slashes check that the base address is trimmed before the exchange path is appended.
  token::Tokens tokens{server.base() + "//", "vlc_secret", 5s, clocks.settings()};

  // Without a lifetime the field is left out altogether. The reply stays in force for later
  // exchanges until another one replaces it.
  void grant(const std::string& token, std::optional<int> expires_in) {
    std::string body = R"({"accessToken":")" + token + "\"";
    if (expires_in) body += ",\"expiresIn\":" + std::to_string(*expires_in);
    server.reply(200, body + "}");
  }
  // Puts success and failure into one string; the "ok:" prefix keeps an error text from passing
  // for a token.
  std::string text(const Result<std::string>& r) { return r.ok() ? "ok:" + r.value() : r.error().to_string(); }
};

}  // namespace

TEST_F(TokenTest, ExchangeAndCacheUntilTheMargin) {
  grant(jwt("alice"), 3600);
  EXPECT_EQ(tokens.url(), server.base() + "/auth/token");
  EXPECT_EQ(text(token::access_token(tokens)), "ok:" + jwt("alice"));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/auth/token");
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:" + std::to_string(server.server().port())},
      {"Authorization", "Bearer vlc_secret"},
      {"Content-Length", "0"}};
  // The whole list is compared, so an extra header or a changed order fails as well.
  EXPECT_EQ(seen[0].headers, headers);

  *clocks.mono += 3600s - 61s;
  EXPECT_TRUE(token::access_token(tokens).ok());
  EXPECT_EQ(server.seen().size(), 1u) << "61 s left: cached";
  *clocks.mono += 1s;
  EXPECT_TRUE(token::access_token(tokens).ok());
  EXPECT_EQ(server.seen().size(), 2u) << "60 s left: exchanged";

  // The token just fetched has its full 3600 s left, so only dropping it explains the third
  // request.
  token::invalidate(tokens);
  EXPECT_TRUE(token::access_token(tokens).ok());
  EXPECT_EQ(server.seen().size(), 3u);
}

TEST_F(TokenTest, ReplyWithoutLifetimeIsExchangedEveryTime) {
  // A missing, negative, fractional or quoted lifetime does not make the reply fail: the token is
  // used once and not kept, hence two requests for two calls.
  for (std::string expires : {"", R"(,"expiresIn":-5)", R"(,"expiresIn":1.5)", R"(,"expiresIn":"600")"}) {
    server.reply(200, R"({"accessToken":"opaque")" + expires + "}");
    const auto before = server.seen().size();
    EXPECT_EQ(text(token::access_token(tokens)), "ok:opaque");
    EXPECT_EQ(text(token::access_token(tokens)), "ok:opaque");
    EXPECT_EQ(server.seen().size(), before + 2) << expires;
  }
}

TEST_F(TokenTest, ExchangeFailures) {
  // A 401 has its own message because the user must sign in again; other error statuses are
  // reported by number, whatever the body. A 200 still fails unless accessToken is a non-empty
  // string.
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {401, "{}", "your sign-in has expired or was revoked; sign in again"},
      {403, "{}", "the token exchange failed with HTTP 403"},
      {500, "not json", "the token exchange failed with HTTP 500"},
      {200, "not json", "the API sent no access token"},
      {200, R"({"accessToken":""})", "the API sent no access token"},
      {200, R"({"expiresIn":60})", "the API sent no access token"},
      {200, R"({"accessToken":7})", "the API sent no access token"},
      {200, "\xFF", "can't read the token response: the body is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    server.reply(c.status, c.body);
    EXPECT_EQ(text(token::access_token(tokens)), c.error) << c.status << " " << c.body;
  }
  // One byte above the limit; the content is blank so that size is what sets this reply apart.
  server.reply(200, std::string(token::Tokens::kReplyLimit + 1, ' '));
  EXPECT_TRUE(text(token::access_token(tokens)).starts_with("can't read the token response: ")) << text(token::access_token(tokens));

  token::Tokens unreachable("http://127.0.0.1:1", "c", 2s, clocks.settings());
  EXPECT_TRUE(text(token::access_token(unreachable)).starts_with("can't reach the Vellumar API: "));
  // The stub server is reached over plain http as well, so the host name is what makes the
  // difference here.
  token::Tokens plain("http://api.example.com/", "c", 2s, clocks.settings());
  EXPECT_EQ(text(token::access_token(plain)),
            "can't reach the Vellumar API: refusing plain http to api.example.com: only loopback hosts may be "
            "reached without TLS");
}

TEST_F(TokenTest, AccountBinding) {
  // An opaque exchanged token binds nothing.
  grant("opaque", 0);
  EXPECT_TRUE(token::access_token(tokens).ok());
  grant(jwt("alice"), 3600);
  EXPECT_TRUE(token::access_token(tokens).ok());
  grant(jwt("bob"), 3600);
  // Without this the cached token of the first account would be returned and the other account's
  // reply never fetched.
  token::invalidate(tokens);
  EXPECT_EQ(text(token::access_token(tokens)), "the access token is for another account");
  EXPECT_EQ(token::accept_handed(tokens, jwt("bob"), 1'800'003'600).error().to_string(),
            "the access token is for another account");
  // The expiry is 3600 s past the fixed wall clock. A token of the bound account is taken even
  // after two refusals.
  ASSERT_TRUE(token::accept_handed(tokens, jwt("alice"), 1'800'003'600).ok());
  const auto requests = server.seen().size();
  EXPECT_EQ(text(token::access_token(tokens)), "ok:" + jwt("alice"));
  EXPECT_EQ(server.seen().size(), requests) << "the handed token is used";
}

TEST_F(TokenTest, HandedTokens) {
  // A handed token must name its subject, unlike an exchanged one, which may be opaque.
  EXPECT_EQ(token::accept_handed(tokens, "opaque", 1'800'003'600).error().to_string(),
            "the access token is not a JWT with a sub claim");
  // 60 s or less left: ignored, and it binds no account, so a later token of another account is taken.
  auto short_lived = token::accept_handed(tokens, jwt("dave"), 1'800'000'060);
  ASSERT_TRUE(short_lived.ok());
  // False without an error means that the token was not taken: 60 s remain, and more than 60 are
  // needed.
  EXPECT_FALSE(short_lived.value());
  auto handed = token::accept_handed(tokens, jwt("carol"), 1'800'000'061);
  ASSERT_TRUE(handed.ok());
  EXPECT_TRUE(handed.value());
  // 61 s remain; one more second of monotonic time leaves 60, and the source exchanges.
  EXPECT_EQ(text(token::access_token(tokens)), "ok:" + jwt("carol"));
  EXPECT_TRUE(server.seen().empty());
  *clocks.mono += 1s;
  grant(jwt("carol"), 3600);
  EXPECT_TRUE(token::access_token(tokens).ok());
  EXPECT_EQ(server.seen().size(), 1u);
  // An expiry far beyond what the clock can add is still usable.
  EXPECT_TRUE(token::accept_handed(tokens, jwt("carol"), INT64_MAX).value());
  EXPECT_TRUE(token::access_token(tokens).ok());
  // The lowest possible expiry must count as long past; a plain subtraction of the current time
  // would overflow.
  EXPECT_FALSE(token::accept_handed(tokens, jwt("carol"), INT64_MIN).value());
  // Once bound, a short-lived token of another account is refused, not ignored.
  EXPECT_EQ(token::accept_handed(tokens, jwt("dave"), 1'800'000'001).error().to_string(),
            "the access token is for another account");
}

TEST_F(TokenTest, ConcurrentCallersShareOneExchange) {
  // The delay keeps the first exchange running while the other threads arrive and have to wait for
  // its result.
  server.answer([](const Seen&, nettest::Peer& peer) {
    std::this_thread::sleep_for(200ms);
    peer.send(nettest::reply(200, R"({"accessToken":"shared","expiresIn":3600})"));
    return true;
  });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (text(token::access_token(tokens)) == "ok:shared") ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  // A thread that starts late finds the token cached for 3600 s, so the count is 1 whether it
  // waited or not.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(TokenJwt, Subject) {
  const std::string payload = b64url(R"({"sub":"alice"})");
  // Only the middle part decides the result: "h" is no JSON header, and the third part may be
  // absent. Padding is accepted, but an empty or non-string subject counts as none.
  struct Case {
    std::string token;
    std::optional<std::string> sub;
  } cases[] = {
      {"h." + payload + ".s", "alice"},
      {"h." + payload, "alice"},
      {"h." + payload + "==.s", "alice"},
      {"h." + b64url(R"({"sub":"ab?>"})") + ".s", "ab?>"},
      {"h." + b64url(R"({"sub":""})") + ".s", std::nullopt},
      {"h." + b64url(R"({"sub":7})") + ".s", std::nullopt},
      {"h." + b64url(R"(["sub"])") + ".s", std::nullopt},
      {"h." + b64url("not json") + ".s", std::nullopt},
      {"no-dot", std::nullopt},
      {"h.e30+.s", std::nullopt},  // standard alphabet
      {"h.e31.s", std::nullopt},   // non-zero trailing bits
      {"h.e.s", std::nullopt},     // impossible length
  };
  // Guards the test data: unless this payload encodes to '-' or '_', its case above would say
  // nothing about the URL-safe alphabet.
  EXPECT_NE(b64url(R"({"sub":"ab?>"})").find_first_of("-_"), std::string::npos);
  for (const auto& c : cases) EXPECT_EQ(token::jwt_subject(c.token), c.sub) << c.token;
}
