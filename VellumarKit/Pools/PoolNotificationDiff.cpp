/*
 * Compares two pool snapshots at one instant and lists the events the newer one calls for.
 * Accounts that need a sign-in are matched by id against the older snapshot; then the ready counts
 * of both, taken at the same `now`, decide between exhausted and unlocked. Nothing is remembered
 * between calls, so the caller has to supply the older snapshot.
 */
#include "VellumarKit/Pools/PoolNotificationDiff.hpp"

#include <algorithm>
#include <set>

namespace vellumar::kit {

namespace {

// Routed for chats, not paused and signed in: such an account can come back by itself, so a pool of them
// running dry is news.
bool routable(const PoolAccountSnapshot& a) {
    return (a.role == PoolAccountRole::inference || a.useForInference) && a.state != PoolAccountState::paused &&
           a.authHealth != PoolAuthHealth::reauthNeeded;
}

}  // namespace

std::vector<PoolNotificationEvent> PoolNotificationDiff::transitions(const std::optional<PoolSnapshot>& from,
                                                                     const PoolSnapshot& to, std::uint64_t now) {
    std::vector<PoolNotificationEvent> events;
    if (!to.installed) return events;

    std::set<std::string> before;
    if (from) {
        for (const auto& a : from->accountsNeedingReauth()) before.insert(a.id);
    }
    for (const auto& a : to.accountsNeedingReauth()) {
        if (!before.contains(a.id)) events.push_back({PoolNotificationEvent::AuthNeeded{a.id, a.label, a.email}});
    }

    std::vector<const PoolAccountSnapshot*> routed;
    for (const auto& a : to.accounts) {
        if (routable(a)) routed.push_back(&a);
    }
    const int current = to.readyCount(now);
    // Without an older snapshot the count is taken as unchanged: a first snapshot with 0 ready
    // accounts gives previous 0 and raises no exhausted event.
    const int previous = from ? from->readyCount(now) : current;

    if (!routed.empty() && current == 0 && previous != 0) {
        std::optional<std::uint64_t> next;
        // Times already past are skipped: with now 1000, candidates 900, 1120 and 1300 give next
        // 1120 and a wait of 120.
        for (const PoolAccountSnapshot* a : routed) {
            std::optional<std::uint64_t> candidate = a->cooldownUntil ? a->cooldownUntil : a->fiveHourResetAt;
            if (candidate && *candidate > now && (!next || *candidate < *next)) next = candidate;
        }
        std::optional<std::uint64_t> wait;
        if (next) wait = *next - now;
        events.push_back({PoolNotificationEvent::AllAccountsExhausted{to.provider, wait}});
        return events;
    }
    if (from && previous == 0 && current != 0) events.push_back({PoolNotificationEvent::PoolUnlocked{to.provider}});
    return events;
}

}  // namespace vellumar::kit
