/*
 * Runs each WebSocket on its own single-threaded io_context, where everything after construction
 * happens as a chain of asynchronous steps. The path is start, connect, optional TLS handshake,
 * upgrade, then a read that restarts itself while writes are taken from a queue. Callers on other
 * threads never touch the stream; send() and close() post work to the context, so most of the
 * state needs no lock. Each pending step holds a shared pointer to the state and checks `ended`
 * first, so steps that finish late do nothing. The thread ends by itself once the connection is
 * dropped and no step is pending.
 */
#include "Platform/Net/WebSocket.hpp"

#include <atomic>
#include <deque>
#include <variant>

#include "Platform/Net/Opening.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop

namespace platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

struct WebSocket::Impl : std::enable_shared_from_this<Impl> {
  using PlainWs = websocket::stream<opening::TcpStream>;
  using TlsWs = websocket::stream<opening::TlsStream>;

  asio::io_context io{1};
  tcp::resolver resolver{io};
  asio::steady_timer closeTimer{io};
  // Empty until start() has accepted the URL and chosen plain or TLS. The stream is then never
  // replaced, so completions may keep references into it.
  std::variant<std::monostate, PlainWs, TlsWs> ws;
  std::string urlText;
  std::optional<Url> url;
  WebSocketSettings settings;
  std::shared_ptr<const TlsContext> tls;
  Handler handler;
  // Set from the caller's thread, so it can be true before closeNow() has had its turn on the I/O
  // thread. `ended` is the I/O thread's own counterpart.
  std::atomic<bool> closed{false};  // close() was called: no event from now on

  // Touched on the I/O thread only.
  bool upgraded = false;
  bool ended = false;  // a terminal event was reported or close() ran
  bool writing = false;
  std::deque<std::string> outbox;
  beast::flat_buffer readBuffer;
  websocket::response_type upgradeResponse;

  // The callable is compiled for both stream types, hence the generic lambdas at the call sites.
  // Nothing is called while the variant is still empty.
  template <class F>
  void withWs(F&& f) {
    if (auto* p = std::get_if<PlainWs>(&ws)) f(*p);
    if (auto* t = std::get_if<TlsWs>(&ws)) f(*t);
  }
  // Null when start() failed before creating a stream, for example on an unparsable URL; drop()
  // relies on that to skip the socket.
  opening::TcpStream* lowest() {
    if (auto* p = std::get_if<PlainWs>(&ws)) return &beast::get_lowest_layer(*p);
    if (auto* t = std::get_if<TlsWs>(&ws)) return &beast::get_lowest_layer(*t);
    return nullptr;
  }

  void report(WebSocketEvent event) {
    // Testing `closed` as well silences events that complete between a close() call and the
    // closeNow() it posted.
    if (ended || closed) return;
    handler(event);
  }
  // A closed or failed event: reported once, then the connection is dropped.
  void end(WebSocketEvent event) {
    if (ended) return;
    bool quiet = closed;
    // Set before drop(), because closing the socket completes the pending operations with errors,
    // and those completions must find the socket already ended. The handler runs last, when the
    // state is final.
    ended = true;
    drop();
    if (!quiet) handler(event);
  }
  void fail(std::string text) { end(WebSocketEvent{WebSocketEvent::Kind::failed, std::move(text), std::nullopt}); }

  // Cancelling the resolver and timer and closing the socket makes each outstanding operation
  // complete. That releases their shared pointers and lets io.run() return, which the destructor's
  // join waits for.
  void drop() {
    error_code ignored;
    resolver.cancel();
    closeTimer.cancel();
    if (auto* s = lowest(); s && s->socket().is_open()) {
      s->socket().shutdown(tcp::socket::shutdown_both, ignored);
      s->socket().close(ignored);
    }
  }

  void start() {
    url = Url::parse(urlText);
    if (!url || !url->isWebSocket()) return fail("not a ws or wss URL with a host: " + urlText);
    if (!url->isTls() && !settings.plainToAnyHost && !isLoopbackHost(url->host))
      return fail("refusing plain ws to " + url->host);
    if (url->isTls()) {
      auto context = opening::tlsContextFor(*url, tls.get());
      if (!context) return fail(context.error().message);
      ws.emplace<TlsWs>(io, *context.value());
    } else {
      ws.emplace<PlainWs>(io);
    }
    // One absolute deadline is passed through all opening steps. With a limit of 30 seconds, a
    // connect that takes 20 leaves 10 for TLS and the upgrade together.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(settings.openTimeLimit);
    auto self = shared_from_this();
    opening::asyncConnect(resolver, *lowest(), *url, deadline, [self, deadline](std::optional<NetError> e) {
      if (self->ended) return;
      if (e) return self->fail(e->message);
      if (auto* t = std::get_if<TlsWs>(&self->ws)) {
        opening::asyncTlsHandshake(t->next_layer(), *self->url, deadline, [self, deadline](std::optional<NetError> e2) {
          if (self->ended) return;
          if (e2) return self->fail(e2->message);
          self->upgrade(deadline);
        });
      } else {
        self->upgrade(deadline);
      }
    });
  }

  void upgrade(Clock::time_point deadline) {
    auto self = shared_from_this();
    // The time limit is set on the TCP layer, so the WebSocket layer's own handshake and idle
    // timeouts are switched off below; the two mechanisms should not run together.
    lowest()->expires_at(deadline);
    withWs([&](auto& w) {
      w.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                   false});
      w.read_message_max(settings.messageLimit);
      w.async_handshake(upgradeResponse, url->authority, url->target, [self](error_code ec) {
        if (self->ended) return;
        // Without this the opening deadline would stay armed and later break off an established
        // connection that is merely idle.
        self->lowest()->expires_never();
        const std::string phase = "websocket upgrade with " + self->url->authority;
        if (ec == websocket::error::upgrade_declined)
          return self->fail("the server refused the websocket upgrade (HTTP " +
                            std::to_string(self->upgradeResponse.result_int()) + ")");
        if (ec == beast::error::timeout) return self->fail(phase + ": timed out");
        if (ec) return self->fail(phase + ": " + ec.message());
        self->upgraded = true;
        self->read();
        // Sends made while opening only filled the outbox, since flush() refuses to write before
        // `upgraded` is set. This call starts them.
        self->flush();
      });
    });
  }

  void read() {
    auto self = shared_from_this();
    withWs([&](auto& w) {
      // The reference to the stream stays valid in the completion because `self` keeps the owning
      // state alive.
      w.async_read(readBuffer, [self, &w](error_code ec, std::size_t) {
        if (self->ended) return;
        if (ec == websocket::error::closed) {
          const websocket::close_reason& r = w.reason();
          WebSocketEvent event{WebSocketEvent::Kind::closed, std::string(r.reason.data(), r.reason.size()),
                               std::nullopt};
          // A close frame may carry no code; the event's code then stays empty instead of holding
          // a placeholder number.
          if (r.code != websocket::close_code::none) event.code = static_cast<std::uint16_t>(r.code);
          return self->end(std::move(event));
        }
        if (ec == websocket::error::message_too_big)
          return self->fail("a message from the server is larger than " +
                            std::to_string(self->settings.messageLimit) + " bytes");
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
          return self->fail("the server closed the connection without a close frame");
        if (ec) return self->fail("websocket read from " + self->url->authority + ": " + ec.message());
        WebSocketEvent event{w.got_text() ? WebSocketEvent::Kind::text : WebSocketEvent::Kind::binary,
                             beast::buffers_to_string(self->readBuffer.data()), std::nullopt};
        // Reads append to this buffer, so without consuming it the next message would be delivered
        // with this one in front.
        self->readBuffer.consume(self->readBuffer.size());
        self->report(std::move(event));
        if (!self->ended) self->read();
      });
    });
  }

  void flush() {
    // Beast allows one write at a time on a stream. `writing` enforces that, and each completion
    // calls flush() again for the next message.
    if (!upgraded || ended || writing || outbox.empty()) return;
    writing = true;
    auto self = shared_from_this();
    withWs([&](auto& w) {
      w.text(true);
      // The write refers to the string's memory without copying it, so the string is popped only
      // on completion. Adding to the back of a deque leaves references to its front valid.
      w.async_write(asio::buffer(outbox.front()), [self](error_code ec, std::size_t) {
        self->writing = false;
        self->outbox.pop_front();
        if (self->ended) return;
        if (ec) return self->fail("can't send: " + ec.message());
        self->flush();
      });
    });
  }

  void closeNow() {
    if (ended) return;
    // From here on, completions of reads and writes return early, so no further message is read or
    // written. Messages still waiting behind the current write are not sent.
    ended = true;
    if (!upgraded) return drop();
    auto self = shared_from_this();
    closeTimer.expires_after(settings.closeTimeLimit);
    // Whichever comes first, the answer to the close frame or the time limit, drops the
    // connection. drop() cancels the timer, which then arrives with an error and does nothing.
    closeTimer.async_wait([self](error_code ec) {
      if (!ec) self->drop();
    });
    withWs([&](auto& w) {
      w.async_close(websocket::close_code::normal, [self](error_code) { self->drop(); });
    });
  }
};

WebSocket::WebSocket(const std::string& url, const WebSocketSettings& settings,
                     std::shared_ptr<const TlsContext> tls, Handler handler)
    : impl_(std::make_shared<Impl>()) {
  impl_->urlText = url;
  impl_->settings = settings;
  impl_->tls = std::move(tls);
  impl_->handler = std::move(handler);
  // Work posted to the socket's own io_context refers to the state by plain pointer: it runs only while the
  // thread (which holds the state) runs the context, and is dropped with the context otherwise.
  asio::post(impl_->io, [impl = impl_.get()] { impl->start(); });
  // Started after start() has been posted: run() returns as soon as there is no work, so an empty
  // context would end the thread at once.
  thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

WebSocket::~WebSocket() {
  close();
  // A handler may destroy its own socket, and a thread cannot join itself.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // the thread holds the socket's state until it ends
  else
    thread_.join();
}

void WebSocket::send(std::string text) {
  asio::post(impl_->io, [impl = impl_.get(), text = std::move(text)]() mutable {
    if (impl->ended) return;
    impl->outbox.push_back(std::move(text));
    impl->flush();
  });
}

void WebSocket::close() {
  // Only the first call posts the close, so the destructor can call this again after an explicit
  // close().
  if (impl_->closed.exchange(true)) return;
  asio::post(impl_->io, [impl = impl_.get()] { impl->closeNow(); });
}

// The TLS context is built from the stored settings, which works because `settings_` is declared
// before `tls_`.
WebSocketClient::WebSocketClient(WebSocketSettings settings)
    : settings_(std::move(settings)), tls_(std::make_shared<TlsContext>(settings_.tls)) {}

std::unique_ptr<WebSocket> WebSocketClient::open(const std::string& url, WebSocket::Handler handler) const {
  return std::make_unique<WebSocket>(url, settings_, tls_, std::move(handler));
}

}  // namespace platform::net
