#pragma once
// The access-token source: exchanges the CLI credential for short-lived access tokens at the API's
// "/auth/token", caches the current token until 60 s before it expires, accepts tokens handed over by the
// app, and binds itself to the first account (JWT "sub") it sees. Thread-safe; lock order: cache, then
// account. Errors are one-line texts (error::Error::invalid).
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Net/Agent.hpp"
#include "error/result.hpp"

namespace token {

struct Settings {
  // Extra trusted CA certificates (PEM) for the token endpoint, beside the system's store.
  std::optional<std::string> ca_file;
  // Time sources; tests replace them.
  std::function<std::chrono::steady_clock::time_point()> monotonic = std::chrono::steady_clock::now;
  std::function<std::chrono::system_clock::time_point()> wall = std::chrono::system_clock::now;
};

class Tokens {
 public:
  // A token is handed out only while more than this remains of its lifetime.
  static constexpr std::chrono::seconds kMargin{60};
  static constexpr std::size_t kReplyLimit = std::size_t{1} << 20;

  // Builds the endpoint URL (base without trailing '/' + "/auth/token") and the agent; sends nothing.
  Tokens(std::string_view api_base_url, std::string credential, std::chrono::nanoseconds time_limit,
         Settings settings = {});

  const std::string& url() const { return url_; }

 private:
  friend Result<std::string> access_token(Tokens& tokens);
  friend Result<bool> accept_handed(Tokens& tokens, std::string_view token, std::int64_t expiry_unix);
  friend void invalidate(Tokens& tokens);
  friend Result<void> bind_account(Tokens& tokens, std::string_view subject);

  struct Cached {
    std::string token;
    std::chrono::steady_clock::time_point expiry;
  };
  Result<Cached> exchange();
  std::chrono::steady_clock::time_point expiry_after(std::int64_t seconds) const;

  std::string url_;
  std::string credential_;
  platform::net::Agent agent_;
  Settings settings_;
  std::mutex cache_mutex_;
  std::optional<Cached> cache_;
  std::mutex account_mutex_;
  std::optional<std::string> account_;
};

// A token valid for more than 60 s, from the cache or from one exchange (callers queue behind it).
Result<std::string> access_token(Tokens& tokens);
// Caches the handed token and binds its account (true) when more than 60 s of it remain; else false, keeping
// and binding nothing. A token of an account other than the bound one is refused either way.
Result<bool> accept_handed(Tokens& tokens, std::string_view token, std::int64_t expiry_unix);
// Drops the cached token; the next access_token exchanges.
void invalidate(Tokens& tokens);
// Binds the source to the subject, or refuses a subject other than the bound one.
Result<void> bind_account(Tokens& tokens, std::string_view subject);
// The non-empty "sub" claim of a JWT's payload (base64url, no signature check), if any.
std::optional<std::string> jwt_subject(std::string_view token);

}  // namespace token
