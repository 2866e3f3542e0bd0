/*
 * Gives callers blocking HTTP/1.1 exchanges over asynchronous Boost.Beast operations. Each step
 * queues an operation on the connection's own io_context and runs that context until it has no
 * work left, so callbacks may write to locals of the calling method. open resolves, connects and,
 * for TLS, does the handshake; exchange writes the request, then reads the response through
 * ResponseBody, which collects the body in memory or passes it to a descriptor. Bytes read beyond
 * a response stay in the buffer, where isOpen finds them and reports the connection unusable.
 */
#include "Platform/Net/Connection.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// GCC 12 reports a false maybe-uninitialized inside Beast's parser (boost::optional) when sanitizing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#pragma GCC diagnostic pop
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <optional>

#include "Platform/Net/Connector.hpp"
#include "Platform/Net/Opening.hpp"

namespace platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// A response with a larger header section fails as an Io error, through the last error branch of
// exchange.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;  // spare buffer room for each socket read

NetError failure(NetError::Kind kind, const std::string& phase, const std::string& detail) {
  return NetError{kind, phase + ": " + detail};
}

NetError timedOut(const std::string& phase) {
  return NetError{NetError::Kind::Timeout, phase + ": timed out"};
}

// A response body in `Bytes`, each piece appended as it comes, without zeroing room for it first; or, for a
// 2xx response when a descriptor is given, written to that descriptor.
struct ResponseBody {
  // exchange sets fd before the read and takes bytes or writeError out after it; an fd of -1 keeps
  // the body in memory.
  struct value_type {
    Bytes bytes;
    int fd = -1;
    int writeError = 0;  // errno of a failed write to fd
  };

  // Beast calls init once the header is parsed, put for the body pieces and finish at the end.
  // body_ and header_ refer into the parser's message, so a reader must not outlive it.
  class reader {
   public:
    // Made with the parser, before anything is read: where the body goes is settled in init(), once the
    // status line is in.
    template <bool isRequest, class Fields>
    explicit reader(http::header<isRequest, Fields>& header, value_type& body) : body_(body) {
      // For other message types header_ stays null, and init then keeps the body in memory.
      if constexpr (!isRequest && std::is_same_v<Fields, http::fields>) header_ = &header;
    }

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      // Integer division leaves the status class: 206 gives 2 and goes to the descriptor, 404
      // gives 4 and stays in memory.
      toFd_ = body_.fd >= 0 && header_ && header_->result_int() / 100 == 2;
      // A chunked or read-until-close body has no length, so bytes grows as pieces arrive.
      if (!length || toFd_) return;
      if (*length > body_.bytes.max_size()) {
        ec = http::error::buffer_overflow;
        return;
      }
      // The parser checks a declared length against its body limit before this call, so the
      // request's bodyLimit also bounds this reservation.
      body_.bytes.reserve(static_cast<std::size_t>(*length));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t added = 0;
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        const auto* data = static_cast<const std::uint8_t*>(piece.data());
        if (toFd_) {
          if (!writeAll(data, piece.size())) {
            // This code only stops the parser; exchange looks at writeError first, which holds the
            // real cause.
            ec = asio::error::broken_pipe;
            return added;
          }
        } else {
          // Comparing with the room left avoids the overflow that adding the two sizes could
          // cause.
          if (piece.size() > body_.bytes.max_size() - body_.bytes.size()) {
            ec = http::error::buffer_overflow;
            return added;
          }
          body_.bytes.insert(body_.bytes.end(), data, data + piece.size());
        }
        added += piece.size();
      }
      return added;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    // write may take fewer bytes than asked: after 100 of 250, data moves on by 100 and the next
    // turn writes the remaining 150.
    bool writeAll(const std::uint8_t* data, std::size_t size) {
      while (size > 0) {
        ssize_t n = ::write(body_.fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // A write that returns 0 sets no errno, so EIO is used: a writeError of 0 would mean
          // that no write failed.
          body_.writeError = n < 0 ? errno : EIO;
          return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
      }
      return true;
    }
    value_type& body_;
    const http::header<false, http::fields>* header_ = nullptr;
    bool toFd_ = false;
  };
};

}  // namespace

// ---- TLS context ---------------------------------------------------------------------------------------

struct TlsContext::Impl {
  asio::ssl::context context{asio::ssl::context::tls_client};
};

// A failed load is kept as text, which tlsContextFor returns to each TLS connect. If both loads
// fail, the message about the extra file replaces the first one.
TlsContext::TlsContext(const TlsSettings& settings) : impl_(std::make_unique<Impl>()) {
  auto& ctx = impl_->context;
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  error_code ec;
  ctx.set_default_verify_paths(ec);
  if (ec) loadError_ = "can't load the system's CA certificates: " + ec.message();
  if (settings.extraCaFile) {
    ctx.load_verify_file(*settings.extraCaFile, ec);
    if (ec) loadError_ = "can't load the CA file " + *settings.extraCaFile + ": " + ec.message();
  }
}

TlsContext::~TlsContext() = default;

// tlsContextFor casts this pointer back, so the type behind it must stay asio::ssl::context in
// both places.
void* TlsContext::native() const { return &impl_->context; }

// ---- connection ----------------------------------------------------------------------------------------

struct Connection::Impl {
  // Declared first so that it is destroyed last: the streams below refer to it.
  asio::io_context io{1};
  // open fills exactly one of plain and tls; lowest and withStream rely on that.
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;  // bytes read past the end of the last response
  std::string origin;
  std::string authority;

  beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *plain; }
  const beast::tcp_stream& lowest() const { return tls ? tls->next_layer() : *plain; }

  // Runs the queued operations to completion (their own timers end them at the deadline).
  void runAll() {
    // A finished run leaves the context stopped; without the restart the next run would return at
    // once and leave its operations undone.
    io.restart();
    io.run();
  }

  // f may get either stream type, so it must accept both and return the same type for each.
  template <class F>
  auto withStream(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() { close(); }

bool Connection::isTls() const { return impl_->tls.has_value(); }
const std::string& Connection::origin() const { return impl_->origin; }

// Works on the TCP socket under either stream, so no TLS close_notify is sent. Errors are dropped
// because the peer may already be gone, and a second call finds the socket closed and does
// nothing.
void Connection::close() {
  error_code ignored;
  auto& socket = impl_->lowest().socket();
  if (socket.is_open()) {
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
}

bool Connection::isOpen() const {
  const auto& socket = impl_->lowest().socket();
  if (!socket.is_open()) return false;
  // Bytes left over from the last response would be taken for the start of the next one.
  if (impl_->buffer.size() != 0) return false;
  pollfd p{};
  p.fd = const_cast<tcp::socket&>(socket).native_handle();
  p.events = POLLIN | POLLRDHUP;
  // With a zero timeout, 0 means that nothing is waiting, the normal state of an idle connection.
  int r = ::poll(&p, 1, 0);
  if (r < 0) return false;
  if (r == 0) return true;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return false;
  // Readable but not closed: a TLS peer may still send records of its own (session tickets); on plain
  // HTTP any byte here is one nobody asked for.
  return isTls();
}

NetResult<std::unique_ptr<Connection>> Connection::open(const Url& url, const TlsContext* tlsContext,
                                                        Clock::time_point deadline) {
  auto impl = std::make_unique<Impl>();
  impl->origin = url.origin();
  impl->authority = url.authority;

  if (url.isTls()) {
    auto context = opening::tlsContextFor(url, tlsContext);
    if (!context) return context.error();
    impl->tls.emplace(impl->io, *context.value());
  } else {
    impl->plain.emplace(impl->io);
  }

  // Set by the callbacks while runAll runs, so it can be read right after. On an early return impl
  // is destroyed, and the socket with it.
  std::optional<NetError> failed;
  {
    tcp::resolver resolver(impl->io);
    opening::asyncConnect(resolver, impl->lowest(), url, deadline, [&](std::optional<NetError> e) { failed = e; });
    impl->runAll();
    if (failed) return *failed;
  }
  if (impl->tls) {
    opening::asyncTlsHandshake(*impl->tls, url, deadline, [&](std::optional<NetError> e) { failed = e; });
    impl->runAll();
    if (failed) return *failed;
  }
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

NetResult<Connection::Exchange> Connection::exchange(const Url& url, Request& request,
                                                     Clock::time_point deadline) {
  Impl& c = *impl_;
  http::verb verb = http::string_to_verb(request.method);
  // The lookup is case-sensitive: "GET" is known, "get" is refused here before anything is sent.
  if (verb == http::verb::unknown) {
    return NetError{NetError::Kind::Url, "unsupported HTTP method " + request.method};
  }
  http::request<http::vector_body<std::uint8_t>> req{verb, url.target, 11};
  req.set(http::field::host, url.authority);
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  // An empty POST or PUT also goes through prepare_payload, which then adds "Content-Length: 0".
  bool hasBody = !request.body.empty() || verb == http::verb::post || verb == http::verb::put ||
                 verb == http::verb::patch;
  if (hasBody) {
    req.body() = std::move(request.body);
    req.prepare_payload();
  }
  req.keep_alive(true);

  {
    const std::string phase = "sending the request to " + c.authority;
    error_code ec;
    // Stays in force for the read below too, so sending and receiving share one deadline; it is
    // lifted only after the read.
    c.lowest().expires_at(deadline);
    c.withStream([&](auto& stream) {
      http::async_write(stream, req, [&](error_code e, std::size_t) { ec = e; });
    });
    c.runAll();
    // Moved back ahead of the error checks, so the caller has its body again even when sending
    // failed.
    if (hasBody) request.body = std::move(req.body());
    if (ec == beast::error::timeout) return timedOut(phase);
    if (ec) return failure(NetError::Kind::Io, phase, ec.message());
  }

  http::response_parser<ResponseBody> parser;
  // The reader already exists, but it first looks at fd in init, during the read, so setting it
  // here is early enough.
  parser.get().body().fd = request.bodyFd;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(static_cast<std::uint64_t>(request.bodyLimit));
  // A HEAD response may state a Content-Length yet carries no body; without this the read would
  // wait for bytes that don't come.
  if (verb == http::verb::head) parser.skip(true);
  {
    const std::string phase = "reading the response from " + c.authority;
    error_code ec;
    // Beast reads no more than the buffer's spare capacity (at least 512 bytes) at a time: with room for
    // 64 KiB a large body arrives in 64 KiB reads rather than 512-byte ones.
    c.buffer.reserve(kReadChunk);
    c.withStream([&](auto& stream) {
      http::async_read(stream, c.buffer, parser, [&](error_code e, std::size_t) { ec = e; });
    });
    c.runAll();
    c.lowest().expires_never();
    if (ec == beast::error::timeout) return timedOut(phase);
    // Must come before the general checks, which would report only the broken_pipe that put
    // returned.
    if (int error = parser.get().body().writeError) {
      return failure(NetError::Kind::Io, phase, std::string("can't write the response body: ") + std::strerror(error));
    }
    if (ec == http::error::body_limit) {
      return failure(NetError::Kind::BodyLimit, phase,
                     "the response body is larger than " + std::to_string(request.bodyLimit) + " bytes");
    }
    // These cover a close before the first response byte, one in the middle of the message, and a
    // TLS peer that dropped TCP without close_notify.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::ssl::error::stream_truncated) {
      return failure(NetError::Kind::Io, phase, "the server closed the connection before the response ended");
    }
    if (ec) return failure(NetError::Kind::Io, phase, ec.message());
  }

  Exchange out;
  auto message = parser.release();
  // A 1xx response is followed by the final one on the same connection; reuse would take that for
  // the answer to the next request.
  out.keepAlive = message.keep_alive() && message.result_int() >= 200;
  out.response.status = message.result_int();
  for (const auto& field : message) {
    out.response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.response.body = std::move(message.body().bytes);
  return out;
}

}  // namespace platform::net
