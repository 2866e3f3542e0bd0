/*
 * Checks PoolNotificationDiff::transitions by giving it a previous snapshot, a new one and a fixed
 * time, and comparing the returned events, order included. The builders start from a ready account
 * and change the fields that take it out of routing or call for a sign-in, and pool() wraps the
 * accounts in a snapshot. Each row of the table names a situation and the events it should give.
 * The loop makes the same call twice, so a result that depended on an earlier call would show.
 */
#include <gtest/gtest.h>

#include "VellumarKit/Pools/PoolNotificationDiff.hpp"

namespace {

using namespace vellumar::kit;
using Event = PoolNotificationEvent;

// Passed in as the current time, so offsets such as now + 600 give the same result on each run,
// whatever the clock says.
constexpr std::uint64_t now = 2'000'000;

PoolAccountSnapshot ready(std::string id) {
    return {id, PoolProvider::claude, PoolAccountRole::inference, false, "L-" + id, id + "@example.com", "pro", "red",
            PoolAccountState::active, PoolAuthHealth::valid, 0, 10, std::nullopt, 10, std::nullopt, std::nullopt,
            0, 0, 0, std::nullopt};
}
PoolAccountSnapshot signedOut(std::string id) {
    PoolAccountSnapshot a = ready(std::move(id));
    a.authHealth = PoolAuthHealth::reauthNeeded;
    return a;
}
PoolAccountSnapshot draining(std::string id) {
    PoolAccountSnapshot a = ready(std::move(id));
    a.state = PoolAccountState::draining;
    return a;
}
PoolAccountSnapshot paused(std::string id) {
    PoolAccountSnapshot a = ready(std::move(id));
    a.state = PoolAccountState::paused;
    return a;
}
PoolAccountSnapshot full(std::string id) {  // over the soft threshold
    PoolAccountSnapshot a = ready(std::move(id));
    a.fiveHourPct = 97;
    return a;
}
PoolAccountSnapshot hubOnly(std::string id) {  // Chat Hub not used for inference
    PoolAccountSnapshot a = ready(std::move(id));
    a.role = PoolAccountRole::control;
    return a;
}
// The two times are set apart from each other, so a case can show which of them the diff uses.
PoolAccountSnapshot cooling(std::string id, std::optional<std::uint64_t> until, std::optional<std::uint64_t> reset) {
    PoolAccountSnapshot a = ready(std::move(id));
    a.cooldownUntil = until;
    a.fiveHourResetAt = reset;
    a.fiveHourPct = 97;  // kept from routing by its use once the cooldown is over
    return a;
}
PoolAccountSnapshot cooledDown(std::string id) {  // cooling when the last snapshot came, no longer now
    PoolAccountSnapshot a = ready(std::move(id));
    // The cooldown field is still set but lies one unit before now, and the use stays as low as in
    // ready(), so nothing else keeps the account out.
    a.cooldownUntil = now - 1;
    return a;
}

PoolSnapshot pool(std::vector<PoolAccountSnapshot> accounts, PoolProvider provider = PoolProvider::claude,
                  bool installed = true) {
    // Starting from the provider's empty snapshot leaves the fields that the cases do not vary at
    // their defaults.
    PoolSnapshot s = PoolSnapshot::empty(provider);
    s.installed = installed;
    s.accounts = std::move(accounts);
    return s;
}

// Events are compared whole, so label and email must follow the same pattern as in ready().
Event auth(const std::string& id) { return {Event::AuthNeeded{id, "L-" + id, id + "@example.com"}}; }
// next is a distance from now, not a point in time: a reset at now + 300 is expected as 300.
Event exhausted(std::optional<std::uint64_t> next, PoolProvider provider = PoolProvider::claude) {
    return {Event::AllAccountsExhausted{provider, next}};
}
Event unlocked(PoolProvider provider = PoolProvider::claude) { return {Event::PoolUnlocked{provider}}; }

TEST(PoolNotificationDiff, Transitions) {
    struct Case {
        const char* what;
        // No value means that no snapshot came before, which may ask for sign-ins but gives no
        // capacity event.
        std::optional<PoolSnapshot> from;
        PoolSnapshot to;
        std::vector<Event> events;
    };
    // In the nearest-reset case, a cools until now + 600 and its window resets at now + 100; the
    // cooldown counts, so a gives 600, b gives 300, and 300 is reported. Exhaustion also needs an
    // account that could serve again by itself or is draining: with only paused, signed-out and
    // control accounts left, the sign-in is the sole event.
    const Case cases[] = {
        {"not installed: nothing at all", pool({ready("a"), ready("b")}),
         pool({signedOut("a"), signedOut("b")}, PoolProvider::claude, false), {}},
        {"first snapshot: every sign-in needed, no capacity event", std::nullopt,
         pool({signedOut("a"), ready("b"), signedOut("c")}), {auth("a"), auth("c")}},
        {"first snapshot without ready accounts", std::nullopt, pool({draining("a")}), {}},
        {"still signed out: nothing new", pool({signedOut("a"), ready("b")}), pool({signedOut("a"), ready("b")}), {}},
        {"signed out again after recovering", pool({ready("a"), ready("b")}), pool({signedOut("a"), ready("b")}),
         {auth("a")}},
        {"ready 2 -> 0 with a draining account left", pool({ready("a"), ready("b")}), pool({draining("a"), full("b")}),
         {exhausted(std::nullopt)}},
        {"ready -> 0 with nothing routable left", pool({ready("a"), ready("b"), ready("c")}),
         pool({paused("a"), signedOut("b"), hubOnly("c")}), {auth("b")}},
        {"sign-ins come before the exhaustion", pool({ready("a"), ready("b")}), pool({signedOut("a"), draining("b")}),
         {auth("a"), exhausted(std::nullopt)}},
        {"the nearest reset counts, cooldown before the window", pool({ready("a"), ready("b")}),
         pool({cooling("a", now + 600, now + 100), cooling("b", std::nullopt, now + 300)}), {exhausted(300)}},
        {"a passed cooldown hides the window's reset", pool({ready("a")}),
         pool({cooling("a", now - 5, now + 100), full("b")}), {exhausted(std::nullopt)}},
        {"only past or absent times", pool({ready("a")}),
         pool({cooling("a", std::nullopt, now), cooling("b", std::nullopt, std::nullopt)}), {exhausted(std::nullopt)}},
        {"0 -> 1: unlocked", pool({draining("a"), full("b")}), pool({ready("a"), full("b")}), {unlocked()}},
        {"a cooldown that ended counts as ready in both", pool({cooledDown("a"), full("b")}),
         pool({cooledDown("a"), full("b")}), {}},
        {"another provider's previous snapshot is taken as it is", pool({draining("a")}, PoolProvider::codex),
         pool({ready("a")}, PoolProvider::grok), {unlocked(PoolProvider::grok)}},
        {"ids compared across providers", pool({signedOut("a")}, PoolProvider::codex),
         pool({signedOut("a"), signedOut("b")}, PoolProvider::claude), {auth("b")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PoolNotificationDiff::transitions(c.from, c.to, now), c.events);
        EXPECT_EQ(PoolNotificationDiff::transitions(c.from, c.to, now), c.events);  // no state kept
    }
}

}  // namespace
