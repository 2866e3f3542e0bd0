#pragma once
// A short-lived access token that the CLI credential is exchanged for, and the shape of a source of them: a
// function that is handed a completion and calls it once, on any thread, with a token or an error.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <variant>

namespace vellumar::kit {

struct AccessToken {
    std::string token;
    double expiresIn = 0;  // seconds, as the server stated it

    // "AccessToken(expires in <whole seconds> s)"; never the token. The seconds are truncated toward zero and
    // held to the signed 64-bit range (0 when expiresIn is not a number).
    std::string description() const;

    bool operator==(const AccessToken&) const = default;
};

using AccessTokenResult = std::variant<AccessToken, std::exception_ptr>;
using AccessTokenCompletion = std::function<void(AccessTokenResult)>;
using AccessTokenSource = std::function<void(AccessTokenCompletion)>;

// The one-line text of an error (its what()), for logs and reasons.
std::string describeError(const std::exception_ptr& error);

namespace detail {
// The value truncated toward zero, held to the signed 64-bit range; 0 for NaN.
std::int64_t saturatingSeconds(double seconds);
}  // namespace detail

}  // namespace vellumar::kit
