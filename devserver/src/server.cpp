#include "devserver/src/server.hpp"

#include "devserver/src/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace session {

asio::thread_pool& workers() {
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace session

void join_workers() { session::workers().join(); }

namespace {

awaitable<void> accept_loop(tcp::acceptor& acceptor, App& app, asio::ssl::context* tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    beast::tcp_stream stream(std::move(socket));
    if (tls)
      spawn_tls(std::move(stream), *tls, app);
    else
      spawn_plain(std::move(stream), app);
  }
}

}  // namespace

Server::Server(asio::io_context& io, App& app, unsigned short port, asio::ssl::context* tls)
    : io_(io), app_(app), tls_(tls), acceptor_(io) {
  // With port 0 the system picks a free port, which port() then reports.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
}

unsigned short Server::port() const { return acceptor_.local_endpoint().port(); }

// The loop holds references to the acceptor and the App, so both must outlive it.
void Server::start() { asio::co_spawn(io_, accept_loop(acceptor_, app_, tls_), asio::detached); }

void Server::stop() {
  beast::error_code ec;
  acceptor_.close(ec);
  app_.push_close_all();
  app_.runner_claims_end();
}

}  // namespace devserver
