#pragma once
// The crash and error reporter's configuration from the bundle's information dictionary, and the rule that
// reports a recurring failure once when it starts or changes. Starting the reporter is the application's.

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vellumar::kit {

struct CrashReporting {
    // The bundle-info key of the reporter's endpoint.
    static constexpr std::string_view endpointKey = "VLCrashReportingDSN";

    struct Config {
        std::string dsn;          // as written in the bundle
        std::string environment;  // "production", or "development" when built for debugging
        std::string release;      // <CFBundleIdentifier>@<CFBundleShortVersionString>+<CFBundleVersion>
        bool operator==(const Config&) const = default;
    };

    // None when the endpoint is not a text or is blank; missing texts of the release read "unknown".
    static std::optional<Config> config(const nlohmann::json& info, bool debug);

    // Shared between threads.
    class FailureTransition {
    public:
        // A failure text different from the last one: true. The same failure again: false. A success (none):
        // forgets the failure, false.
        bool shouldCapture(const std::optional<std::string>& error);

    private:
        std::mutex lock_;
        std::optional<std::string> lastFailure_;
    };
};

}  // namespace vellumar::kit
