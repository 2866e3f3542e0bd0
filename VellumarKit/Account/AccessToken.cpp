/*
 * Writes tokens and errors as short text; the expiry is clamped before its cast and the token
 * itself stays out.
 */
#include "VellumarKit/Account/AccessToken.hpp"

#include <cmath>
#include <limits>

namespace vellumar::kit {

namespace detail {
std::int64_t saturatingSeconds(double seconds) {
    using Limits = std::numeric_limits<std::int64_t>;
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(seconds)) return 0;
    // 2^63 is exactly representable; every double below it converts without overflow.
    if (seconds >= 0x1p63) return Limits::max();
    // Strict, because -2^63 itself is the minimum and converts exactly.
    if (seconds < -0x1p63) return Limits::min();
    return static_cast<std::int64_t>(seconds);
}
}  // namespace detail

std::string describeError(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined, so it is answered first.
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string AccessToken::description() const {
    return "AccessToken(expires in " + std::to_string(detail::saturatingSeconds(expiresIn)) + " s)";
}

}  // namespace vellumar::kit
