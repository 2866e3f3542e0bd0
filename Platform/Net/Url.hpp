#pragma once
// The parts of an http, https, ws or wss URL that the clients need to open a connection and send a request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

struct Url {
  std::string scheme;     // "http", "https", "ws" or "wss", as written
  std::string host;       // the host to connect to: a name, or an IP address without brackets
  std::uint16_t port = 0; // the explicit port, or 80/443 from the scheme
  std::string authority;  // host and, when the URL has one, ':' and port, as written (no user info)
  std::string target;     // path and query as written; "/" when the path is empty

  // Parses an absolute http, https, ws or wss URL with a host. Any fragment is dropped. Nothing when the
  // text is not such a URL.
  static std::optional<Url> parse(std::string_view text);

  // The origin key: scheme, "://" and authority.
  std::string origin() const { return scheme + "://" + authority; }
  bool isTls() const { return scheme == "https" || scheme == "wss"; }
  bool isWebSocket() const { return scheme == "ws" || scheme == "wss"; }
};

// True for an IP address literal in 127.0.0.0/8 or ::1, and for the name "localhost".
bool isLoopbackHost(std::string_view host);

}  // namespace platform::net
