#pragma once
// A provider's pool as its router reports it: the snapshot with its accounts, sessions and events, their
// enumerations with raw texts and display texts, their JSON form and the values computed from them. Plain
// values, copied freely between threads.
//
// Decoding is strict: a missing or null required key, a raw text outside its enumeration, an integer that is
// not a plain non-negative integer token within the field's width, or a value of another JSON type fails the
// whole text (one bad account fails its snapshot). Unknown keys are ignored; nothing is defaulted.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vellumar::kit {

// A text that is not the record asked for; what() says where and why ("accounts[1].authHealth: unknown
// variant ...").
class PoolDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class PoolProvider { claude, codex, grok, antigravity };
enum class PoolAccountRole { control, inference };
enum class PoolAccountState { active, draining, paused };
enum class PoolAuthHealth { valid, renewing, expiringSoon, reauthNeeded, unavailable };
enum class PoolRoutingPolicy { smart, soonest, priority };
enum class PoolSessionRoutingMode { automatic, pinned };  // raw texts "auto" and "pinned"

inline constexpr std::array<PoolProvider, 4> allPoolProviders{PoolProvider::claude, PoolProvider::codex,
                                                              PoolProvider::grok, PoolProvider::antigravity};
inline constexpr std::array<PoolAccountState, 3> allPoolAccountStates{
    PoolAccountState::active, PoolAccountState::draining, PoolAccountState::paused};
inline constexpr std::array<PoolRoutingPolicy, 3> allPoolRoutingPolicies{
    PoolRoutingPolicy::smart, PoolRoutingPolicy::soonest, PoolRoutingPolicy::priority};

// Raw texts, as exchanged with the router and the tool; the provider's and the policy's are also their ids.
std::string_view rawValue(PoolProvider value);
std::string_view rawValue(PoolAccountRole value);
std::string_view rawValue(PoolAccountState value);
std::string_view rawValue(PoolAuthHealth value);
std::string_view rawValue(PoolRoutingPolicy value);
std::string_view rawValue(PoolSessionRoutingMode value);

// The value of a raw text; none for a text outside the list.
template <class E>
std::optional<E> fromRawValue(std::string_view text);

std::string_view displayName(PoolProvider provider);
bool isImplemented(PoolProvider provider);
std::string_view shortLabel(PoolAccountState state);
std::string_view displayName(PoolRoutingPolicy policy);
std::string_view badge(PoolRoutingPolicy policy);
std::string_view summary(PoolRoutingPolicy policy);

struct PoolAccountSnapshot {
    std::string id;
    PoolProvider provider = PoolProvider::claude;
    PoolAccountRole role = PoolAccountRole::inference;
    bool useForInference = false;
    std::string label;
    std::string email;
    std::string plan;
    std::string color;
    PoolAccountState state = PoolAccountState::active;
    PoolAuthHealth authHealth = PoolAuthHealth::valid;
    std::uint32_t priority = 0;
    std::uint8_t fiveHourPct = 0;
    std::optional<std::uint64_t> fiveHourResetAt;
    std::uint8_t sevenDayPct = 0;
    std::optional<std::uint64_t> sevenDayResetAt;
    std::optional<std::uint64_t> cooldownUntil;
    std::uint32_t activeSessions = 0;
    std::uint32_t inFlightRequests = 0;
    std::uint64_t requestsToday = 0;
    std::optional<std::string> legacySlot;

    // Whether the account may take routed work now: routed for inference, active, signed in, not cooling
    // down at `now` (Unix seconds), five-hour use below the threshold and seven-day use below 99.
    bool isEligible(std::uint8_t softThreshold, std::uint64_t now) const;
    // Percent left in the tighter window; 0 for a paused, unrouted or signed-out account or one above 99.
    std::uint8_t remainingHeadroom() const;

    bool operator==(const PoolAccountSnapshot&) const = default;
};

struct PoolSessionSnapshot {
    std::string sessionId;
    std::optional<std::string> harnessSessionId;
    std::string name;
    std::string title;
    std::string project;
    std::string kind;  // "chat" and "worker" are told apart
    std::string status;
    std::string accountId;
    PoolSessionRoutingMode mode = PoolSessionRoutingMode::automatic;
    bool cacheWarm = false;
    std::uint32_t turns = 0;
    std::string note;
    std::uint64_t updatedAt = 0;

    bool operator==(const PoolSessionSnapshot&) const = default;
};

struct PoolEvent {
    std::string id;
    std::uint64_t at = 0;
    std::string kind;  // "failover", "error", ...
    std::string message;

    bool operator==(const PoolEvent&) const = default;
};

struct PoolSnapshot {
    std::uint8_t version = 1;
    PoolProvider provider = PoolProvider::claude;
    std::string host;
    std::string cliVersion;
    bool installed = false;
    bool running = false;
    std::optional<std::uint16_t> routerPort;
    std::string remoteControlState;
    std::optional<std::string> remoteControlUrl;
    PoolRoutingPolicy policy = PoolRoutingPolicy::smart;
    std::uint8_t softThreshold = 95;
    bool exposeLegacyEnvs = false;
    std::optional<std::string> workspace;
    std::uint8_t combinedHeadroom = 0;
    std::string updatedAt;
    std::vector<PoolAccountSnapshot> accounts;
    std::vector<PoolSessionSnapshot> sessions;
    std::vector<PoolEvent> events;

    // The snapshot shown before any answer arrives.
    static PoolSnapshot empty(PoolProvider provider);

    // The first control (Chat Hub) account.
    std::optional<PoolAccountSnapshot> controlAccount() const;
    std::vector<PoolAccountSnapshot> accountsNeedingReauth() const;
    // Accounts eligible at `now` under the snapshot's own soft threshold.
    int readyCount(std::uint64_t now) const;
    // Events whose kind is exactly "failover".
    int failoverCount() const;
    std::optional<PoolAccountSnapshot> account(std::string_view id) const;

    // One JSON text holding exactly one snapshot (white space around it allowed). Throws PoolDecodingError.
    static PoolSnapshot decode(std::string_view text);
    // Compact JSON; absent optionals are left out.
    std::string encode() const;

    bool operator==(const PoolSnapshot&) const = default;
};

}  // namespace vellumar::kit
