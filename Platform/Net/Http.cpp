/*
 * Looks up a response header by scanning the list in order, comparing names without regard to
 * locale.
 */
#include "Platform/Net/Http.hpp"

#include <algorithm>

namespace platform::net {

std::optional<std::string_view> Response::header(std::string_view name) const {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
      // The view points into headers and is invalid once they change.
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

}  // namespace platform::net
