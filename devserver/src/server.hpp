#pragma once
// The network side: one listener on 127.0.0.1, HTTP/1.1 with keep-alive, the push websocket, optional TLS.
#include "devserver/src/app.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace devserver {

class Server {
 public:
  Server(boost::asio::io_context& io, App& app, unsigned short port, boost::asio::ssl::context* tls);
  unsigned short port() const;
  void start();
  void stop();

 private:
  boost::asio::io_context& io_;
  App& app_;
  boost::asio::ssl::context* tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// Waits for the requests still running on worker threads; call after the I/O loop ended, before the App goes.
void join_workers();

// Makes (or reuses) the CA under DIR/tls, issues a server certificate for 127.0.0.1 and localhost signed by
// it and loads both into the context. The CA certificate is DIR/tls/ca.pem.
void setup_tls(const std::filesystem::path& data, boost::asio::ssl::context& ctx);

}  // namespace devserver
