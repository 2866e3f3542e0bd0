#pragma once
// Connection warming: a one-place parking slot for an opened connection, the probe agent's connector that
// opens a connection and parks it (KeepWarm), and the API agent's connector that looks in the slot before
// opening one of its own (TakeWarm). Both key the slot by the request's origin (scheme "://" authority).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Net/Connector.hpp"

namespace transport::http {

using Monotonic = std::function<std::chrono::steady_clock::time_point()>;

class Warm {
 public:
  // A parked connection is handed out only while it is younger than this.
  static constexpr std::chrono::seconds kFreshFor{15};

  explicit Warm(Monotonic now = std::chrono::steady_clock::now);

  // Parks a connection, replacing (and closing) whatever was parked, under any key.
  void put(std::string key, std::unique_ptr<platform::net::Connection> connection);
  // The connection parked under exactly this key, when it was parked less than 15 s ago and is still open.
  // A matching but stale or closed connection is closed and the slot emptied.
  std::unique_ptr<platform::net::Connection> take(const std::string& key);

 private:
  struct Parked {
    std::string key;
    std::unique_ptr<platform::net::Connection> connection;
    std::chrono::steady_clock::time_point at;
  };
  Monotonic now_;
  std::mutex mutex_;
  std::optional<Parked> slot_;
};

// The API agent's connector: a fresh parked connection for the request's origin, else one from inner.
class TakeWarm final : public platform::net::Connector {
 public:
  TakeWarm(std::shared_ptr<Warm> warm, std::shared_ptr<platform::net::Connector> inner);
  platform::net::NetResult<std::unique_ptr<platform::net::Connection>> connect(
      const platform::net::Url& url, platform::net::Clock::time_point deadline) override;

 private:
  std::shared_ptr<Warm> warm_;
  std::shared_ptr<platform::net::Connector> inner_;
};

// The probe agent's connector: opens a connection through inner, parks it, and ends the request that asked
// for it with an error, so that nothing is sent on it.
class KeepWarm final : public platform::net::Connector {
 public:
  static constexpr const char* kParked = "the connection was parked for a later request";

  KeepWarm(std::shared_ptr<Warm> warm, std::shared_ptr<platform::net::Connector> inner);
  platform::net::NetResult<std::unique_ptr<platform::net::Connection>> connect(
      const platform::net::Url& url, platform::net::Clock::time_point deadline) override;

 private:
  std::shared_ptr<Warm> warm_;
  std::shared_ptr<platform::net::Connector> inner_;
};

}  // namespace transport::http
