#pragma once
// One open client connection, plain TCP or TCP with TLS, owned by one user at a time. It carries one
// request at a time; every operation is bounded by a deadline.
#include <memory>
#include <string>

#include "Platform/Net/Http.hpp"
#include "Platform/Net/NetError.hpp"
#include "Platform/Net/Url.hpp"

namespace platform::net {

class TlsContext;

class Connection {
 public:
  // Resolves the URL's host, connects, and for https completes a TLS handshake with SNI, peer verification
  // and host-name checking. tls may be null for http.
  static NetResult<std::unique_ptr<Connection>> open(const Url& url, const TlsContext* tls,
                                                     Clock::time_point deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether the connection can still carry a request: the peer has not closed it and no stray bytes wait
  // on it (for TLS, pending records such as session tickets are allowed). Does not block.
  bool isOpen() const;
  void close();
  bool isTls() const;
  // The origin it was opened for: scheme, "://" and authority.
  const std::string& origin() const;

  // Sends the request (whose URL must have this connection's origin) and reads the whole response.
  // keepAlive tells whether the connection may carry another request afterwards.
  struct Exchange {
    Response response;
    bool keepAlive = false;
  };
  NetResult<Exchange> exchange(const Url& url, Request& request, Clock::time_point deadline);

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::net
