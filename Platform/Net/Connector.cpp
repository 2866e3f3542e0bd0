/*
 * Opens a new connection on every call, all with the TLS context built once in the constructor.
 */
#include "Platform/Net/Connector.hpp"

namespace platform::net {

DefaultConnector::DefaultConnector(const TlsSettings& settings)
    : tls_(std::make_shared<TlsContext>(settings)) {}

NetResult<std::unique_ptr<Connection>> DefaultConnector::connect(const Url& url, Clock::time_point deadline) {
  return Connection::open(url, tls_.get(), deadline);
}

}  // namespace platform::net
