/*
 * Runs HttpTransport and InterfaceTransport against a scripted loopback server and checks what
 * goes over the wire as well as what comes back. A typical test takes config_for() with the stub's
 * base URL, scripts a reply, calls the transport and compares the result or the error. The stub's
 * record then shows targets, headers and inflated bodies, and its connection count shows whether a
 * connection was reused. The record keeps growing within a test, so expected request counts add up
 * from step to step. The last two tests cover the text and gzip helpers and when a commit body
 * goes uncompressed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "transport/http/http_transport.hpp"
#include "transport/http/interface_transport.hpp"
#include "wire/base64.hpp"
#include "transport_stub_server.hpp"

using namespace std::chrono_literals;
using error::TransportError;
using transport::Bytes;
using transport::HttpTransport;
using transport::TransportConfig;
using transport_test::Seen;
using transport_test::StubServer;

namespace {

// A complete status record, reused wherever a call just has to succeed.
const char* kStatus = R"({"protocol":1,"lastSeq":7,"minRetainedSeq":0,"files":2,"bytes":3,"packs":1})";

// The token source here always succeeds with the same token; tests that need a failing or changing
// one replace config.token before building the transport.
TransportConfig config_for(const std::string& base) {
  TransportConfig config;
  config.base_url = base;
  config.device_id = "dev-1";
  config.device_name = "Desk";
  config.device_os = "linux";
  config.user_agent = "sync-core/0.1.0";
  config.timeout = 5s;
  config.token = [] { return Result<std::string>(std::string("tok-1")); };
  return config;
}

// Returns a reference into the given error, so the result that holds the error must stay alive
// while the reference is used. A wrong kind is recorded as a test failure.
const TransportError& terr(const error::Error& e) {
  EXPECT_EQ(e.kind(), error::Error::Kind::Transport);
  return e.transport_error();
}

std::string header(const Seen& s, const std::string& name) {
  for (const auto& [k, v] : s.headers)
    if (k == name) return v;
  return "<none>";
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(TransportHttp, ApiRequestsCarryTokenDeviceHeadersAndGzipJson) {
  StubServer server;
  server.reply(200, kStatus);
  // Surplus slashes at the end of the base URL must not reach the request: the target below still
  // starts with a single one.
  HttpTransport t(config_for(server.base() + "///"));
  auto status = t.status("me");
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(status->last_seq, 7u);

  server.reply(200, R"({"protocol":1,"packs":[],"blobs":[],"missing":["h1"]})");
  auto located = t.locate("me", {"h1", "h2"});
  ASSERT_TRUE(located.ok()) << located.error().to_string();
  EXPECT_EQ(located->missing, std::vector<std::string>{"h1"});

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/sync/me/status");
  // The whole list is compared, order included, so an extra header on a GET fails the test too.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(server.server().port())},
      {"Authorization", "Bearer tok-1"},
      {"User-Agent", "sync-core/0.1.0"},
      {"X-VL-Device", "dev-1"},
      {"X-VL-Device-Name", "Desk"},
      {"X-VL-Device-OS", "linux"}};
  EXPECT_EQ(seen[0].headers, expected);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/v1/sync/me/blobs/locate");
  EXPECT_EQ(header(seen[1], "Content-Type"), "application/json");
  EXPECT_EQ(header(seen[1], "Content-Encoding"), "gzip");
  EXPECT_TRUE(seen[1].gzip_ok);
  // The stub has already inflated the body, so this is the JSON before compression.
  EXPECT_EQ(seen[1].body, R"({"hashes":["h1","h2"]})");
  EXPECT_EQ(server.server().accepted(), 1) << "the API agent keeps its connection";
}

// The stub answers 404 throughout and the results are discarded, because the recorded targets are
// what counts here.
TEST(TransportHttp, RequestPathsAndServerSentIdsStayInTheirSegment) {
  StubServer server;
  server.reply(404, "");
  HttpTransport t(config_for(server.base()));
  (void)t.feed("me", 12, 500);
  (void)t.versions("me", "f_1");
  (void)t.versions("me", "../../auth/x?y#z");
  (void)t.versions("me", "..");
  (void)t.restore("me", "a/b", 3);
  (void)t.confirm("me", "c 1", wire::ConfirmRequest{});
  (void)t.commit("org:acme", wire::CommitRequest{});
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].target, "/v1/sync/me/feed?cursor=12&limit=500");
  EXPECT_EQ(seen[1].target, "/v1/sync/me/files/f_1/versions");
  // Slash, question mark and hash are escaped, so the id cannot open a new path segment, a query
  // or a fragment. The dots stay as they are.
  EXPECT_EQ(seen[2].target, "/v1/sync/me/files/..%2F..%2Fauth%2Fx%3Fy%23z/versions");
  // An id that consists of two dots has them escaped as well, since a bare ".." segment would mean
  // the parent path.
  EXPECT_EQ(seen[3].target, "/v1/sync/me/files/%2E%2E/versions");
  EXPECT_EQ(seen[4].target, "/v1/sync/me/files/a%2Fb/restore");
  EXPECT_EQ(seen[4].body, R"({"version":3})");
  EXPECT_EQ(seen[5].target, "/v1/sync/me/commits/c%201");
  EXPECT_EQ(seen[6].target, "/v1/sync/org:acme/commits");
}

// When no token can be had, the transport reports HTTP 401 with the code no_token, although no
// server replied, and carries the source's own message as the detail.
TEST(TransportHttp, FailingTokenSourceSendsNothing) {
  StubServer server;
  server.reply(200, kStatus);
  auto config = config_for(server.base());
  config.token = [] { return Result<std::string>(error::Error::invalid("your sign-in has expired")); };
  HttpTransport t(config);
  auto status = t.status("me");
  ASSERT_FALSE(status.ok());
  const auto& e = terr(status.error());
  EXPECT_EQ(e.kind(), TransportError::Kind::Http);
  EXPECT_EQ(e.status(), 401);
  EXPECT_EQ(e.problem().code, "no_token");
  EXPECT_EQ(e.problem().detail, "your sign-in has expired");
  EXPECT_EQ(e.problem().status, 401);
  EXPECT_FALSE(t.locate("me", {"h"}).ok());
  EXPECT_TRUE(server.seen().empty());
  // Pack transfers take no token.
  server.reply(200, "0123456789");
  auto range = t.get_range(server.base() + "/storage/p", 2, 4);
  ASSERT_TRUE(range.ok()) << range.error().to_string();
  // The stub sends all ten bytes with status 200, and the transport cuts out positions 2 and 3.
  EXPECT_EQ(range.value(), bytes("23"));
}

TEST(TransportHttp, ErrorRepliesAndUnreadableReplies) {
  StubServer server;
  HttpTransport t(config_for(server.base()));
  struct Case {
    int status;
    std::string body;
    TransportError expected;
  };
  wire::Problem conflict;
  conflict.title = "Conflict";
  // Differs from the 409 that the reply is sent with; the expected error is built from both
  // values.
  conflict.status = 999;
  conflict.detail = "stale base";
  conflict.code = "stale";
  wire::Problem long_text;
  long_text.status = 500;
  // The body has 511 + 3 + 86 = 600 bytes. Cutting at 512 leaves just the first byte of the
  // three-byte character, which turns into one replacement character, and none of the trailing
  // letters remain.
  long_text.detail = std::string(511, 'x') + "\xEF\xBF\xBD";
  wire::Problem empty;
  // An empty body leaves nothing but the status to report.
  empty.status = 502;
  Case cases[] = {
      {409, R"({"title":"Conflict","status":999,"detail":"stale base","code":"stale"})",
       TransportError::http(409, conflict)},
      // 600 bytes, a three-byte character cut at byte 512.
      {500, std::string(511, 'x') + "\xE2\x82\xAC" + std::string(86, 'y'), TransportError::http(500, long_text)},
      {502, "", TransportError::http(502, empty)},
  };
  for (const auto& c : cases) {
    server.reply(c.status, c.body);
    auto r = t.status("me");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(terr(r.error()), c.expected) << c.status << " " << terr(r.error()).to_string();
  }
  // A success status with a body that is not the reply record.
  server.reply(200, "");
  auto r = t.commit("me", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(terr(r.error()).kind(), TransportError::Kind::Protocol);
  // A reply that cannot be read is reported with the full URL in front of the reason.
  EXPECT_TRUE(terr(r.error()).message().starts_with(server.base() + "/v1/sync/me/commits: "))
      << terr(r.error()).message();
  // 3xx is success for the API operations.
  server.reply(302, kStatus);
  EXPECT_TRUE(t.status("me").ok());
}

// Three ways to fail without a usable reply: silence, a closed connection and an oversized body.
// They share the Network kind, and is_timeout() tells the first from the second.
TEST(TransportHttp, NetworkFailuresKeepTheClientsText) {
  StubServer server;
  auto config = config_for(server.base());
  // Short, so that the stalled request ends quickly.
  config.timeout = 300ms;
  HttpTransport t(config);
  server.answer([](const Seen& s, nettest::Peer& peer) {
    if (s.target.ends_with("/status")) peer.stall();
    // One byte more than the limit of 268435456. Only the header is sent, so the refusal must come
    // from the announced length and not from counting received bytes.
    if (s.target.ends_with("/big")) peer.send("HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\n");
    if (s.target.ends_with("/feed?cursor=0&limit=1")) peer.drop();
    return false;
  });
  auto stalled = t.status("me");
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(terr(stalled.error()).is_timeout()) << stalled.error().to_string();
  EXPECT_NE(stalled.error().to_string().find("timed out"), std::string::npos);

  auto dropped = t.feed("me", 0, 1);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(terr(dropped.error()).kind(), TransportError::Kind::Network);
  EXPECT_FALSE(terr(dropped.error()).is_timeout());

  auto big = t.get_range(server.base() + "/big", 0, 10);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(terr(big.error()).kind(), TransportError::Kind::Network);
  EXPECT_NE(big.error().to_string().find("larger than 268435456 bytes"), std::string::npos)
      << big.error().to_string();
}

// No stub is needed, since the requests are refused because of their scheme and host. The rule
// covers the API base URL as well as the URLs given to get_range and put_pack.
TEST(TransportHttp, PlainHttpOnlyToLoopback) {
  auto config = config_for("http://sync.example.com/");
  HttpTransport t(config);
  auto r = t.status("me");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(terr(r.error()).kind(), TransportError::Kind::Network);
  EXPECT_NE(r.error().to_string().find("plain http to sync.example.com"), std::string::npos) << r.error().to_string();
  auto pack = t.get_range("http://storage.example.com/p", 0, 1);
  ASSERT_FALSE(pack.ok());
  EXPECT_NE(pack.error().to_string().find("plain http to storage.example.com"), std::string::npos);
  auto x = bytes("x");
  EXPECT_FALSE(t.put_pack("http://storage.example.com/p", x).ok());
}

TEST(TransportHttp, PutPack) {
  StubServer server;
  HttpTransport t(config_for(server.base()));
  server.reply(200, "");
  // The pack stays in its buffer for the next one.
  auto pack = bytes("pack-bytes");
  ASSERT_TRUE(t.put_pack(server.base() + "/storage/p1?sig=abc", pack).ok());
  EXPECT_EQ(pack, bytes("pack-bytes"));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  // The query must arrive unchanged, as it is part of the URL that the caller was given.
  EXPECT_EQ(seen[0].target, "/storage/p1?sig=abc");
  EXPECT_EQ(seen[0].body, "pack-bytes");
  EXPECT_EQ(header(seen[0], "Content-Type"), "application/octet-stream");
  // Uploads go to the URL without the API's token or user agent.
  EXPECT_EQ(header(seen[0], "Authorization"), "<none>");
  EXPECT_EQ(header(seen[0], "User-Agent"), "<none>");

  server.reply(301, "moved");
  auto x = bytes("x");
  auto moved = t.put_pack(server.base() + "/storage/p1", x);
  ASSERT_FALSE(moved.ok());
  // A redirect is an error for a transfer, whereas the API operations accept 3xx. The plain-text
  // body becomes the detail.
  EXPECT_EQ(terr(moved.error()).status(), 301);
  EXPECT_EQ(terr(moved.error()).problem().detail, "moved");
}

TEST(TransportHttp, GetRangeLengthsAndStatuses) {
  StubServer server;
  HttpTransport t(config_for(server.base()));
  const std::string url = server.base() + "/storage/p?sig=1";
  // Either ok holds the expected bytes, or error holds the full message. Status 200 stands for the
  // whole object: 10..20 of 30 bytes is the middle ten, while a body of 15 bytes ends before 20
  // and fails. Status 206 stands for the range alone, so the body must have exactly 20 - 10 = 10
  // bytes, and 9 are refused.
  struct Case {
    int status;
    std::string body;
    std::uint64_t start, end;
    std::optional<std::string> ok;
    std::string error;
  } cases[] = {
      {200, std::string("0123456789") + "abcdefghij" + "ABCDEFGHIJ", 10, 20, "abcdefghij", ""},
      {200, "0123456789abcde", 10, 20, std::nullopt, "protocol error: range 10..20: HTTP 200 with 15 bytes"},
      {206, "abcdefghij", 10, 20, "abcdefghij", ""},
      {206, "abcdefghi", 10, 20, std::nullopt, "protocol error: range 10..20: HTTP 206 with 9 bytes"},
      {204, "", 0, 1, std::nullopt, "protocol error: range 0..1: HTTP 204 with 0 bytes"},
      {416, R"({"code":"bad_range","detail":"no"})", 0, 1, std::nullopt, "HTTP 416 bad_range: no"},
  };
  for (const auto& c : cases) {
    server.reply(c.status, c.body);
    auto r = t.get_range(url, c.start, c.end);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r.value(), bytes(*c.ok));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  auto seen = server.seen();
  // The end is exclusive in the call but inclusive in the Range header, so 10..20 is sent as
  // 10-19.
  EXPECT_EQ(header(seen[0], "Range"), "bytes=10-19");
  EXPECT_EQ(seen[0].target, "/storage/p?sig=1");
  // An empty range asks nothing.
  auto empty = t.get_range(url, 5, 5);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // The count is the same as before the call, so no request was made.
  EXPECT_EQ(server.seen().size(), seen.size());
}

// The remembered origin is the URL up to the end of its authority, with user part and port kept.
// It is noted before the request is made, so these calls may fail without harm to the test.
TEST(TransportHttp, RememberedPackOrigin) {
  HttpTransport t(config_for("http://127.0.0.1:1"));
  EXPECT_EQ(t.pack_origin(), std::nullopt);
  (void)t.get_range("https://user@store.example:8443/p/q?x=1", 0, 1);  // fails, but is remembered first
  EXPECT_EQ(t.pack_origin(), "https://user@store.example:8443");
  // An upper-case scheme, a foreign scheme, an empty host and a text without a scheme all leave
  // the remembered origin alone.
  for (const char* other : {"HTTPS://up.example/p", "ftp://x/p", "https:///p", "no scheme"}) {
    (void)t.get_range(other, 0, 1);
    EXPECT_EQ(t.pack_origin(), "https://user@store.example:8443") << other;
  }
  (void)t.get_range("http://127.0.0.1:1?x", 0, 1);
  // The origin also ends at a question mark when there is no path.
  EXPECT_EQ(t.pack_origin(), "http://127.0.0.1:1");
  (void)t.get_range("https://a.example/x", 3, 3);  // empty: no change
  EXPECT_EQ(t.pack_origin(), "http://127.0.0.1:1");
}

TEST(TransportHttp, WarmUpHandsItsConnectionToTheFirstApiRequest) {
  StubServer server;
  server.reply(200, kStatus);
  // The clock value is shared through a pointer, so the test can move time on after the transport
  // has taken its copy of the lambda.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  HttpTransport t(config_for(server.base() + "/"), [now] { return *now; });
  t.preconnect_api();
  EXPECT_EQ(server.server().acceptedAtLeast(1), 1);
  EXPECT_TRUE(server.seen().empty()) << "the warm-up sends nothing";
  ASSERT_TRUE(t.status("me").ok());
  // Still one connection, so the status request went over the one that the warm-up had opened.
  EXPECT_EQ(server.server().accepted(), 1);

  // A warm-up older than 15 s is not used: a fresh transport, a second warm-up, the clock moved on.
  HttpTransport late(config_for(server.base()), [now] { return *now; });
  late.preconnect_api();
  EXPECT_EQ(server.server().acceptedAtLeast(2), 2);
  *now += 15s;
  ASSERT_TRUE(late.status("me").ok());
  // Two warm-ups plus a fresh connection for this request make three. The clock moved by exactly
  // 15 s, so that age already counts as too old.
  EXPECT_EQ(server.server().accepted(), 3);

  // preconnect leaves a connection in the transfer agent's pool.
  server.reply(200, "0123456789");
  t.preconnect(server.base() + "//");
  // Unlike the API warm-up, this one sends a request, a HEAD for the root, whatever number of
  // slashes ends the given URL.
  EXPECT_EQ(server.seen().back().method, "HEAD");
  EXPECT_EQ(server.seen().back().target, "/");
  const int before = server.server().accepted();
  ASSERT_TRUE(t.get_range(server.base() + "/storage/p", 0, 2).ok());
  EXPECT_EQ(server.server().accepted(), before);
}

// Request counts run on through the test: 2 after the successful repeat, 4 after the repeat that
// fails again, 5 after the single transfer.
TEST(TransportHttp, InterfaceTransportRepeatsApiOperationsOnceAfter401) {
  StubServer server;
  std::atomic<int> calls{0};
  // The reply depends on the token alone: the stale one gets 401 and any other gets 200.
  server.answer([&](const Seen& s, nettest::Peer& peer) {
    if (header(s, "Authorization") == "Bearer stale") {
      peer.send(nettest::reply(401, R"({"code":"token_expired"})"));
    } else {
      peer.send(nettest::reply(200, kStatus));
    }
    return true;
  });
  std::string token = "stale";
  std::atomic<int> invalidated{0};
  auto config = config_for(server.base());
  // Captures by reference, so a token changed by the invalidation callback is used in the repeated
  // request.
  config.token = [&] {
    ++calls;
    return Result<std::string>(token);
  };
  auto http = std::make_shared<HttpTransport>(config);
  transport::InterfaceTransport t(http, [&] {
    ++invalidated;
    token = "fresh";
  });
  ASSERT_TRUE(t.status("me").ok());
  EXPECT_EQ(invalidated.load(), 1);
  EXPECT_EQ(server.seen().size(), 2u);

  // Still 401 after the repeat: the second outcome is returned, no third request.
  token = "stale";
  // This callback counts but leaves the token stale, so the repeat is bound to meet 401 again.
  transport::InterfaceTransport stubborn(http, [&] { ++invalidated; });
  auto r = stubborn.status("me");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(terr(r.error()).status(), 401);
  EXPECT_EQ(server.seen().size(), 4u);
  // Transfers are not repeated.
  server.answer([](const Seen&, nettest::Peer& peer) {
    peer.send(nettest::reply(401, ""));
    return true;
  });
  EXPECT_FALSE(stubborn.get_range(server.base() + "/storage/p", 0, 1).ok());
  EXPECT_EQ(server.seen().size(), 5u);
}

TEST(TransportHttp, Helpers) {
  // A sequence cut short becomes one replacement character, however many of its bytes were
  // present, and the byte after it is kept. The encoded surrogate ED A0 80 is invalid from its
  // second byte on, so its three bytes give three. The literals are split so that a following
  // letter is not read as part of a hex escape.
  EXPECT_EQ(transport::http::utf8_lossy("a\xC3\x28" "b\xF0\x9F\x98" "c\xED\xA0\x80"), "a\xEF\xBF\xBD(b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(transport::http::path_segment("Az09-._~ /?#%"), "Az09-._~%20%2F%3F%23%25");
  bool ok = false;
  std::string json = R"({"files":[]})";
  auto gz = transport::http::gzip(json);
  // A gzip stream has at least a 10-byte header and an 8-byte trailer.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(gz[0], 0x1f);
  EXPECT_EQ(gz[1], 0x8b);
  EXPECT_EQ(gz[3], 0);                             // no name, no comment
  EXPECT_EQ(gz[4] | gz[5] | gz[6] | gz[7], 0);     // modification time 0
  EXPECT_EQ(transport_test::gunzip(std::string(gz.begin(), gz.end()), ok), json);
  EXPECT_TRUE(ok);

  // Large bodies of either kind, text that compresses and Base64 of random bytes that barely does.
  std::mt19937_64 rng(5);
  std::string random_bytes(300000, '\0');
  for (auto& c : random_bytes) c = static_cast<char>(rng());
  std::string text;
  while (text.size() < 300000) text += R"({"path":"docs/notes/)" + std::to_string(text.size() % 977) + R"(.txt","kind":"file"},)";
  for (const std::string& body : {text, wire::base64_encode(random_bytes)}) {
    auto packed = transport::http::gzip(body);
    // Base64 text has hardly any repeated strings, but it uses just 64 symbols, about 6 bits in
    // each 8-bit character. Coding the symbols alone can therefore shrink it to roughly three
    // quarters.
    EXPECT_LT(packed.size(), body.size());
    EXPECT_EQ(transport_test::gunzip(std::string(packed.begin(), packed.end()), ok), body);
    EXPECT_TRUE(ok);
  }
}

// Although gzip would still make Base64 of random data somewhat smaller, as the test above shows,
// the transport sends a large body of that kind without Content-Encoding. Repetitive text is
// compressed.
TEST(TransportHttp, RequestBodiesThatStringMatchingBarelyShrinksGoAsTheyAre) {
  std::mt19937_64 rng(5);
  std::string random_bytes(300000, '\0');
  for (auto& c : random_bytes) c = static_cast<char>(rng());
  wire::CommitRequest incompressible, compressible;
  // 300000 random bytes become 400000 Base64 characters, which dominate the body.
  incompressible.files.push_back({.path = "a.bin", .inline_content = wire::base64_encode(random_bytes)});
  for (int i = 0; i < 3000; ++i) compressible.files.push_back({.path = "docs/notes/" + std::to_string(i) + ".txt"});
  // Small bodies are always gzipped, too short for a sample to tell.
  wire::CommitRequest small;
  // The same kind of content, but 3000 bytes give just 4000 characters, and this body is
  // compressed all the same.
  small.files.push_back({.path = "a.bin", .inline_content = wire::base64_encode(random_bytes.substr(0, 3000))});

  StubServer server;
  server.reply(200, "{}");
  HttpTransport t(config_for(server.base()));
  for (const auto* request : {&incompressible, &compressible, &small}) ASSERT_TRUE(t.commit("me", *request).ok());
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  // Listed in the order in which the requests were sent, as is the array of requests below.
  const char* encodings[] = {"<none>", "gzip", "gzip"};
  const wire::CommitRequest* sent[] = {&incompressible, &compressible, &small};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(header(seen[i], "Content-Encoding"), encodings[i]) << i;
    EXPECT_TRUE(seen[i].gzip_ok);
    std::string written;
    // The request is serialized again and compared with what arrived, so the body must be the same
    // whether or not it was compressed.
    wire::write_commit_request(*sent[i], written);
    EXPECT_EQ(seen[i].body, written) << i;
  }
}
