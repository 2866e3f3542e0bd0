// The transport and the token source against vellumar-devserver, over plain loopback HTTP and over TLS with
// the server's own CA.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "crypto/blob_key.hpp"
#include "hash/blake3.hpp"
#include "token/tokens.hpp"
#include "transport/http/http_transport.hpp"
#include "transport/http/interface_transport.hpp"
#include "Platform/tests/NetTestServer.hpp"

extern char** environ;

using namespace std::chrono_literals;
using error::TransportError;
using transport::Bytes;
namespace net = platform::net;

namespace {

// A path from the environment wins and is returned unchecked; the Devserver constructor tests
// whether the file exists in either case.
std::string devserver_path() {
  if (const char* env = std::getenv("VL_DEVSERVER")) return env;
  // The test runs from <build>/sync-core/tests; the server is built as <build>/devserver/vellumar-devserver.
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  // Three steps up from the executable: /b/sync-core/tests/x gives /b/sync-core/tests, then
  // /b/sync-core, then /b, so the result is /b/devserver/vellumar-devserver.
  return (self.parent_path().parent_path().parent_path() / "devserver" / "vellumar-devserver").string();
}

// Owns one server process for as long as the object lives. The server's data and its stderr log
// lie in the object's own temporary directory.
class Devserver {
 public:
  // Returns only after the server has printed its first line, so base() is usable as soon as the
  // object exists. Any other first line, or none, ends in an exception.
  explicit Devserver(bool tls) {
    const std::string exe = devserver_path();
    if (!std::filesystem::exists(exe)) throw std::runtime_error("no devserver at " + exe);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the write end of the pipe, which is how its address reaches the
    // constructor.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_.path() / "stderr.log").c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<std::string> args = {exe, "--data", (dir_.path() / "data").string(), "--test-control"};
    if (tls) args.push_back("--tls");
    // The pointers lead into the strings of args, so args must not change or go out of scope
    // before the spawn call. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself, so rc is tested instead of errno. The child
    // inherits this process's environment.
    int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn failed");
    // The loop ends at the newline or at end of file. End of file can arrive only because the
    // parent has closed its own copy of the write end; with that copy open, a server that exits
    // silently would leave the read waiting forever.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const std::string prefix = "listening on ";
    if (!line.starts_with(prefix)) throw std::runtime_error("devserver said: " + line);
    // The rest of the line is the base URL. It has no trailing slash, so callers add one before a
    // path.
    base_ = line.substr(prefix.size());
    // The server keeps its CA under the directory passed as --data. A plain run leaves ca_ empty,
    // and no extra CA is configured.
    if (tls) ca_ = (dir_.path() / "data" / "tls" / "ca.pem").string();
  }
  // Waiting for the exit reaps the child and also keeps the order right: dir_ is destroyed after
  // this body, when the process no longer uses the directory.
  ~Devserver() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& base() const { return base_; }
  const std::optional<std::string>& ca() const { return ca_; }

  // Calls one of the server's control endpoints and returns the parsed reply. A failed request
  // throws, so a broken setup stops the test instead of looking like a transport result. The agent
  // is made anew for each call and shares no connection with the transport under test.
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body = {}) {
    net::AgentSettings settings;
    settings.tls.extraCaFile = ca_;
    net::Agent agent(settings);
    net::Request r;
    r.method = method;
    r.url = base_ + "/_control/" + path;
    if (method == "POST") {
      // The default argument is a JSON null, which is sent as an empty object. Methods other than
      // POST send no body.
      std::string text = body.is_null() ? "{}" : body.dump();
      r.body.assign(text.begin(), text.end());
      r.headers = {{"Content-Type", "application/json"}};
    }
    auto response = agent.request(r);
    if (!response.ok()) throw std::runtime_error(response.error().message);
    return nlohmann::json::parse(response->text());
  }
  // Counts the logged requests whose method and path both match exactly. Tests clear the log with
  // DELETE first, so that the count covers only what follows.
  int count_requests(const std::string& method, const std::string& path) {
    int n = 0;
    // The log is held in a named value because looping over a member of a temporary would leave
    // the loop with a dangling reference.
    const nlohmann::json log = control("GET", "requests");
    for (const auto& r : log["requests"])
      if (r["method"] == method && r["path"] == path) ++n;
    return n;
  }

 private:
  nettest::TempDir dir_;
  pid_t pid_ = -1;
  std::string base_;
  std::optional<std::string> ca_;
};

// The parameter selects TLS when true. The members depend on each other in declaration order: the
// server must run before the account is created, and the account supplies the credential for
// tokens.
class TransportE2e : public ::testing::TestWithParam<bool> {
 protected:
  Devserver server{GetParam()};
  nlohmann::json account = server.control("POST", "accounts", {{"sub", "alice"}});
  token::Tokens tokens{server.base() + "/", account["credential"].get<std::string>(), 30s, [&] {
                         // The lambda is called on the spot, to change just the CA path in
                         // otherwise default settings.
                         token::Settings s;
                         s.ca_file = server.ca();
                         return s;
                       }()};

  transport::TransportConfig config(std::chrono::nanoseconds timeout = 30s) {
    transport::TransportConfig c;
    c.base_url = server.base() + "/";
    c.device_id = "dev-e2e";
    c.device_name = "Test box";
    c.device_os = "linux";
    c.user_agent = "sync-core/0.1.0";
    c.timeout = timeout;
    // The callback captures the fixture, so a transport must not outlive it. It reads the same
    // tokens object that wrapped() invalidates, which is how a repeated request gets a new token.
    c.token = [this] { return token::access_token(tokens); };
    c.ca_file = server.ca();
    return c;
  }
  std::shared_ptr<transport::Transport> wrapped(std::shared_ptr<transport::HttpTransport> http) {
    return std::make_shared<transport::InterfaceTransport>(http, [this] { token::invalidate(tokens); });
  }
};

std::string text(const error::Error& e) { return e.to_string(); }

}  // namespace

// Takes one file through its whole life. The steps build on each other: commit yields the key and
// the upload, confirm yields the file id, and locate yields the pack URL to read from.
TEST_P(TransportE2e, EveryOperation) {
  auto http = std::make_shared<transport::HttpTransport>(config());
  auto t = wrapped(http);

  // The warm-up's connection carries the first API request.
  t->preconnect_api();
  auto status = t->status("me");
  ASSERT_TRUE(status.ok()) << text(status.error());
  EXPECT_EQ(token::jwt_subject(token::access_token(tokens).value()), "alice");

  // Commit one file, upload its pack, confirm.
  const std::string content = "hello from the transport test";
  const std::string hash = hash::hash_bytes(content);
  wire::CommitEntry entry;
  entry.path = "docs/hello.txt";
  entry.hash = hash;
  entry.size = content.size();
  entry.mtime = "2026-01-02T03:04:05Z";
  auto committed = t->commit("me", wire::CommitRequest{{entry}});
  ASSERT_TRUE(committed.ok()) << text(committed.error());
  // The server does not have this content yet, so it reports the hash as missing and supplies the
  // key and nonce to seal it with.
  ASSERT_EQ(committed->missing.size(), 1u);
  ASSERT_TRUE(committed->upload.has_value());
  auto key = crypto::BlobKey::from_b64(committed->missing[0].key, committed->missing[0].nonce);
  ASSERT_TRUE(key.ok());
  Bytes sealed = crypto::encrypt(key.value(), std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  const auto sealed_size = sealed.size();
  auto put = t->put_pack(committed->upload->url, sealed);
  ASSERT_TRUE(put.ok()) << text(put.error());
  // The pack holds a single blob, so its range starts at 0 and spans the whole pack. The hash is
  // that of the plain content, while the sizes are those of the sealed bytes.
  wire::ConfirmRequest confirm{{wire::PackManifest{committed->upload->pack_key, sealed_size, {{hash, 0, sealed_size}}}}};
  auto confirmed = t->confirm("me", committed->upload->commit_id, confirm);
  ASSERT_TRUE(confirmed.ok()) << text(confirmed.error());
  ASSERT_EQ(confirmed->files.size(), 1u);
  EXPECT_EQ(confirmed->files[0].status, wire::CommitStatus::Ok);
  ASSERT_TRUE(confirmed->files[0].file_id.has_value());
  const std::string file_id = *confirmed->files[0].file_id;

  auto feed = t->feed("me", 0, 100);
  ASSERT_TRUE(feed.ok()) << text(feed.error());
  ASSERT_EQ(feed->files.size(), 1u);
  EXPECT_EQ(feed->files[0].path, "docs/hello.txt");

  auto versions = t->versions("me", file_id);
  ASSERT_TRUE(versions.ok()) << text(versions.error());
  ASSERT_FALSE(versions->versions.empty());
  auto restored = t->restore("me", file_id, versions->versions.back().version);
  ASSERT_TRUE(restored.ok()) << text(restored.error());
  EXPECT_EQ(restored->file.path, "docs/hello.txt");

  // An id the server never sent stays inside its path segment.
  auto odd = t->versions("me", "../status");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().transport_error().status(), 404);
  // Locate the blob and read it back by range; the storage origin is remembered.
  auto located = t->locate("me", {hash});
  ASSERT_TRUE(located.ok()) << text(located.error());
  ASSERT_EQ(located->blobs.size(), 1u);
  ASSERT_EQ(located->packs.size(), 1u);
  const auto& blob = located->blobs[0];
  // The end of the range is exclusive, hence offset plus length with nothing subtracted.
  auto range = t->get_range(located->packs[0].url, *blob.offset, *blob.offset + *blob.length);
  ASSERT_TRUE(range.ok()) << text(range.error());
  auto plain = crypto::decrypt(key.value(), range.value());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(std::string(plain->begin(), plain->end()), content);
  EXPECT_EQ(t->pack_origin(), server.base());
  t->preconnect(*t->pack_origin());
  // A range the server does not have.
  auto beyond = t->get_range(located->packs[0].url, 1'000'000, 1'000'010);
  ASSERT_FALSE(beyond.ok());

}

TEST_P(TransportE2e, RepeatAfter401ExchangesOnce) {
  auto t = wrapped(std::make_shared<transport::HttpTransport>(config()));
  ASSERT_TRUE(t->status("me").ok());
  // Clears the first call and its token exchange from the log, so the counts below belong to the
  // next call alone: a rejected GET, one exchange and the repeated GET.
  server.control("DELETE", "requests");
  server.control("POST", "faults", {{"path", "/v1/sync/me/status"}, {"status", 401}, {"code", "token_expired"}});
  auto status = t->status("me");
  ASSERT_TRUE(status.ok()) << text(status.error());
  EXPECT_EQ(server.count_requests("POST", "/auth/token"), 1);
  EXPECT_EQ(server.count_requests("GET", "/v1/sync/me/status"), 2);

  // A revoked credential: the exchange fails, nothing more reaches the API, the error says why.
  server.control("POST", "revoke", {{"sub", "alice"}});
  // Drops the token still held, so that the next call has to exchange the credential and runs into
  // the revocation.
  token::invalidate(tokens);
  server.control("DELETE", "requests");
  auto refused = t->status("me");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().transport_error().problem().code, "no_token");
  EXPECT_EQ(refused.error().transport_error().problem().detail,
            "your sign-in has expired or was revoked; sign in again");
  EXPECT_EQ(server.count_requests("GET", "/v1/sync/me/status"), 0);
}

// The timeout of 1 s is shorter than the injected delay of 3000 ms, so the first fault must
// surface as a timeout. The dropped connection is a network error, and the final call shows that
// the transport still works after both.
TEST_P(TransportE2e, StallsAndDrops) {
  auto t = wrapped(std::make_shared<transport::HttpTransport>(config(1s)));
  ASSERT_TRUE(t->status("me").ok());
  server.control("POST", "faults", {{"path", "/v1/sync/me/status"}, {"delayMs", 3000}});
  auto stalled = t->status("me");
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(stalled.error().transport_error().is_timeout()) << text(stalled.error());
  server.control("POST", "faults", {{"path", "/v1/sync/me/status"}, {"drop", true}});
  auto dropped = t->status("me");
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().transport_error().kind(), TransportError::Kind::Network) << text(dropped.error());
  EXPECT_TRUE(t->status("me").ok());
}

// Every test above runs twice, and the suffix in its name tells the plain run from the TLS run.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, TransportE2e, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });
