#pragma once
// How the API requests reach the server: one shared agent, a time limit per request (60 seconds for the
// account's), the blocking request offloaded to a global queue while the calling task waits, and transport
// failures thrown as platform::net::NetException.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Dispatch/Task.hpp"
#include "Platform/Net/Agent.hpp"

namespace vellumar::kit::detail {

inline constexpr std::chrono::seconds apiTimeLimit{60};

// The URL with a path component appended to its path, one "/" between them:
// ("https://a/v1/", "/auth/token") -> "https://a/v1/auth/token". A query or fragment of the URL stays last.
std::string appendingPathComponent(std::string_view url, std::string_view component);

// Sends the request with the time limit; the task resumes on its own queue with the response.
platform::dispatch::Task<platform::net::Response> send(std::shared_ptr<platform::net::Agent> session,
                                                       platform::net::Request request,
                                                       std::chrono::nanoseconds timeLimit = apiTimeLimit);

}  // namespace vellumar::kit::detail
