/*
 * Reads requests from a connection in a loop, refuses bodies that are too large or badly encoded,
 * applies scripted faults, gets the reply from App, on a worker thread where App says so, and
 * writes it. An upgrade on the push path hands the stream to a WsSession instead, whose run()
 * reads while one writer coroutine sends; the two share an outbox, a timer that doubles as a
 * wake-up, and the done_ flag. A runner claim with no reply yet is parked until there is one or
 * the client leaves.
 */
#pragma once
// One HTTP/1.1 connection (keep-alive, scripted faults, gzip bodies) and the push websocket, over a plain
// or a TLS stream. Instantiated once per stream type, in server_plain.cpp and server_tls.cpp.
#include "devserver/src/app.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <zlib.h>

#include <deque>
#include <iostream>

namespace devserver {
namespace session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
// Makes an awaited operation return its error code in a tuple instead of throwing, so a lost
// connection is an ordinary branch.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

inline int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape counts when two hexadecimal digits follow: "%41" gives "A", while a cut or
    // malformed one such as "%4" or "%zz" is kept as it stands.
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out += char(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

inline std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    // Split before decoding, so that an escaped "%26" or "%3D" inside a value does not act as a
    // separator.
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    std::string key = percent_decode(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : percent_decode(part.substr(eq + 1));
    // emplace keeps the first value of a repeated key: "a=1&a=2&b" gives a = "1" and b = "". A
    // part with an empty key is left out.
    if (!key.empty()) out.emplace(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// Inflates one gzip body; nullopt when it is not gzip or inflates beyond the limit.
inline std::optional<std::string> gunzip(std::string_view in, std::uint64_t limit, bool* too_large) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  // Inflated straight into the body, which grows by half each time it fills; one byte over the limit is
  // enough to refuse it.
  std::string out;
  std::size_t filled = 0;
  // One byte more than the limit, so that a body of exactly the limit fits and a longer one shows
  // itself; the test keeps the addition from wrapping.
  const std::size_t most = limit < SIZE_MAX ? std::size_t(limit) + 1 : SIZE_MAX;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (filled == out.size()) {
      if (filled >= most) {
        *too_large = true;
        break;
      }
      // With 1000 bytes of input and a high limit the buffer starts at 65536 bytes and grows to
      // 98304 when full.
      out.resize(std::min(most, std::max<std::size_t>({filled + filled / 2, in.size() * 2, 65536})));
    }
    // zlib counts the room in an unsigned int, so one call is offered at most 1 GiB.
    const std::size_t room = std::min<std::size_t>(out.size() - filled, 1u << 30);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + filled);
    zs.avail_out = uInt(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    filled += room - zs.avail_out;
    if (filled > limit) {
      *too_large = true;
      break;
    }
    // Room left over means inflate has no output pending; with the input used up too, another call
    // could not get further.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated input
  }
  inflateEnd(&zs);
  // Both ways out of the loop without a complete stream end here; too_large tells the caller which
  // reply to give.
  if (rc != Z_STREAM_END || *too_large) return std::nullopt;
  out.resize(filled);
  return out;
}

// A request body held as a string that grows by what arrives: Beast's string body clears the room for each
// piece before copying it in, which a pack upload would pay for every byte of.
struct RequestBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // Reserves a declared length in one go; a chunked body has none and grows as its pieces
    // arrive.
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.max_size()) {
        ec = http::error::buffer_overflow;
        return;
      }
      body_.reserve(static_cast<std::size_t>(*length));
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The threads that serve App::runs_on_worker requests (server.cpp).
asio::thread_pool& workers();

// Closes the connection without a reply or a TLS goodbye. Errors are ignored because the socket
// may already be gone.
template <class Stream>
void drop(Stream& stream) {
  beast::error_code ec;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(stream).socket().close(ec);
}

// One push websocket. closing_ means a close frame is due once the outbox is empty; done_ means
// the session is over and has left the App's push list. Whichever of drop(), run() and writer()
// ends the session detaches it and sets done_, and the others then skip that step. Both coroutines
// hold a shared_ptr, so the object outlives them.
template <class Stream>
class WsSession : public PushClient, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, App& app)
      : ws_(std::move(stream)), wake_(ws_.get_executor()), app_(app), muted_(app.settings().push_mute) {}

  void send(std::string text) override { queue(std::move(text), false); }
  void send_binary(std::string bytes) override { queue(std::move(bytes), true); }
  void close(std::optional<std::uint16_t> code, std::string reason) override {
    // The first close wins; a later call does not replace its code and reason.
    if (closing_) return;
    closing_ = true;
    close_code_ = code;
    close_reason_ = std::move(reason);
    wake_.cancel();
  }
  void drop() override {
    if (done_) return;
    app_.push_detach(this);
    done_ = true;
    session::drop(ws_.next_layer());
    wake_.cancel();
  }

  awaitable<void> run(http::request<RequestBody> req) {
    auto self = this->shared_from_this();
    // The HTTP deadline set in serve() would otherwise cut a long-lived socket; the websocket
    // layer's own timeouts take over.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A message over 1 MiB makes the read fail, which ends the session.
    ws_.read_message_max(1 << 20);
    auto [ec] = co_await ws_.async_accept(req, use_tuple);
    // The session is not attached yet, so there is nothing to detach.
    if (ec) co_return;
    app_.push_attach(this);
    asio::co_spawn(ws_.get_executor(), writer(self), asio::detached);
    for (;;) {
      beast::flat_buffer buffer;
      // Reading goes on even when no messages are expected, since Beast handles incoming ping,
      // pong and close frames inside a read.
      auto [rec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (rec || done_) break;
      // A muted socket answers nothing.
      if (!muted_) app_.push_message(*this, beast::buffers_to_string(buffer.data()));
    }
    if (!done_) app_.push_detach(this);
    done_ = true;
    // The writer may be asleep until the next ping; this lets it see done_ and finish.
    wake_.cancel();
  }

 private:
  struct Frame {
    std::string data;
    bool binary = false;
  };

  void queue(std::string data, bool binary) {
    // Text queued after the end is discarded. Before that, cancelling the timer wakes the writer,
    // which looks at the outbox before it sleeps again.
    if (done_) return;
    outbox_.push_back(Frame{std::move(data), binary});
    wake_.cancel();
  }

  awaitable<void> writer(std::shared_ptr<WsSession> self) {
    auto keep = self;  // the session lives while its writer runs
    while (!done_) {
      if (!outbox_.empty()) {
        Frame frame = std::move(outbox_.front());
        outbox_.pop_front();
        ws_.binary(frame.binary);
        // Beast allows one write at a time on a websocket, so data frames go out from this
        // coroutine alone. The frame was moved out of the outbox and lives here until the write
        // ends.
        auto [ec, n] = co_await ws_.async_write(asio::buffer(frame.data), use_tuple);
        if (ec) break;
        continue;
      }
      // Reached with an empty outbox, so frames queued before the close are sent ahead of it.
      if (closing_) {
        websocket::close_reason reason;  // no code: an empty close frame
        if (close_code_) reason = websocket::close_reason(static_cast<websocket::close_code>(*close_code_), close_reason_);
        co_await ws_.async_close(reason, use_tuple);
        break;
      }
      // At least one second, as an interval of 0 would send pings without pause. The wait starts
      // afresh after each frame, so a ping follows a quiet interval.
      wake_.expires_after(std::chrono::seconds(std::max<std::int64_t>(1, app_.settings().ping_interval)));
      auto [ec] = co_await wake_.async_wait(use_tuple);
      // An error here means the timer was cancelled, that is, something changed and the loop
      // should look again. No error means the interval ran out.
      if (!ec && !done_ && !muted_) {
        if (!sub.empty() && token_exp != 0 && token_exp <= std::int64_t(std::time(nullptr)))
          close(4001, "token expired");
        else
          outbox_.push_back(Frame{R"({"type":"ping"})", false});
      }
    }
    // The write failed or the close is finished. Closing the socket also makes the read pending in
    // run() return.
    if (!done_) {
      app_.push_detach(this);
      done_ = true;
      session::drop(ws_.next_layer());
    }
    co_return;
  }

  // Declared before wake_, whose initializer takes the executor from this stream.
  websocket::stream<Stream> ws_;
  asio::steady_timer wake_;
  App& app_;
  const bool muted_;
  std::deque<Frame> outbox_;
  bool done_ = false, closing_ = false;
  std::optional<std::uint16_t> close_code_ = 1000;
  std::string close_reason_;
};

// Sends `r`, its body moved into the message.
template <class Stream>
awaitable<void> write_response(Stream& stream, Response& r, unsigned version, bool keep_alive, bool* ok) {
  http::response<http::string_body> res{http::status(r.status), version};
  res.set(http::field::server, "vellumar-devserver");
  res.set(http::field::content_type, r.content_type);
  // set() replaces, so a header of the response overrides the defaults above and a repeated name
  // keeps its last value.
  for (const auto& [k, v] : r.headers) res.set(k, v);
  res.keep_alive(keep_alive);
  res.body() = std::move(r.body);
  // A HEAD reply has an empty body but announces the length that a GET would send.
  if (r.head_length)
    res.content_length(*r.head_length);
  else
    res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
  *ok = !ec;
}

// The reply to a request whose framing cannot be read (a header over the limit, a bad Content-Length, bad
// chunking), sent before the connection closes; none when the peer went away or the network failed.
inline std::optional<Response> framing_problem(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return reply_problem(431, "header_too_large", "the request header is too large");
  // Errors outside the HTTP parser's category come from the socket or a timeout, where a reply
  // would not arrive.
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::short_read)
    return std::nullopt;
  return reply_problem(400, "bad_request", "malformed request: " + ec.message());
}

template <class Stream>
awaitable<void> refuse_framing(Stream& stream, const beast::error_code& ec) {
  if (auto problem = framing_problem(ec)) {
    bool ok = false;
    // Sent as HTTP/1.1 (11), since the request's own version may not have been read, and without
    // keep-alive, since the start of the next request is unknown.
    co_await write_response(stream, *problem, 11, false, &ok);
  }
}

// Holds a parked runner claim without holding the thread: waits until its deadline, a wake-up from the
// queue or the server's stop, then asks for the reply (none while the claim stays parked: it waits again).
// Gives none when the client closed the connection meanwhile (the claim is then abandoned).
template <class Stream>
awaitable<std::optional<Response>> park_claim(Stream& stream, App& app, std::int64_t claim) {
  struct Park {
    explicit Park(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    bool woken = false, gone = false;
  };
  auto& socket = beast::get_lowest_layer(stream).socket();
  for (;;) {
    auto park = std::make_shared<Park>(co_await asio::this_coro::executor);
    park->timer.expires_at(app.runner_claim_deadline(claim));
    // The App's callback holds a weak reference: a wake-up that comes after this round has ended
    // finds no Park and does nothing.
    std::weak_ptr<Park> weak = park;
    app.runner_claim_wait(claim, [weak] {
      if (auto p = weak.lock()) {
        p->woken = true;
        p->timer.cancel();
      }
    });
    // A parked client sends nothing more: the socket turning readable means it closed the connection.
    socket.async_wait(tcp::socket::wait_read, [park](const beast::error_code& ec) {
      if (ec) return;
      park->gone = true;
      park->timer.cancel();
    });
    // The wake-up may already have come while it was being registered. Cancelling a timer nobody
    // waits on has no effect, so the flag is checked first.
    if (!park->woken) co_await park->timer.async_wait(use_tuple);
    beast::error_code ignored;
    // Ends the readability wait of this round; its handler then gets an error and leaves `gone`
    // alone.
    socket.cancel(ignored);
    if (park->gone) {
      app.runner_claim_abandon(claim);
      co_return std::nullopt;
    }
    if (std::optional<Response> reply = app.runner_claim_resume(claim)) co_return reply;
  }
}

template <class Stream>
awaitable<void> serve(Stream stream, App& app) {
  beast::flat_buffer buffer;
  // Beast reads no more than the buffer's spare capacity (at least 512 bytes) at a time: room for 64 KiB
  // lets a pack upload arrive in 64 KiB reads.
  buffer.reserve(64 * 1024);
  for (;;) {
    // A parser handles one message, so each request gets a new one. The buffer is kept, because it
    // may already hold the start of the next request.
    http::request_parser<RequestBody> parser;
    parser.header_limit(64 * 1024);
    // No limit yet: it depends on the method and path, which are known once the header is read.
    parser.body_limit(boost::none);
    // Set anew for each request, this deadline covers the idle wait for it as well as its reads
    // and the write of its reply.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(300));
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) {
      co_await refuse_framing(stream, ec);
      break;
    }
    std::string target(parser.get().target());
    std::string path = target.substr(0, target.find('?'));
    std::string method(parser.get().method_string());
    if (websocket::is_upgrade(parser.get())) {
      if (path != "/v1/ws") break;
      Request wreq;
      wreq.method = method;
      wreq.target = target;
      wreq.path = path;
      // Scripted faults match the upgrade too: a delay, a dropped connection, or a status in place of 101.
      if (std::optional<FaultRule> fault = app.take_fault(wreq)) {
        if (fault->delay.count() > 0) {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          timer.expires_after(fault->delay);
          co_await timer.async_wait(use_tuple);
        }
        if (fault->drop) {
          // Status 0 in the log stands for a connection that ended without a reply.
          app.log_request(wreq, 0);
          drop(stream);
          co_return;
        }
        if (fault->status) {
          Response r;
          r.status = *fault->status;
          r.body = fault->body;
          r.content_type = fault->content_type;
          if (fault->location) r.headers.emplace_back("Location", *fault->location);
          app.log_request(wreq, r.status);
          bool ok = false;
          co_await write_response(stream, r, parser.get().version(), false, &ok);
          break;
        }
      }
      app.log_request(wreq, 101);
      // The stream moves into the session, so this function must return afterwards and not reach
      // the shutdown at its end.
      auto session = std::make_shared<WsSession<Stream>>(std::move(stream), app);
      co_await session->run(parser.release());
      co_return;
    }
    std::uint64_t limit = app.body_limit(method, path);
    if (auto len = parser.content_length(); len && *len > limit) {
      Request req;
      req.method = method;
      req.target = target;
      req.path = path;
      Response r = reply_problem(413, "too_large", "the request body exceeds " + std::to_string(limit) + " bytes");
      app.log_request(req, r.status);
      // Read the body away (up to a bound) so that the client gets to see the reply instead of a reset.
      std::uint64_t left = *len > buffer.size() ? *len - buffer.size() : 0;
      buffer.clear();
      if (left > (1ull << 30)) break;
      std::vector<char> sink(1 << 16);
      while (left > 0) {
        auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink.data(), std::min<std::uint64_t>(left, sink.size())), use_tuple);
        if (rec) co_return;
        left -= got;
      }
      bool ok = false;
      co_await write_response(stream, r, parser.get().version(), false, &ok);
      break;
    }
    // A chunked body declares no length and passes the check above, so the parser enforces the
    // limit while reading.
    parser.body_limit(limit);
    auto [ec2, n2] = co_await http::async_read(stream, buffer, parser, use_tuple);
    Request req;
    req.method = method;
    req.target = target;
    req.path = path;
    if (auto q = target.find('?'); q != std::string::npos) req.query = parse_query(std::string_view(target).substr(q + 1));
    auto& msg = parser.get();
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    bool keep_alive = msg.keep_alive();
    Response r;
    if (ec2 == http::error::body_limit) {
      r = reply_problem(413, "too_large", "the request body exceeds " + std::to_string(limit) + " bytes");
      // The rest of the body is still unread on the connection and would be taken for the next
      // request.
      keep_alive = false;
    } else if (ec2) {
      co_await refuse_framing(stream, ec2);
      break;
    } else {
      // The size as sent, before any inflating; taken first because the body may be moved out
      // below.
      req.wire_bytes = msg.body().size();
      std::string encoding = req.header("Content-Encoding");
      bool bad = false;
      if (encoding == "gzip") {
        bool too_large = false;
        auto body = gunzip(msg.body(), limit, &too_large);
        if (body) {
          req.body = std::move(*body);
        } else {
          bad = true;
          r = too_large ? reply_problem(413, "too_large", "the inflated body exceeds " + std::to_string(limit) + " bytes")
                        : reply_problem(400, "bad_encoding", "the body is not valid gzip");
        }
      } else if (!encoding.empty() && encoding != "identity") {
        bad = true;
        r = reply_problem(415, "bad_encoding", "unsupported Content-Encoding " + encoding);
      } else {
        req.body = std::move(msg.body());
      }
      if (!bad) {
        std::optional<FaultRule> fault;
        // Control requests never reach take_fault, so a scripted fault neither hits them nor is
        // used up by them.
        if (!path.starts_with("/_control/")) fault = app.take_fault(req);
        if (fault && fault->delay.count() > 0) {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          timer.expires_after(fault->delay);
          co_await timer.async_wait(use_tuple);
        }
        if (fault && fault->drop) {
          app.log_request(req, 0);
          drop(stream);
          co_return;
        }
        if (fault && fault->status) {
          r.status = *fault->status;
          r.body = fault->body;
          r.content_type = fault->content_type;
          if (fault->location) r.headers.emplace_back("Location", *fault->location);
        } else if (App::runs_on_worker(req)) {
          // This coroutine is suspended until the handler returns, so the references to app and
          // req stay valid on the worker thread.
          r = co_await asio::co_spawn(
              workers(), [&app, &req]() -> awaitable<Response> { co_return app.handle(req); }, asio::use_awaitable);
        } else {
          r = app.handle(req);
        }
        // The resumed reply is tested again, since it could itself name a parked claim.
        while (r.parked_claim) {
          std::optional<Response> resumed = co_await park_claim(stream, app, *r.parked_claim);
          if (!resumed) {  // the client went away while the claim waited
            app.log_request(req, 0);
            drop(stream);
            co_return;
          }
          r = std::move(*resumed);
        }
      }
    }
    app.log_request(req, r.status);
    bool ok = false;
    const std::optional<std::int64_t> claimed = r.claimed_job;
    co_await write_response(stream, r, msg.version(), keep_alive, &ok);
    // The reply that handed out a job did not get through, so the App is told that the runner does
    // not have it.
    if (!ok && claimed) app.runner_job_unwritten(*claimed);
    if (!ok || !keep_alive) break;
  }
  beast::error_code ec;
  // A plain socket stops sending, which lets the client read the reply to its end. TLS says
  // goodbye with its own closing message, waiting at most two seconds for the peer.
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  } else {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(use_tuple);
  }
}

}  // namespace session

void spawn_plain(boost::beast::tcp_stream stream, App& app);
void spawn_tls(boost::beast::tcp_stream stream, boost::asio::ssl::context& ctx, App& app);

}  // namespace devserver
