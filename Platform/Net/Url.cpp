/*
 * Splits a URL with Boost.URL into the parts needed to connect and to send a request, and
 * recognizes loopback hosts without resolving names.
 */
#include "Platform/Net/Url.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>  // Boost.URL is used header-only; its sources are compiled here, once.

namespace platform::net {

std::optional<Url> Url::parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  Url url;
  url.scheme = std::string(u.scheme());
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss")
    return std::nullopt;
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  if (u.host_type() == boost::urls::host_type::name) {
    url.host = u.host();  // percent-decoded
    // A decoded "%00" would cut the name short where it is passed on as a C string.
    if (url.host.find('\0') != std::string::npos) return std::nullopt;
  } else {
    // Gives "::1" for "[::1]", while authority keeps the brackets.
    url.host = u.host_address();
  }
  if (u.has_port()) {
    if (u.port().empty()) {
      url.authority = std::string(u.encoded_host());
    } else {
      std::uint16_t port = u.port_number();
      // port_number also gives 0 for a port too large for 16 bits, such as 70000.
      if (port == 0) return std::nullopt;
      url.port = port;
      url.authority = std::string(u.encoded_host_and_port());
    }
  } else {
    url.authority = std::string(u.encoded_host());
  }
  // An explicit 0 was refused above, so 0 here means that no port was given.
  if (url.port == 0) url.port = url.isTls() ? 443 : 80;
  url.target = std::string(u.encoded_path());
  if (url.target.empty()) url.target = "/";
  if (u.has_query()) url.target += "?" + std::string(u.encoded_query());
  return url;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

}  // namespace platform::net
