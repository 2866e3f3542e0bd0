#pragma once
// Errors of the HTTP client: a kind for callers that branch on it and a one-line text for people.
#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform::net {

struct NetError {
  enum class Kind {
    Url,        // the URL does not parse, or its scheme or host is refused
    Connect,    // name resolution or TCP connect
    Tls,        // TLS handshake or certificate verification
    Timeout,    // the request's overall time limit passed; the text says "timed out"
    Io,         // sending the request or reading the response failed, the peer closed early
    BodyLimit,  // the response body is larger than the request's cap
    Connector,  // a connector ended the request on purpose
  };
  Kind kind = Kind::Io;
  std::string message;
};

// A value or a NetError.
template <class T>
class [[nodiscard]] NetResult {
 public:
  NetResult(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  NetResult(NetError error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(data_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(data_)); }
  const T& value() const& { assert(ok()); return std::get<0>(data_); }
  T* operator->() { return &value(); }
  const NetError& error() const { assert(!ok()); return std::get<1>(data_); }

 private:
  std::variant<T, NetError> data_;
};

}  // namespace platform::net
