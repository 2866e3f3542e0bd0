#pragma once
// The engine's one error type. Its display texts are shown to the user as they are.
#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "wire/problem.hpp"

namespace error {

class TransportError {
 public:
  enum class Kind { Http, Network, Protocol };

  static TransportError http(std::uint16_t status, wire::Problem problem);
  static TransportError network(std::string message);
  static TransportError protocol(std::string message);

  Kind kind() const { return kind_; }
  // Http only: the reply's HTTP status and its problem details.
  std::uint16_t status() const { return status_; }
  const wire::Problem& problem() const;
  // Network and Protocol: the message without its prefix.
  const std::string& message() const { return message_; }

  // True only for Network errors whose message says "timeout" or "timed out" in any letter case.
  bool is_timeout() const;
  std::string to_string() const;

  bool operator==(const TransportError& other) const;

 private:
  Kind kind_ = Kind::Network;
  std::uint16_t status_ = 0;
  std::shared_ptr<const wire::Problem> problem_;
  std::string message_;
};

class Error {
 public:
  enum class Kind { Io, State, Transport, Invalid, Integrity, Pending };

  // An operating-system error number; shown as its description and " (os error N)".
  static Error io(int errnum);
  // An I/O error the engine words itself; shown as the message alone.
  static Error io_message(std::string message);
  // A SQLite failure: its primary result code and its description.
  static Error state(int sqlite_code, std::string description);
  static Error transport(TransportError error);
  static Error invalid(std::string message);
  static Error integrity(std::string message);
  static Error pending(std::string message);

  Error(TransportError error) : Error(transport(std::move(error))) {}  // NOLINT: the conversion is wanted

  Kind kind() const { return kind_; }
  // Io: the OS error number, 0 for an engine-worded I/O error. State: the SQLite result code.
  int code() const { return code_; }
  // The message of Invalid, Integrity, Pending, engine-worded Io, and the SQLite description of State.
  const std::string& message() const { return message_; }
  // Transport only.
  const TransportError& transport_error() const;

  bool is_state() const { return kind_ == Kind::State; }
  bool is_io_errno(int errnum) const { return kind_ == Kind::Io && code_ == errnum; }

  std::string to_string() const;

  bool operator==(const Error& other) const;

 private:
  Error() = default;
  Kind kind_ = Kind::Invalid;
  int code_ = 0;
  std::string message_;
  std::shared_ptr<const TransportError> transport_;
};

// The most bytes of an outside value (a server's text, a name it sent) that an error text quotes.
inline constexpr std::size_t kExcerptBytes = 200;
// The value whole when it is at most kExcerptBytes long, else its first bytes up to that, cut before a
// UTF-8 continuation byte.
std::string_view excerpt_head(std::string_view text);
// excerpt_head of the value, followed by "... (N bytes)" when it was cut.
std::string excerpt(std::string_view text);

}  // namespace error
