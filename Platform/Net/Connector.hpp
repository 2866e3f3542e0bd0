#pragma once
// Connectors open the connections an agent uses. They can be chained: a connector may wrap another one
// and decide when to call it (for example to hand out a connection opened earlier).
#include <memory>
#include <optional>
#include <string>

#include "Platform/Net/Connection.hpp"

namespace platform::net {

struct TlsSettings {
  // A PEM file of extra trusted certificates, trusted beside the system's CA store.
  std::optional<std::string> extraCaFile;
};

// The TLS client configuration shared by the connections of a connector: peer verification against the
// system's CA store and the extra CA file. A CA file that does not load fails every TLS connect with its
// text (creating the context cannot fail).
class TlsContext {
 public:
  explicit TlsContext(const TlsSettings& settings);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // The failure to load the settings, if there was one.
  const std::optional<std::string>& loadError() const { return loadError_; }
  void* native() const;  // the boost::asio::ssl::context

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<std::string> loadError_;
};

class Connector {
 public:
  virtual ~Connector() = default;
  // Opens (or hands out) a connection for the URL's origin, by the deadline.
  virtual NetResult<std::unique_ptr<Connection>> connect(const Url& url, Clock::time_point deadline) = 0;
};

// Resolves the name and opens TCP, and TLS for https.
class DefaultConnector final : public Connector {
 public:
  explicit DefaultConnector(const TlsSettings& settings = {});
  NetResult<std::unique_ptr<Connection>> connect(const Url& url, Clock::time_point deadline) override;

 private:
  std::shared_ptr<TlsContext> tls_;
};

}  // namespace platform::net
