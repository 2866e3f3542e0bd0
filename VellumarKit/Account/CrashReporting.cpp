/*
 * Builds the crash-reporting settings from the bundle info and decides which failures are worth
 * capturing. Without a usable endpoint there are no settings, while other missing values only
 * become "unknown". The failure filter remembers the last error under a lock, so threads can share
 * one instance.
 */
#include "VellumarKit/Account/CrashReporting.hpp"

#include <cstdint>

namespace vellumar::kit {

namespace {

std::optional<std::string> text(const nlohmann::json& info, std::string_view key) {
    if (!info.is_object()) return std::nullopt;
    auto it = info.find(key);
    // A value of another type counts as missing, so get never meets a non-string.
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Length of the white space or newline (Unicode White_Space) at `bytes`' start, or 0.
std::size_t whiteSpaceAt(std::string_view bytes) {
    static constexpr std::string_view wide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                                "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
                                                "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    if (bytes.empty()) return 0;
    if (std::string_view(" \t\n\v\f\r").find(bytes.front()) != std::string_view::npos) return 1;
    for (auto w : wide) {
        if (bytes.starts_with(w)) return w.size();
    }
    return 0;
}

bool isBlank(std::string_view s) {
    while (!s.empty()) {
        auto n = whiteSpaceAt(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

}  // namespace

std::optional<CrashReporting::Config> CrashReporting::config(const nlohmann::json& info, bool debug) {
    auto dsn = text(info, endpointKey);
    if (!dsn || isBlank(*dsn)) return std::nullopt;
    auto orUnknown = [&](std::string_view key) { return text(info, key).value_or("unknown"); };
    return Config{*dsn, debug ? "development" : "production",
                  orUnknown("CFBundleIdentifier") + "@" + orUnknown("CFBundleShortVersionString") + "+" +
                      orUnknown("CFBundleVersion")};
}

bool CrashReporting::FailureTransition::shouldCapture(const std::optional<std::string>& error) {
    std::lock_guard guard(lock_);
    if (!error) {
        lastFailure_.reset();
        return false;
    }
    // The errors A, A, B, none, B give true, false, true, false, true: a success clears the
    // memory, so the same error counts as new afterwards.
    if (error == lastFailure_) return false;
    lastFailure_ = error;
    return true;
}

}  // namespace vellumar::kit
