#pragma once
// The opening steps every client connection takes, shared by Connection (HTTP) and WebSocket: resolve the
// host, connect TCP, and for TLS set the name to present (SNI) and to verify, then run the handshake. Each
// step runs on the stream's executor and ends by its deadline. Internal to Platform/Net.
#include <functional>
#include <optional>

// GCC 12 reports a false maybe-uninitialized inside Beast's parser (boost::optional) when sanitizing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#pragma GCC diagnostic pop

#include "Platform/Net/Http.hpp"
#include "Platform/Net/NetError.hpp"
#include "Platform/Net/Url.hpp"

namespace platform::net {

class TlsContext;

namespace opening {

using Done = std::function<void(std::optional<NetError>)>;
using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The OpenSSL context to open a TLS connection to the URL with, or why there is none.
NetResult<boost::asio::ssl::context*> tlsContextFor(const Url& url, const TlsContext* tls);

// Resolves the URL's host and connects the stream to one of its addresses. Cancelling the resolver or
// closing the socket ends it early (with an error the caller is expected to ignore).
void asyncConnect(boost::asio::ip::tcp::resolver& resolver, TcpStream& stream, const Url& url,
                  Clock::time_point deadline, Done done);

// Presents the URL's host name (SNI, names only), verifies the peer's certificate and name, and runs the
// client handshake.
void asyncTlsHandshake(TlsStream& stream, const Url& url, Clock::time_point deadline, Done done);

}  // namespace opening
}  // namespace platform::net
