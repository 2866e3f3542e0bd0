#pragma once
// Test helpers for the HTTP client: a loopback HTTP/1.1 server (plain or TLS) whose replies a test scripts
// per request, and a throw-away CA with server certificates made by the openssl command-line tool.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
// GCC 12 reports a false maybe-uninitialized inside Beast's parser (boost::optional) when sanitizing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nettest {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using ServerRequest = http::request<http::string_body>;

// A fresh folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vl-net-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A CA and two server certificates signed by it: one for localhost and 127.0.0.1, one for another name.
struct TestCa {
  TempDir dir;
  std::string caFile, serverCert, serverKey, otherCert, otherKey;

  TestCa() {
    auto p = [&](const char* name) { return (dir.path() / name).string(); };
    caFile = p("ca.pem");
    serverCert = p("server.pem");
    serverKey = p("server.key");
    otherCert = p("other.pem");
    otherKey = p("other.key");
    std::ofstream(p("server.ext")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    std::ofstream(p("other.ext")) << "subjectAltName=DNS:other.example\n";
    const std::string d = dir.path().string();
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + caFile +
        " -days 2 -subj /CN=Vellumar-Test-CA -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    for (std::string name : {"server", "other"}) {
      run("openssl req" + key + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
          ".csr -subj /CN=" + name);
      run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + caFile + " -CAkey " + d +
          "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" + name +
          ".ext");
    }
  }

  static void run(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    if (rc != 0) throw std::runtime_error("failed: " + command);
  }
};

// A fixture whose suite shares one test CA, made before its first test and removed after its last.
class TlsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new TestCa(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  static inline TestCa* ca_ = nullptr;
};

// One accepted connection, as the handler sees it.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void send(const std::string& raw) = 0;
  // Closes the connection at once (no response, or the rest of one, follows).
  virtual void drop() = 0;
  // Blocks until the server stops.
  virtual void stall() = 0;
  // The SNI name the client sent (TLS only).
  virtual std::string serverName() = 0;
};

// The handler answers one request; it returns false to end the connection after it.
using Handler = std::function<bool(const ServerRequest&, Peer&)>;

inline std::string reply(int status, const std::string& body, const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extraHeaders + "\r\n" + body;
}

class LoopbackServer {
 public:
  struct Tls {
    std::string cert, key;
  };

  explicit LoopbackServer(Handler handler, std::optional<Tls> tls = std::nullopt)
      : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (tls) {
      ssl_.emplace(asio::ssl::context::tls_server);
      ssl_->use_certificate_chain_file(tls->cert);
      ssl_->use_private_key_file(tls->key, asio::ssl::context::pem);
    }
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~LoopbackServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    boost::system::error_code ignored;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ignored);
    acceptThread_.join();
    for (auto& t : connectionThreads_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(ssl_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
  }
  int accepted() const { return accepted_.load(); }
  // The accept count once it reaches n (a client's connect can finish before the server's accept returns),
  // or whatever it is after two seconds.
  int acceptedAtLeast(int n) const {
    for (int i = 0; i < 200 && accepted_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return accepted_.load();
  }
  int requests() const { return requests_.load(); }

 private:
  template <class Stream>
  class StreamPeer : public Peer {
   public:
    StreamPeer(LoopbackServer& server, Stream& stream, int fd) : server_(server), stream_(stream), fd_(fd) {}
    void send(const std::string& raw) override {
      boost::system::error_code ignored;
      asio::write(stream_, asio::buffer(raw), ignored);
    }
    void drop() override { ::shutdown(fd_, SHUT_RDWR); }
    void stall() override {
      std::unique_lock lock(server_.mutex_);
      server_.stopped_.wait(lock, [&] { return server_.stopping_; });
    }
    std::string serverName() override {
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        return {};
      } else {
        const char* name = SSL_get_servername(stream_.native_handle(), TLSEXT_NAMETYPE_host_name);
        return name ? name : "";
      }
    }

   private:
    LoopbackServer& server_;
    Stream& stream_;
    int fd_;
  };

  void acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      ++accepted_;
      fds_.push_back(socket.native_handle());
      connectionThreads_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    int fd = socket.native_handle();
    boost::system::error_code ec;
    if (ssl_) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl_);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) loop(stream, fd);
    } else {
      loop(socket, fd);
    }
    std::lock_guard lock(mutex_);
    std::erase(fds_, fd);  // the number may be reused once the socket closes
  }

  template <class Stream>
  void loop(Stream& stream, int fd) {
    StreamPeer<Stream> peer(*this, stream, fd);
    boost::beast::flat_buffer buffer;
    for (;;) {
      ServerRequest request;
      boost::system::error_code ec;
      http::read(stream, buffer, request, ec);
      if (ec) return;
      ++requests_;
      if (!handler_(request, peer)) {
        peer.drop();
        return;
      }
    }
  }

  Handler handler_;
  asio::io_context io_;
  std::optional<asio::ssl::context> ssl_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread acceptThread_;
  std::list<std::thread> connectionThreads_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
};

}  // namespace nettest
