#pragma once
// Which notifications a new snapshot of a provider's pool calls for, against the one applied before it: an
// account that newly needs a sign-in, a pool that has just run out of ready accounts, a pool usable again.
// A pure function of its arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "VellumarKit/Pools/PoolModels.hpp"

namespace vellumar::kit {

struct PoolNotificationEvent {
    struct AuthNeeded {
        std::string accountId;
        std::string label;
        std::string email;
        bool operator==(const AuthNeeded&) const = default;
    };
    struct AllAccountsExhausted {
        PoolProvider provider;
        std::optional<std::uint64_t> nextResetSecs;  // seconds from now to the earliest known reset
        bool operator==(const AllAccountsExhausted&) const = default;
    };
    struct PoolUnlocked {
        PoolProvider provider;
        bool operator==(const PoolUnlocked&) const = default;
    };

    std::variant<AuthNeeded, AllAccountsExhausted, PoolUnlocked> value;

    bool operator==(const PoolNotificationEvent&) const = default;
};

struct PoolNotificationDiff {
    // The events, in order: sign-ins needed in snapshot order, then at most one of exhausted and unlocked.
    // `now` is the wall clock in whole Unix seconds; both snapshots are judged at it.
    static std::vector<PoolNotificationEvent> transitions(const std::optional<PoolSnapshot>& from,
                                                          const PoolSnapshot& to, std::uint64_t now);
};

}  // namespace vellumar::kit
