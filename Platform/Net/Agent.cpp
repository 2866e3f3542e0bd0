/*
 * Sends a request over an idle connection to the same origin, or a new one, and keeps that
 * connection for later if the exchange allows it. send validates the URL, sets one deadline shared
 * by connecting and exchanging, and returns failures as NetError values. mutex_ guards the idle
 * lists only; connect and exchange run without it, so requests on several threads proceed side by
 * side, each on a connection it owns alone.
 */
#include "Platform/Net/Agent.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Net/Url.hpp"

namespace platform::net {

Agent::Agent(AgentSettings settings) : settings_(std::move(settings)) {
  if (!settings_.connector) settings_.connector = std::make_shared<DefaultConnector>(settings_.tls);
}

Agent::~Agent() = default;

NetResult<Response> Agent::request(Request request) { return send(request); }

NetResult<Response> Agent::send(Request& request) {
  // Held to the clock's range: a limit of "practically never" does not wrap around to the past.
  const std::chrono::nanoseconds limit = std::max(request.timeLimit.value_or(settings_.timeLimit), std::chrono::nanoseconds(0));
  const Clock::time_point now = Clock::now();
  // Compares against the room left instead of adding first, since the sum itself could overflow.
  const Clock::time_point deadline = limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
  std::optional<Url> url = Url::parse(request.url);
  if (!url || url->isWebSocket()) return NetError{NetError::Kind::Url, "not an http or https URL with a host: " + request.url};
  if (!url->isTls() && !settings_.plainHttpToAnyHost && !isLoopbackHost(url->host)) {
    return NetError{NetError::Kind::Url, "refusing plain " + url->scheme + " to " + url->host +
                                             ": only loopback hosts may be reached without TLS"};
  }
  const std::string origin = url->origin();

  // Taken out of the list, the connection belongs to this call. If the exchange fails it is
  // destroyed on return and does not go back to the pool.
  std::unique_ptr<Connection> connection = takeIdle(origin);
  if (!connection) {
    auto opened = settings_.connector->connect(*url, deadline);
    if (!opened) return opened.error();
    connection = std::move(opened).value();
    if (!connection) return NetError{NetError::Kind::Connect, "no connection to " + origin};
  }

  auto exchanged = connection->exchange(*url, request, deadline);
  if (!exchanged) return exchanged.error();
  if (exchanged->keepAlive) putIdle(origin, std::move(connection));
  return std::move(exchanged->response);
}

std::unique_ptr<Connection> Agent::takeIdle(const std::string& origin) {
  std::unique_ptr<Connection> found;
  std::deque<Idle> stale;
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(origin);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    const auto now = Clock::now();
    // Starts with the most recently used, the likeliest to be open still. The search stops at the
    // first usable one and leaves older ones in the list.
    while (!list.empty() && !found) {
      Idle idle = std::move(list.back());
      list.pop_back();
      if (now - idle.since < settings_.idleTimeout && idle.connection->isOpen()) {
        found = std::move(idle.connection);
      } else {
        stale.push_back(std::move(idle));
      }
    }
    // Keeps the map from collecting an empty list for every origin ever visited.
    if (list.empty()) idle_.erase(it);
  }
  return found;  // stale connections close here, outside the lock
}

void Agent::putIdle(const std::string& origin, std::unique_ptr<Connection> connection) {
  if (settings_.maxIdlePerOrigin == 0) return;
  // Declared before the lock, so it is destroyed after the unlock and the connection closes
  // outside the mutex.
  std::unique_ptr<Connection> dropped;
  std::lock_guard lock(mutex_);
  auto& list = idle_[origin];
  // With a limit of 2 and two waiting, the oldest leaves and the count stays 2.
  if (list.size() >= settings_.maxIdlePerOrigin) {
    dropped = std::move(list.front().connection);
    list.pop_front();
  }
  list.push_back(Idle{std::move(connection), Clock::now()});
}

// Also counts connections that have timed out or closed, until takeIdle comes upon them.
std::size_t Agent::idleCount(const std::string& origin) const {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(origin);
  return it == idle_.end() ? 0 : it->second.size();
}

}  // namespace platform::net
