#pragma once
// One HTTP/1.1 request and its response, as the client's callers see them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::net {

using Bytes = std::vector<std::uint8_t>;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kDefaultBodyLimit = std::size_t{256} << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order after "Host". A body adds "Content-Length".
  Headers headers;
  Bytes body;
  // Replaces the agent's overall time limit for this request.
  std::optional<std::chrono::nanoseconds> timeLimit;
  // The largest response body read; a longer one fails the request.
  std::size_t bodyLimit = kDefaultBodyLimit;
  // When set, the body of a 2xx response is written to this descriptor as it arrives (Response::body stays
  // empty); a failed write fails the request. Other responses keep their bodies in Response::body.
  int bodyFd = -1;
};

struct Response {
  unsigned status = 0;
  Headers headers;
  Bytes body;

  // The first header of this name (ASCII case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  std::string_view text() const { return {reinterpret_cast<const char*>(body.data()), body.size()}; }
};

}  // namespace platform::net
