/*
 * Runs the opening steps as callback chains on a stream the caller owns. asyncConnect resolves,
 * then connects; asyncTlsHandshake follows on the connected stream, set up with the context from
 * tlsContextFor. Each reports once through done, with nothing on success. The stream and the
 * resolver are held by reference, so they must outlive the callbacks.
 */
#include "Platform/Net/Opening.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "Platform/Net/Connector.hpp"

namespace platform::net::opening {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

NetError failure(NetError::Kind kind, const std::string& phase, const std::string& detail) {
  return NetError{kind, phase + ": " + detail};
}

NetError timedOut(const std::string& phase) { return NetError{NetError::Kind::Timeout, phase + ": timed out"}; }

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// The returned pointer still belongs to tls. A CA file that failed to load stops the connection
// here, rather than letting it go on with fewer trusted certificates.
NetResult<asio::ssl::context*> tlsContextFor(const Url& url, const TlsContext* tls) {
  if (!tls) return NetError{NetError::Kind::Tls, "no TLS settings for " + url.authority};
  if (tls->loadError()) return NetError{NetError::Kind::Tls, *tls->loadError()};
  return static_cast<asio::ssl::context*>(tls->native());
}

void asyncConnect(tcp::resolver& resolver, TcpStream& stream, const Url& url, Clock::time_point deadline,
                  Done done) {
  // Name resolution is bounded by a timer of its own. (A running getaddrinfo cannot be interrupted; its late
  // answer is dropped.)
  auto timer = std::make_shared<asio::steady_timer>(stream.get_executor(), deadline);
  // Shared by the two handlers without a lock, so they must not run at the same time.
  auto expired = std::make_shared<bool>(false);
  timer->async_wait([timer, expired, &resolver](error_code ec) {
    if (!ec) {
      *expired = true;
      resolver.cancel();
    }
  });
  // An address literal is only parsed, with no name lookup.
  auto flags = isIpLiteral(url.host) ? tcp::resolver::numeric_host : tcp::resolver::flags{};
  resolver.async_resolve(
      url.host, std::to_string(url.port), flags | tcp::resolver::numeric_service,
      [timer, expired, &stream, url, deadline, done = std::move(done)](error_code ec,
                                                                         tcp::resolver::results_type endpoints) {
        timer->cancel();
        const std::string resolving = "resolving " + url.host;
        // Checked before ec, since the cancel by the timer would otherwise show up as a plain
        // resolving error.
        if (*expired) return done(timedOut(resolving));
        if (ec) return done(failure(NetError::Kind::Connect, resolving, ec.message()));
        // One deadline covers all the addresses tried in turn.
        stream.expires_at(deadline);
        stream.async_connect(endpoints, [&stream, url, done](error_code e, const tcp::endpoint&) {
          const std::string connecting = "connecting to " + url.authority;
          if (e == beast::error::timeout) return done(timedOut(connecting));
          if (e) return done(failure(NetError::Kind::Connect, connecting, e.message()));
          error_code ignored;
          // Small writes go out without waiting for earlier ones to be acknowledged; a failure
          // here costs only speed, so it is ignored.
          stream.socket().set_option(tcp::no_delay(true), ignored);
          stream.expires_never();
          done(std::nullopt);
        });
      });
}

void asyncTlsHandshake(TlsStream& stream, const Url& url, Clock::time_point deadline, Done done) {
  const std::string phase = "TLS handshake with " + url.authority;
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Refuses certificate names such as "www*.example.com"; a whole-label "*.example.com" still
  // matches.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool hostSet;
  if (isIpLiteral(url.host)) {
    hostSet = X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) == 1;
  } else {
    // SNI carries names only, never addresses.
    hostSet = SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 &&
              X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size()) == 1;
  }
  // Without a name to check, a valid certificate for some other host would pass. This done runs
  // before the function returns, unlike the later ones.
  if (!hostSet) return done(failure(NetError::Kind::Tls, phase, "can't set the host name to verify"));
  beast::get_lowest_layer(stream).expires_at(deadline);
  stream.async_handshake(asio::ssl::stream_base::client, [&stream, phase, done = std::move(done)](error_code ec) {
    beast::get_lowest_layer(stream).expires_never();
    if (ec == beast::error::timeout) return done(timedOut(phase));
    if (ec) {
      // A rejected certificate makes ec a general handshake error; the verify result gives the
      // precise reason.
      long verify = SSL_get_verify_result(stream.native_handle());
      std::string detail = ec.message();
      if (verify != X509_V_OK)
        detail = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
      return done(failure(NetError::Kind::Tls, phase, detail));
    }
    done(std::nullopt);
  });
}

}  // namespace platform::net::opening
