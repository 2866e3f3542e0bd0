/*
 * Runs the TLS handshake under a 30 second limit, then serves the same HTTP session as a plain
 * connection, over the encrypted stream. A failed handshake ends the connection without a reply.
 */
#include "devserver/src/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using session::use_tuple;
using asio::awaitable;

awaitable<void> serve_tls(beast::tcp_stream tcp_stream, asio::ssl::context& ctx, App& app) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), ctx);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (ec) co_return;
  co_await session::serve(std::move(stream), app);
}

}  // namespace

void spawn_tls(beast::tcp_stream stream, asio::ssl::context& ctx, App& app) {
  // Taken before the stream is moved into the coroutine's arguments.
  auto executor = stream.get_executor();
  asio::co_spawn(executor, serve_tls(std::move(stream), ctx, app), asio::detached);
}

}  // namespace devserver
