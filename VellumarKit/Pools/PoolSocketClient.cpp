/*
 * Sends one request object to a pool router over a Unix socket and turns the answer into a Reply.
 * send checks the path, connects and compares the peer's uid with its own before anything is
 * written; exchangeUntil then does the write and the bounded reading, and Reply::decode parses
 * what came. A missing answer is an empty optional, while a failed write or an undecodable reply
 * throws. The PoolRequest functions only build request objects and touch no socket.
 */
#include "VellumarKit/Pools/PoolSocketClient.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Account/AppGroup.hpp"
#include "VellumarKit/Pools/PoolError.hpp"
#include "VellumarKit/Pools/PoolJson.hpp"
#include "fsutil/fd.hpp"

namespace vellumar::kit {

namespace {

using Clock = std::chrono::steady_clock;

// A listener of another user could answer with anything; it counts as no router, said once per process.
void noteForeignListener(const std::filesystem::path& path, uid_t uid) {
    static std::atomic<bool> said{false};
    // exchange hands back the earlier value, so among threads arriving together exactly one sees
    // false and logs.
    if (said.exchange(true)) return;
    static const platform::log::Logger log(platform::bundle::Bundle::main().identifier(), "pools");
    log.info("the pool socket %{public}s is served by uid %u, not this user; ignoring it", path.string(),
             static_cast<unsigned>(uid));
}

std::optional<PoolSocketClient::Reply> exchangeUntil(int fd, const PoolSocketClient::Request& request,
                                                     Clock::time_point deadline) {
    // dump escapes line feeds inside strings, so the one appended below is the only one in the
    // request and marks its end.
    std::string line = nlohmann::json(request).dump();
    line += '\n';
    ssize_t written;
    do {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE, which by
        // default would end the process.
        written = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    if (written < 0 || static_cast<std::size_t>(written) != line.size()) {
        throw PoolError(1, "Failed to write to pool router socket");
    }

    std::string reply;
    char chunk[8192];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        // Each round waits for the smaller of the time left and 3 s: a silent peer ends the loop
        // after 3 s when 10 s are left, and after 1.2 s when 1.2 s are left.
        const auto wait = std::min<std::chrono::milliseconds>(left, PoolSocketClient::readTimeout);
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A timeout or a poll error leaves the loop without throwing, so bytes already received
        // still go to decode.
        if (ready <= 0) break;
        // The loop ends as soon as the reply reaches the limit, so the subtraction can't wrap and
        // room is at least 1; a recv of 0 bytes would return 0 and look like a closed peer.
        const std::size_t room = std::min(sizeof chunk, PoolSocketClient::maxReplyBytes - reply.size());
        const ssize_t n = ::recv(fd, chunk, room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(n));
        // Only the new chunk is searched, as a line feed in an earlier one would have ended the
        // loop. Bytes behind the line feed in this chunk stay in the reply and reach the decoder.
        if (std::memchr(chunk, '\n', static_cast<std::size_t>(n))) break;
        if (reply.size() >= PoolSocketClient::maxReplyBytes) break;
    }
    if (reply.empty()) return std::nullopt;
    return PoolSocketClient::Reply::decode(reply);
}

}  // namespace

PoolSocketClient::Reply PoolSocketClient::Reply::decode(std::string_view text) {
    static constexpr ::json::Field<Reply> fields[] = {
        ::json::required<&Reply::ok>("ok"),
        ::json::field<&Reply::snapshot>("snapshot"),
        ::json::field<&Reply::error>("error"),
    };
    Reply reply;
    decoded(::json::read_record(parsedJSON(text), reply, ::json::Path(), ::json::RecordShape{"Reply", false}, fields));
    return reply;
}

std::filesystem::path PoolSocketClient::defaultSocketURL(PoolProvider provider,
                                                         const platform::process::Environment& environment,
                                                         const std::string& realHome) {
    std::filesystem::path base;
    auto state = environment.find("VL_STATE_DIR");
    if (state != environment.end() && !state->second.empty()) {
        base = state->second;
    } else {
        auto xdg = environment.find("XDG_DATA_HOME");
        // The view points into `environment`, which outlives the call; a variable that is absent
        // is passed as an empty view.
        base = AppGroup::dataDirectory(realHome, xdg == environment.end() ? std::string_view() : xdg->second);
    }
    return base / "pools" / std::string(rawValue(provider)) / "control.sock";
}

std::optional<PoolSocketClient::Reply> PoolSocketClient::send(const Request& request,
                                                              const std::filesystem::path& socketURL) {
    // Taken before the connect, so that time spent connecting comes off what is left for reading.
    const Clock::time_point deadline = Clock::now() + exchangeDeadline;
    const std::string& path = socketURL.native();
    // Spares a socket when there is no file at the path. The file may still vanish afterwards;
    // connect then fails with the same empty result.
    if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
    fsutil::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return std::nullopt;
    // On Linux the send timeout also bounds a blocking connect, which can wait while the
    // listener's backlog is full.
    const timeval timeout{readTimeout.count(), 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A longer path is given up, not cut, since a cut one would name another file. The address was
    // zeroed, so 107 copied bytes still end in a zero.
    if (path.size() > maxPathBytes) return std::nullopt;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
    if (peer.uid != ::geteuid()) {
        noteForeignListener(socketURL, peer.uid);
        return std::nullopt;
    }
    return exchangeUntil(socket.get(), request, deadline);
}

std::optional<PoolSocketClient::Reply> PoolSocketClient::exchange(int socket, const Request& request) {
    // The deadline starts with this call because the connect has already happened.
    return exchangeUntil(socket, request, Clock::now() + exchangeDeadline);
}

// The braces fill a map sorted by key, so the written line follows key order, not the order used
// in these functions: "accountId" comes before "op".
PoolSocketClient::Request PoolRequest::snapshot() { return {{"op", "snapshot"}}; }

PoolSocketClient::Request PoolRequest::setAccountState(const std::string& accountId, PoolAccountState state) {
    return {{"op", "set_account_state"}, {"accountId", accountId}, {"state", std::string(rawValue(state))}};
}

PoolSocketClient::Request PoolRequest::setUseForInference(const std::string& accountId, bool enabled) {
    return {{"op", "set_use_for_inference"}, {"accountId", accountId}, {"enabled", enabled}};
}

PoolSocketClient::Request PoolRequest::setPolicy(PoolRoutingPolicy policy, std::optional<std::uint8_t> softThreshold) {
    PoolSocketClient::Request request{{"op", "set_policy"}, {"policy", std::string(rawValue(policy))}};
    // The optional is tested, not its value, so a threshold of 0 is still sent.
    if (softThreshold) request["softThreshold"] = static_cast<unsigned>(*softThreshold);
    return request;
}

PoolSocketClient::Request PoolRequest::switchSession(const std::string& sessionId,
                                                     const std::optional<std::string>& accountId) {
    PoolSocketClient::Request request{{"op", "switch_session"}, {"sessionId", sessionId}};
    // An empty string still counts as an account id and is sent; only an empty optional leaves the
    // key out.
    if (accountId) request["accountId"] = *accountId;
    return request;
}

PoolSocketClient::Request PoolRequest::renameAccount(const std::string& accountId, const std::string& label,
                                                     const std::string& color) {
    return {{"op", "rename_account"}, {"accountId", accountId}, {"label", label}, {"color", color}};
}

PoolSocketClient::Request PoolRequest::reorderAccounts(const std::vector<std::string>& order) {
    return {{"op", "reorder_accounts"}, {"order", order}};
}

PoolSocketClient::Request PoolRequest::removeAccount(const std::string& accountId) {
    return {{"op", "remove_account"}, {"accountId", accountId}};
}

PoolSocketClient::Request PoolRequest::setExposeLegacyEnvs(bool enabled) {
    return {{"op", "set_expose_legacy_envs"}, {"enabled", enabled}};
}

}  // namespace vellumar::kit
