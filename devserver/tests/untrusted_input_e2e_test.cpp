// The devserver against a client that does not play by the rules: broken framing, oversized sign-in texts,
// floods of device codes, sizes that do not match the content, ids that need percent-encoding, and a
// commit of many thousands of chunks that must not stop other clients from being served.
#include "devserver/testing/dev_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

using namespace devserver::testing;

namespace {

// A plain TCP connection to the server, for requests the HTTP client would never send.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("can't connect to the devserver");
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close early on a refused request
      sent += std::size_t(n);
    }
  }
  // Waits until the peer has received everything sent (the send queue is empty).
  void wait_sent() const {
    for (int queued = 1; ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool readable() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // Everything until the server closes the connection (or 20 s pass).
  std::string read_to_end() {
    std::string out;
    char buffer[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, std::size_t(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string body_of(const std::string& reply) {
  auto start = reply.find("\r\n\r\n");
  return start == std::string::npos ? "" : reply.substr(start + 4);
}

// Everything but the unreserved characters percent-encoded, as the engine writes an id into a path.
std::string encode_segment(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

// n distinct well-formed content hashes.
std::vector<std::string> fake_hashes(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  char buffer[65];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buffer, sizeof buffer, "%064zx", i * 2654435761u + 1);
    out.emplace_back(buffer);
  }
  return out;
}

// The devserver's own database, for giving records ids that no server would make up by itself.
void sql(const DevServer& server, const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((server.data() / "devserver.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

class UntrustedInputTest : public ::testing::Test {
 protected:
  DevServer server;
  Account alice = server.create_account("alice");
  std::string token = server.access_token(alice.credential);

  Reply call(const std::string& method, const std::string& target, const json& body = nullptr) const {
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token},
                                                                {"X-VL-Device", "device-a"}};
    if (body.is_null()) return server.request(method, target, "", headers);
    headers.emplace_back("Content-Type", "application/json");
    return server.request(method, target, body.dump(), headers);
  }
  Reply commit(const std::vector<json>& files) const {
    return call("POST", "/v1/sync/me/commits", {{"files", json(files)}});
  }
};

json inline_put(const std::string& path, const std::string& content, std::uint64_t size, const std::string& kind = "file",
                std::uint64_t base = 0) {
  return {{"op", "put"},   {"path", path},   {"kind", kind},     {"hash", blake3_hex(content)},
          {"size", size},  {"baseVersion", base}, {"inline", base64_encode(content)}};
}

}  // namespace

TEST_F(UntrustedInputTest, MalformedFramingGetsAStatusLineBeforeTheClose) {
  const std::string post = "POST /v1/sync/me/commits HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"GET /v1/sync/me/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {post + "Content-Length: twelve\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {post + "Content-Length: 5\r\nContent-Length: 7\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 Bad Request"},
      {post + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcdXY\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& [request, expected] : cases) {
    RawConnection connection(server.port());
    connection.send(request);
    const std::string reply = connection.read_to_end();  // ends with the server's close
    EXPECT_EQ(status_line(reply), expected) << request.substr(0, 80);
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  }
  EXPECT_EQ(call("GET", "/v1/sync/me/status").status, 200u);
}

TEST_F(UntrustedInputTest, DeviceCodeTextsAndThePendingCodesAreBounded) {
  const std::string longest(256, 'h');
  EXPECT_EQ(server.post_json("/auth/device/code", {{"hostname", longest}, {"clientName", longest}, {"os", longest}}).status,
            200u);
  for (const char* key : {"hostname", "clientName", "os"}) {
    Reply r = server.post_json("/auth/device/code", {{key, longest + "h"}});
    EXPECT_EQ(r.status, 400u) << key;
    EXPECT_EQ(r.json_body()["code"], "bad_request");
  }

  // Codes that expired more than a minute ago are dropped at once, so they never fill the table.
  server.control("POST", "settings", {{"deviceExpiresIn", -120}});
  for (int i = 0; i < 1100; ++i) ASSERT_EQ(server.post_json("/auth/device/code", json::object()).status, 200u) << i;
  // Live codes fill it up to the limit; past it a new sign-in is refused until codes end.
  server.control("POST", "settings", {{"deviceExpiresIn", 600}});
  int accepted = 0;
  Reply refused;
  for (int i = 0; i < 1100; ++i) {
    Reply r = server.post_json("/auth/device/code", json::object());
    if (r.status != 200) {
      refused = r;
      break;
    }
    ++accepted;
  }
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.json_body()["code"], "too_many_requests");
  EXPECT_GE(accepted, 998);  // the limit of 1000, less the code above and the expired ones still in their minute
}

TEST_F(UntrustedInputTest, DeclaredSizesMustMatchTheContent) {
  const std::uint64_t huge = UINT64_MAX;
  Reply first = commit({inline_put("a.txt", "hello", 5)});
  ASSERT_EQ(first.status, 200u) << first.body;
  struct Case {
    std::string what;
    json entry;
  };
  const json stored_blob = {{"op", "put"}, {"path", "b.txt"}, {"kind", "file"}, {"hash", blake3_hex("hello")},
                            {"size", huge}, {"baseVersion", 0}};
  json chunked = {{"op", "put"}, {"path", "c.bin"}, {"kind", "file"}, {"hash", blake3_hex("hellohello")},
                  {"chunks", {blake3_hex("hello"), blake3_hex("hello")}}, {"size", 11}, {"baseVersion", 0}};
  const Case cases[] = {
      {"inline content", inline_put("d.txt", "hello", huge)},
      {"inline link target", inline_put("e", "target", 7, "symlink")},
      {"a blob the server holds", stored_blob},
      {"chunks the server holds", chunked},
  };
  for (const auto& c : cases) {
    Reply r = commit({c.entry});
    EXPECT_EQ(r.status, 422u) << c.what;
    EXPECT_EQ(r.json_body()["code"], "size_mismatch") << c.what;
  }
  // With the right sizes the same entries are taken, and the namespace's totals add up.
  chunked["size"] = 10;
  json right = stored_blob;
  right["size"] = 5;
  Reply ok = commit({right, chunked, inline_put("e", "target", 6, "symlink")});
  ASSERT_EQ(ok.status, 200u) << ok.body;
  const json answered = ok.json_body();
  for (const auto& f : answered["files"]) EXPECT_EQ(f["status"], "ok") << f.dump();
  Reply status = call("GET", "/v1/sync/me/status");
  ASSERT_EQ(status.status, 200u) << status.body;
  EXPECT_EQ(status.json_body()["bytes"], 5 + 5 + 10 + 6);
}

TEST_F(UntrustedInputTest, IdsThatNeedPercentEncodingRoundTrip) {
  const std::string id = "f:1@a+b=c/d?e#f%g h";
  Reply made = commit({inline_put("doc.txt", "one", 3)});
  ASSERT_EQ(made.status, 200u);
  const std::string given = made.json_body()["files"][0]["fileId"];
  sql(server, "UPDATE files SET file_id = " + quoted(id) + " WHERE file_id = " + quoted(given) +
                  "; UPDATE versions SET file_id = " + quoted(id) + " WHERE file_id = " + quoted(given));

  // A new version through the commit names the id in its body; versions and restore in their paths.
  Reply updated = commit({{{"op", "put"}, {"path", "doc.txt"}, {"fileId", id}, {"kind", "file"},
                           {"hash", blake3_hex("two")}, {"size", 3}, {"baseVersion", 1},
                           {"inline", base64_encode("two")}}});
  ASSERT_EQ(updated.status, 200u) << updated.body;
  EXPECT_EQ(updated.json_body()["files"][0]["fileId"], id);
  Reply versions = call("GET", "/v1/sync/me/files/" + encode_segment(id) + "/versions");
  ASSERT_EQ(versions.status, 200u) << versions.body;
  EXPECT_EQ(versions.json_body()["versions"].size(), 2u);
  Reply restored = call("POST", "/v1/sync/me/files/" + encode_segment(id) + "/restore", {{"version", 1}});
  ASSERT_EQ(restored.status, 200u) << restored.body;
  EXPECT_EQ(restored.json_body()["file"]["fileId"], id);
  EXPECT_EQ(restored.json_body()["file"]["inline"], base64_encode("one"));
  // The feed, which a fetch reads first, carries the id unchanged.
  Reply feed = call("GET", "/v1/sync/me/feed?cursor=0");
  EXPECT_EQ(feed.json_body()["files"].back()["fileId"], id);

  // A commit id in the confirm's path.
  const std::string content(20000, 'x');
  Reply pending = commit({{{"op", "put"}, {"path", "big.bin"}, {"kind", "file"}, {"hash", blake3_hex(content)},
                           {"size", content.size()}, {"baseVersion", 0}}});
  ASSERT_EQ(pending.status, 200u);
  json slot = pending.json_body();
  const std::string commit_id = "c:1@a+b=c/d?e#f%g h";
  const std::string made_id = slot["upload"]["commitId"];
  sql(server, "UPDATE commits SET id = " + quoted(commit_id) + " WHERE id = " + quoted(made_id) +
                  "; UPDATE commit_blobs SET commit_id = " + quoted(commit_id) + " WHERE commit_id = " + quoted(made_id) +
                  "; UPDATE packs SET commit_id = " + quoted(commit_id) + " WHERE commit_id = " + quoted(made_id));
  const json& missing = slot["missing"][0];
  const std::string pack = seal_blob(base64_decode(missing["key"]), base64_decode(missing["nonce"]), content);
  ASSERT_EQ(server.request("PUT", slot["upload"]["url"], pack).status, 200u);
  json manifest = {{"packs", json::array({{{"packKey", slot["upload"]["packKey"]},
                                           {"size", pack.size()},
                                           {"blobs", json::array({{{"hash", blake3_hex(content)},
                                                                    {"offset", 0},
                                                                    {"length", pack.size()}}})}}})}};
  Reply confirmed = call("POST", "/v1/sync/me/commits/" + encode_segment(commit_id), manifest);
  ASSERT_EQ(confirmed.status, 200u) << confirmed.body;
  EXPECT_EQ(confirmed.json_body()["files"][0]["status"], "ok");

  // A "%" that does not start an escape is refused, not guessed at.
  EXPECT_EQ(call("GET", "/v1/sync/me/files/a%zz/versions").status, 400u);
  EXPECT_EQ(call("GET", "/v1/sync/me/files/a%2/versions").status, 400u);
}

TEST_F(UntrustedInputTest, AStatusIsAnsweredWhileALargeCommitRuns) {
  // Enough missing chunks to keep the server busy for a while (bench/devserver times the 490,000 that the
  // body limit allows).
  json chunks = fake_hashes(60'000);
  const json entry = {{"op", "put"}, {"path", "huge.bin"}, {"kind", "file"}, {"hash", blake3_hex("huge")},
                      {"chunks", chunks}, {"size", 1}, {"baseVersion", 0}};
  const std::string body = json{{"files", json::array({entry})}}.dump();
  ASSERT_LT(body.size(), 32u << 20);
  RawConnection big(server.port());
  big.send("POST /v1/sync/me/commits HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
  // Once the server has the whole body (and a moment to read it from its socket), the commit is being worked
  // on; another client's status still comes back before the commit's reply.
  big.wait_sent();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Reply status = call("GET", "/v1/sync/me/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_FALSE(big.readable()) << "the commit was answered before the status";
  const std::string reply = big.read_to_end();
  ASSERT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  json answered = json::parse(body_of(reply));
  EXPECT_EQ(answered["files"][0]["status"], "pending");
  EXPECT_EQ(answered["missing"].size(), 60'000u);
}
