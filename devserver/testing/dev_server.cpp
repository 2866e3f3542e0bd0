/*
 * Runs the server executable as a child process and drives it from tests over loopback HTTP, HTTPS
 * or WebSocket. Construction picks a data folder, starts the child and waits for the line that
 * announces its URL; the port in that line is used for every later connection. The account,
 * organisation and runner helpers all go through control(), which turns a failed status into an
 * exception. Each HTTP request opens its own connection, while a WebSocket client keeps one
 * connection and carries an unfinished read over from one call to the next.
 */
#include "devserver/testing/dev_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "crypto/blob_key.hpp"
#include "hash/blake3.hpp"

namespace devserver::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

json Reply::json_body() const { return json::parse(body); }

DevServer::DevServer() : DevServer(Options{}) {}

// A folder given in the options stays the caller's and is left in place by the destructor; only a
// temporary one made here is marked for removal.
DevServer::DevServer(Options options) : options_(std::move(options)) {
  if (options_.data) {
    data_ = *options_.data;
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vl-devserver-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("can't make a temporary folder");
    data_ = tmpl;
    own_data_ = true;
  }
  launch();
}

// The child is stopped and reaped before its folder is removed, so it can't write there meanwhile.
// The error_code overload keeps a failed removal from throwing out of the destructor.
DevServer::~DevServer() {
  stop();
  if (own_data_) {
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
  }
}

// Starts the child with its standard output on a pipe and returns once the child has announced its
// address. The URL and port are taken from that line, not from the argument, so the child may
// settle on a port of its own.
void DevServer::launch(unsigned short port) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::string exe = VL_DEVSERVER_EXE;
  std::vector<std::string> args = {exe, "--data", data_.string(), "--port", std::to_string(port)};
  if (options_.tls) args.push_back("--tls");
  if (options_.test_control) args.push_back("--test-control");
  // Taken before the fork so that the child can compare it with its current parent.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A test that dies without stopping its server must not leave it running: it would hold the test
    // runner's output pipe open and hang the whole suite. (Tests start servers from their main thread.)
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before the death signal was set up, no signal would arrive; a changed
    // parent id reveals that case.
    if (getppid() != parent) _exit(1);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    // execv needs a null-terminated array of pointers. They point into `args`, which stays alive
    // until the process image is replaced.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output copied from
    // the parent, and the pipe then closes, which ends the parent's wait.
    _exit(127);
  }
  // The parent must drop its copy of the write end, otherwise a child that dies early would not
  // show up as end of file and the loop would wait out its full time.
  close(fds[1]);
  pid_ = pid;
  stdout_fd_ = fds[0];
  std::string line;
  // One deadline covers the whole wait: each poll gets only the time left, and the line may arrive
  // in several pieces.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{stdout_fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, std::size_t(n));
  }
  const std::string prefix = "listening on ";
  // A timeout, an early exit and an unexpected first line all end here. stop() reaps the child
  // before the exception reports whatever text arrived.
  if (!line.starts_with(prefix) || line.find('\n') == std::string::npos) {
    stop();
    throw std::runtime_error("vellumar-devserver did not start: " + line);
  }
  url_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
  port_ = static_cast<unsigned short>(std::stoi(url_.substr(url_.rfind(':') + 1)));
}

// Asks the child to end and blocks until it has. The result is its exit code, -1 if a signal
// killed it, or 0 if none was running.
int DevServer::stop() {
  // This guard also matters for kill(), where a pid of -1 would address every process the user may
  // signal.
  if (pid_ <= 0) return 0;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The new process gets the same data folder and options. Without same_port it is started with port
// 0, and launch() stores whatever port is announced, so a URL kept from before may no longer work.
void DevServer::restart(bool same_port) {
  unsigned short port = port_;
  stop();
  launch(same_port ? port : 0);
}

namespace {

// Sends one request and reads one reply; as a template it serves both the plain and the TLS
// stream.
template <class Stream>
Reply exchange(Stream& stream, http::request<http::string_body>& req) {
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the parser's default body limit to 1 GiB so that large downloads can be read.
  parser.body_limit(1ull << 30);
  // A reply to HEAD may state a Content-Length without sending a body; without skip the parser
  // would wait for those bytes.
  if (req.method() == http::verb::head) parser.skip(true);
  http::read(stream, buffer, parser);
  Reply reply;
  auto& res = parser.get();
  reply.status = res.result_int();
  reply.body = res.body();
  for (const auto& f : res) {
    std::string name(f.name_string());
    // Names are stored in lower case, so tests must look them up that way. If a header repeats,
    // the last value wins.
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(f.value());
  }
  return reply;
}

}  // namespace

// Accepts a path or an absolute URL. Whatever host a URL names, the connection goes to this server
// on 127.0.0.1.
Reply DevServer::request(const std::string& method, const std::string& target_in, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers) const {
  std::string target = target_in;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto slash = target.find('/', target.find("://") + 3);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  asio::io_context io;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve("127.0.0.1", std::to_string(port_));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  // set() replaces a field of the same name, so a caller can override Host, and a repeated name
  // keeps its last value.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Fills in Content-Length from the body. An empty POST or PUT still gets an explicit length of
  // 0, while a GET without a body carries none.
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
  if (!options_.tls) {
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(endpoints);
    Reply r = exchange(stream, req);
    // The reply is already complete, so an error while shutting down is ignored.
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return r;
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(ca_file().string());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
  // verify_peer checks the certificate chain; this call also requires the certificate to be issued
  // for 127.0.0.1.
  SSL_set1_host(stream.native_handle(), "127.0.0.1");
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  beast::get_lowest_layer(stream).connect(endpoints);
  stream.handshake(asio::ssl::stream_base::client);
  return exchange(stream, req);
}

Reply DevServer::get(const std::string& target, const std::string& bearer) const {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
  return request("GET", target, "", headers);
}

// Compression happens before request() computes the length, so Content-Length counts the
// compressed bytes.
Reply DevServer::post_json(const std::string& target, const json& body, const std::string& bearer, bool gz) const {
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
  std::string bytes = body.dump();
  if (gz) {
    headers.emplace_back("Content-Encoding", "gzip");
    bytes = gzip(bytes);
  }
  return request("POST", target, bytes, headers);
}

// For GET the body argument is ignored. A status outside 200 to 299 throws with the reply text,
// and a successful reply must contain JSON, since an empty body fails to parse.
json DevServer::control(const std::string& method, const std::string& path, const json& body) const {
  Reply r = method == "GET" ? request("GET", "/_control/" + path)
                            : request(method, "/_control/" + path, body.dump(), {{"Content-Type", "application/json"}});
  if (r.status / 100 != 2) throw std::runtime_error("control " + path + ": HTTP " + std::to_string(r.status) + " " + r.body);
  return r.json_body();
}

void DevServer::publish_file(const std::string& path, const std::string& bytes) {
  // The path goes into the query string unescaped, so characters such as "&", "%" or a space,
  // which would change its meaning, are refused first.
  for (char c : path)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("/._-").find(c) == std::string_view::npos)
      throw std::runtime_error("publish_file: a path of letters, digits and /._- only: " + path);
  Reply r = request("POST", "/_control/files?path=" + path, bytes, {{"Content-Type", "application/octet-stream"}});
  if (r.status / 100 != 2) throw std::runtime_error("control files: HTTP " + std::to_string(r.status) + " " + r.body);
}

std::int64_t DevServer::get_count(const std::string& path) const {
  json gets = control("GET", "files")["gets"];
  return gets.contains(path) ? gets[path].get<std::int64_t>() : 0;
}

Account DevServer::create_account(const std::string& sub) {
  json body = json::object();
  // An empty `sub` is left out of the request; the returned account takes its value from the reply
  // in either case.
  if (!sub.empty()) body["sub"] = sub;
  json r = control("POST", "accounts", body);
  return {r["sub"].get<std::string>(), r["email"].get<std::string>(), r["credential"].get<std::string>()};
}

void DevServer::create_org(const std::string& slug, const std::string& name) {
  json body = {{"slug", slug}};
  if (!name.empty()) body["name"] = name;
  control("POST", "orgs", body);
}

void DevServer::set_access(const std::string& slug, const std::string& sub, const std::string& access) {
  control("POST", "memberships", {{"slug", slug}, {"sub", sub}, {"access", access}});
}

// Sends the long-lived credential as the bearer and returns the access token from the reply.
// Unlike control(), it accepts status 200 alone.
std::string DevServer::access_token(const std::string& credential) const {
  Reply r = request("POST", "/auth/token", "", {{"Authorization", "Bearer " + credential}});
  if (r.status != 200) throw std::runtime_error("token exchange: HTTP " + std::to_string(r.status));
  return r.json_body()["accessToken"].get<std::string>();
}

json DevServer::set_runner_broker(const json& broker) { return control("POST", "runners/broker", broker); }

void DevServer::set_remote_runners(const std::string& sub, const std::string& target, const json& runners) {
  control("POST", "runners/remote", {{"sub", sub}, {"target", target}, {"runners", runners}});
}

std::int64_t DevServer::queue_runner_job(const json& job) {
  return control("POST", "runners/jobs", job)["jobId"].get<std::int64_t>();
}

json DevServer::runner_jobs() const { return control("GET", "runners/jobs")["jobs"]; }
json DevServer::runner_claims() const { return control("GET", "runners/claims")["claims"]; }
json DevServer::runner_tokens() const { return control("GET", "runners/tokens")["tokens"]; }

// ---- WebSocket ----

struct WsClient::Impl {
  // The context must be declared before the stream: the stream is built on it and has to be
  // destroyed first.
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  // `reading` marks a read still in progress, `done` a finished one whose result has not been
  // handed out, and `failed` stays set once the connection has broken.
  bool reading = false, done = false, failed = false;
  beast::error_code error;
  std::string message;
};

WsClient::WsClient(const DevServer& server, const std::string& path) : impl_(std::make_unique<Impl>()) {
  tcp::resolver resolver(impl_->io);
  auto& lowest = beast::get_lowest_layer(impl_->ws);
  lowest.expires_after(std::chrono::seconds(10));
  lowest.connect(resolver.resolve("127.0.0.1", std::to_string(server.port())));
  // Removes the ten-second deadline, which would otherwise cut off later asynchronous reads.
  lowest.expires_never();
  impl_->ws.handshake("127.0.0.1:" + std::to_string(server.port()), path);
}

// Closes the socket directly, without a WebSocket closing handshake; the error code keeps the
// destructor from throwing.
WsClient::~WsClient() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

void WsClient::send(const json& message) { send_text(message.dump()); }

void WsClient::send_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

// Waits up to `timeout` for a message and returns none if it runs out. The read itself is not
// cancelled then: the next call resumes waiting for it, so no message is lost and no second read
// overlaps the first. After a failure, this call and each later one throw.
std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  if (d.failed) throw std::runtime_error("websocket closed: " + d.error.message());
  if (!d.reading) {
    d.reading = true;
    d.done = false;
    // async_read appends to the buffer, so the previous message must be cleared first.
    d.buffer.clear();
    d.ws.async_read(d.buffer, [&d](beast::error_code ec, std::size_t) {
      d.done = true;
      d.reading = false;
      d.error = ec;
      if (ec)
        d.failed = true;
      else
        d.message = beast::buffers_to_string(d.buffer.data());
    });
  }
  // The context counts as stopped once it has run out of work, and run_for would then return at
  // once without waiting. With a read pending, run_for returns as soon as that read completes.
  d.io.restart();
  d.io.run_for(timeout);
  if (!d.done) return std::nullopt;
  d.done = false;
  if (d.failed) throw std::runtime_error("websocket closed: " + d.error.message());
  return d.message;
}

std::optional<json> WsClient::read_json(std::chrono::milliseconds timeout) {
  auto text = read(timeout);
  if (!text) return std::nullopt;
  return json::parse(*text);
}

// Messages of other types are read and dropped. The timeout covers the whole search: with 1000 ms,
// a different message after 300 ms leaves about 700 ms for the next.
json WsClient::expect(const std::string& type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no \"" + type + "\" message");
    auto msg = read_json(left);
    if (!msg) throw std::runtime_error("no \"" + type + "\" message");
    if ((*msg)["type"] == type) return *msg;
  }
}

// Meaningful after read() has thrown because the peer closed the connection; the code comes from
// the peer's close frame.
int WsClient::close_code() const { return impl_->ws.reason().code; }

// ---- content helpers ----

std::string seal_blob(const std::string& key, const std::string& nonce, const std::string& plain) {
  // Takes the raw key and nonce and encodes them, since BlobKey is built from Base64; open_blob
  // does the same on the server side.
  auto blob_key = crypto::BlobKey::from_b64(base64_encode(key), base64_encode(nonce));
  if (!blob_key) throw std::runtime_error("bad blob key");
  auto sealed = crypto::encrypt(*blob_key, std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  return std::string(sealed.begin(), sealed.end());
}

std::string blake3_hex(const std::string& bytes) { return hash::hash_bytes(std::string_view(bytes)); }

std::string base64_encode(const std::string& bytes) {
  // Every started group of three bytes takes four characters, so 5 bytes need 4 * 2 = 8. The
  // terminating zero that EVP_EncodeBlock adds falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          int(bytes.size()));
  out.resize(std::size_t(n));
  return out;
}

std::string base64_decode(const std::string& text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          int(text.size()));
  if (n < 0) throw std::runtime_error("bad base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes. "aGk=" gives n = 3, and removing one
  // leaves the two bytes "hi".
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(std::size_t(n) - pad);
  return out;
}

std::string gzip(const std::string& bytes) {
  z_stream zs{};
  // Adding 16 to the window bits selects a gzip header and trailer instead of the zlib format;
  // level 1 favours speed.
  deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // With room for the worst case, a single deflate call with Z_FINISH can complete the stream, and
  // total_out then gives the real length.
  std::string out(deflateBound(&zs, uLong(bytes.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = uInt(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace devserver::testing
