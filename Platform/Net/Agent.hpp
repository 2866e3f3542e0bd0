#pragma once
// An HTTP/1.1 client agent: its own pool of idle keep-alive connections, an overall time limit per
// request (from connecting to the end of the response body), a response-body cap, and a connector chain.
// Responses of every status come back as responses; redirects are not followed. Safe to use from several
// threads at once; each request holds its connection alone.
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Net/Connector.hpp"
#include "Platform/Net/Http.hpp"
#include "Platform/Net/NetError.hpp"

namespace platform::net {

struct AgentSettings {
  std::chrono::nanoseconds timeLimit = std::chrono::seconds(30);
  // Opens new connections; a DefaultConnector over `tls` when null.
  std::shared_ptr<Connector> connector;
  TlsSettings tls;
  // Plain http is refused for hosts other than loopback ones unless this is set.
  bool plainHttpToAnyHost = false;
  std::size_t maxIdlePerOrigin = 8;
  std::chrono::seconds idleTimeout = std::chrono::seconds(90);
};

class Agent {
 public:
  explicit Agent(AgentSettings settings = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  NetResult<Response> request(Request request);
  // The same, leaving the request's body in `request` once it was sent, so that its buffer can be used again.
  NetResult<Response> send(Request& request);

  // Idle connections currently pooled for an origin (scheme "://" authority).
  std::size_t idleCount(const std::string& origin) const;

 private:
  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };
  std::unique_ptr<Connection> takeIdle(const std::string& origin);
  void putIdle(const std::string& origin, std::unique_ptr<Connection> connection);

  AgentSettings settings_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Idle>> idle_;
};

}  // namespace platform::net
