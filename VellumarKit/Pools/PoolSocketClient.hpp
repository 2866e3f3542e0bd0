#pragma once
// One request to a provider's pool router over its Unix-domain control socket: connect, write one compact
// JSON line, read one reply line, close. No state survives an exchange; any number may run at once on
// different threads. Each call blocks its thread for at most about 10 s.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Process/Process.hpp"
#include "VellumarKit/Pools/PoolModels.hpp"

namespace vellumar::kit {

struct PoolSocketClient {
    // Text keys to JSON values; "op" names the command.
    using Request = nlohmann::json::object_t;

    // One reply line. Usable when `ok` is true and a snapshot came with it.
    struct Reply {
        bool ok = false;
        std::optional<PoolSnapshot> snapshot;
        std::optional<std::string> error;

        // Throws PoolDecodingError (a missing "ok", a malformed snapshot, anything but one JSON object).
        static Reply decode(std::string_view text);
        bool operator==(const Reply&) const = default;
    };

    // The longest socket path tried: the address's path field holds 108 bytes with its terminating zero.
    static constexpr std::size_t maxPathBytes = 107;
    // A whole exchange, connect included, ends after this long; each read waits at most `readTimeout`.
    static constexpr std::chrono::seconds exchangeDeadline{10};
    static constexpr std::chrono::seconds readTimeout{3};
    // Reading stops once this much has come without a line feed.
    static constexpr std::size_t maxReplyBytes = 4 * 1024 * 1024;

    // <base>/pools/<provider>/control.sock, the base being VL_STATE_DIR when set and not empty (as given),
    // else the application's data folder under the real home (and XDG_DATA_HOME of `environment`).
    static std::filesystem::path defaultSocketURL(PoolProvider provider,
                                                  const platform::process::Environment& environment,
                                                  const std::string& realHome);

    // None when no router of this user answered: no file at the path, a path too long, no listener, a
    // listener of another user, or nothing read before the peer closed or the time ran out. Throws
    // PoolError (code 1) when the request cannot be written, PoolDecodingError when the bytes read are no
    // reply, and nlohmann's error when the request is no JSON text (a text that is not UTF-8).
    static std::optional<Reply> send(const Request& request, const std::filesystem::path& socketURL);

    // The write and read steps of `send` on a socket already connected; the caller keeps and closes it.
    static std::optional<Reply> exchange(int socket, const Request& request);
};

// The router's commands, in their wire form.
struct PoolRequest {
    static PoolSocketClient::Request snapshot();
    static PoolSocketClient::Request setAccountState(const std::string& accountId, PoolAccountState state);
    static PoolSocketClient::Request setUseForInference(const std::string& accountId, bool enabled);
    // "softThreshold" only when one is set together with the policy.
    static PoolSocketClient::Request setPolicy(PoolRoutingPolicy policy, std::optional<std::uint8_t> softThreshold);
    // "accountId" only when the session is pinned to it; without one it goes back to automatic routing.
    static PoolSocketClient::Request switchSession(const std::string& sessionId,
                                                   const std::optional<std::string>& accountId);
    static PoolSocketClient::Request renameAccount(const std::string& accountId, const std::string& label,
                                                   const std::string& color);
    // The complete new order, first = #1.
    static PoolSocketClient::Request reorderAccounts(const std::vector<std::string>& order);
    static PoolSocketClient::Request removeAccount(const std::string& accountId);
    static PoolSocketClient::Request setExposeLegacyEnvs(bool enabled);
};

}  // namespace vellumar::kit
