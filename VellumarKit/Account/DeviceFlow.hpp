#pragma once
// Device-code sign-in: the application asks the server for a code, the user confirms it in the browser, and
// the application polls until the server hands out the CLI credential. The flow keeps no state between calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Dispatch/Task.hpp"
#include "Platform/Net/Agent.hpp"
#include "VellumarKit/Account/Credentials.hpp"

namespace vellumar::kit {

struct DeviceCode {
    std::string deviceCode;
    std::string userCode;
    std::string verificationUri;
    std::optional<std::string> verificationUriComplete;
    std::int64_t expiresIn = 0;  // seconds
    std::int64_t interval = 0;   // seconds

    // The server's JSON object: all keys but "verificationUriComplete" required, texts and integers of the
    // signed 64-bit range; unknown keys ignored. None otherwise.
    static std::optional<DeviceCode> decode(std::string_view json);

    // The page to open in the browser: verificationUriComplete when it is a usable URL, else verificationUri
    // when that is one, else none (the application then shows verificationUri as text). Usable means https,
    // or http to a loopback host: the browser opener starts whatever program a URL's scheme names, and the URL
    // comes from the server.
    std::optional<std::string> browserURL() const;

    bool operator==(const DeviceCode&) const = default;
};

class DeviceFlowError : public std::runtime_error {
public:
    enum class Kind { failed, expired, denied };

    static DeviceFlowError failed(const std::string& message);  // "Sign-in failed: <message>"
    static DeviceFlowError expired();                           // "The sign-in code expired; sign in again."
    static DeviceFlowError denied();                            // "Sign-in was denied."

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }  // the message of `failed`
    bool operator==(const DeviceFlowError& other) const {
        return kind_ == other.kind_ && message_ == other.message_;
    }

private:
    DeviceFlowError(Kind kind, std::string message, const std::string& description)
        : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

struct DeviceFlow {
    // Waits the whole seconds between polls; an error it throws (a cancellation) ends the polling with it.
    using Sleep = std::function<platform::dispatch::Task<void>(std::int64_t seconds)>;

    std::string apiURL;  // request paths are appended to it; it becomes Credentials::apiUrl
    std::shared_ptr<platform::net::Agent> session;
    Sleep sleep;

    // The task's own sleep on its queue's clock (cancelled with the task).
    static Sleep taskSleep();

    // Asks the server for a device code for this host. Any status but 200, or a body that is not a code,
    // throws DeviceFlowError::failed("can't start sign-in (HTTP <status>)"). Transport failures throw
    // platform::net::NetException.
    platform::dispatch::Task<DeviceCode> begin(std::string hostname) const;

    // Polls until the user confirmed the code: sleeps `interval` (at least 1 s) before every poll, 5 s longer
    // after each "slow_down", and gives up with `expired` once the sleeps add up to `expiresIn`. The returned
    // credentials carry the "vlc_" token, apiURL, and the user's uid and e-mail (empty when missing).
    platform::dispatch::Task<Credentials> poll(DeviceCode code) const;
};

}  // namespace vellumar::kit
