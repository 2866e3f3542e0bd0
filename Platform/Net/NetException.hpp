#pragma once
// A NetError thrown as an exception, for callers whose failures travel as exceptions: its text is the error's
// one-line message, and the error itself stays available to callers that branch on its kind.
#include <stdexcept>

#include "Platform/Net/NetError.hpp"

namespace platform::net {

class NetException : public std::runtime_error {
 public:
  explicit NetException(NetError error) : std::runtime_error(error.message), error_(std::move(error)) {}
  const NetError& error() const { return error_; }

 private:
  NetError error_;
};

}  // namespace platform::net
