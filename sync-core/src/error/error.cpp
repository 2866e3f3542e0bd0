/*
 * Builds transport and engine errors through named factories and turns them into text. Problem
 * details and wrapped transport errors sit behind shared pointers to const, so copies of an error
 * share them. The accessors fall back to static defaults when such a pointer is empty, so they can
 * be called on an error of any kind. Texts quoted from an HTTP problem are shortened by excerpt().
 */
#include "error/error.hpp"

#include <cstring>

namespace error {

TransportError TransportError::http(std::uint16_t status, wire::Problem problem) {
  TransportError e;
  e.kind_ = Kind::Http;
  e.status_ = status;
  e.problem_ = std::make_shared<const wire::Problem>(std::move(problem));
  return e;
}

TransportError TransportError::network(std::string message) {
  TransportError e;
  e.kind_ = Kind::Network;
  e.message_ = std::move(message);
  return e;
}

TransportError TransportError::protocol(std::string message) {
  TransportError e;
  e.kind_ = Kind::Protocol;
  e.message_ = std::move(message);
  return e;
}

// Network and Protocol errors hold no problem and yield one shared empty one, which lets
// operator== compare problems without looking at the kind.
const wire::Problem& TransportError::problem() const {
  static const wire::Problem empty;
  return problem_ ? *problem_ : empty;
}

bool TransportError::is_timeout() const {
  if (kind_ != Kind::Network) return false;
  std::string lowered = message_;
  for (char& c : lowered) {
    // Lowers ASCII letters alone, whatever the locale: "Connection Timed Out" becomes "connection
    // timed out" and matches.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find("timeout") != std::string::npos || lowered.find("timed out") != std::string::npos;
}

std::string TransportError::to_string() const {
  switch (kind_) {
    case Kind::Http: {
      // Status 409 with code "conflict" and detail "stale base" gives "HTTP 409 conflict: stale
      // base". The title is used when the detail is empty.
      std::string out = "HTTP " + std::to_string(status_);
      const wire::Problem& p = problem();
      if (p.code) out += " " + excerpt(*p.code);
      if (!p.detail.empty()) {
        out += ": " + excerpt(p.detail);
      } else if (!p.title.empty()) {
        out += ": " + excerpt(p.title);
      }
      return out;
    }
    case Kind::Network:
      return "network error: " + message_;
    case Kind::Protocol:
      return "protocol error: " + message_;
  }
  return {};
}

bool TransportError::operator==(const TransportError& other) const {
  return kind_ == other.kind_ && status_ == other.status_ && message_ == other.message_ &&
         problem() == other.problem();
}

Error Error::io(int errnum) {
  Error e;
  e.kind_ = Kind::Io;
  e.code_ = errnum;
  return e;
}

Error Error::io_message(std::string message) {
  Error e;
  e.kind_ = Kind::Io;
  e.message_ = std::move(message);
  return e;
}

Error Error::state(int sqlite_code, std::string description) {
  Error e;
  e.kind_ = Kind::State;
  e.code_ = sqlite_code;
  e.message_ = std::move(description);
  return e;
}

Error Error::transport(TransportError error) {
  Error e;
  e.kind_ = Kind::Transport;
  e.transport_ = std::make_shared<const TransportError>(std::move(error));
  return e;
}

Error Error::invalid(std::string message) {
  Error e;
  e.kind_ = Kind::Invalid;
  e.message_ = std::move(message);
  return e;
}

Error Error::integrity(std::string message) {
  Error e;
  e.kind_ = Kind::Integrity;
  e.message_ = std::move(message);
  return e;
}

Error Error::pending(std::string message) {
  Error e;
  e.kind_ = Kind::Pending;
  e.message_ = std::move(message);
  return e;
}

const TransportError& Error::transport_error() const {
  static const TransportError none = TransportError::network("");
  return transport_ ? *transport_ : none;
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Io:
      // Code 0 marks an error made by io_message, which is shown as worded. ENOENT shows as "No
      // such file or directory (os error 2)".
      if (code_ != 0) {
        char buf[256];
        // GNU strerror_r returns the text, which may or may not live in buf.
        const char* text = strerror_r(code_, buf, sizeof buf);
        return std::string(text) + " (os error " + std::to_string(code_) + ")";
      }
      return message_;
    case Kind::State:
      return "state database: " + message_;
    case Kind::Transport:
      return transport_error().to_string();
    case Kind::Invalid:
      return message_;
    case Kind::Integrity:
      return "integrity check failed: " + message_;
    case Kind::Pending:
      return "pending: " + message_;
  }
  return {};
}

bool Error::operator==(const Error& other) const {
  if (kind_ != other.kind_ || code_ != other.code_ || message_ != other.message_) return false;
  // Compares the wrapped errors by content, because equal errors may hold separate objects behind
  // their pointers.
  if (kind_ == Kind::Transport) return transport_error() == other.transport_error();
  return true;
}

std::string_view excerpt_head(std::string_view text) {
  if (text.size() <= kExcerptBytes) return text;
  // text[cut] is the first byte left out. If it continues a UTF-8 character, the cut moves back to
  // that character's lead byte: with a three-byte character at bytes 199 to 201, `cut` goes from
  // 200 to 199 and the character is dropped whole.
  std::size_t cut = kExcerptBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string excerpt(std::string_view text) {
  std::string out(excerpt_head(text));
  // The number is the full length, not the length shown: a 1000-byte ASCII text becomes its first
  // 200 bytes and "... (1000 bytes)".
  if (out.size() < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace error
