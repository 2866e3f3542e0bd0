/*
 * Checks the pool data as it travels between router and client: decoding and encoding of
 * snapshots, the socket reply around them, the texts of the enumerations, and the values computed
 * from accounts and snapshots. The decoding tests start from one hand-written snapshot text and
 * its expected value, and change a single piece of the text per case. The tests of derived values
 * begin with a plain account or an empty snapshot instead and change its fields. A new field
 * therefore has to be added to both the text and the expected value.
 */
#include <gtest/gtest.h>

#include <string>

#include "VellumarKit/Pools/PoolModels.hpp"
#include "VellumarKit/Pools/PoolSocketClient.hpp"

namespace {

using namespace vellumar::kit;

// A router's snapshot as written by hand: every optional present in the first account, absent in the second.
const std::string hub =
    R"({"id":"hub","provider":"claude","role":"control","useForInference":true,"label":"Hub",)"
    R"("email":"hub@example.com","plan":"max","color":"blue","state":"active","authHealth":"expiring_soon",)"
    R"("priority":0,"fiveHourPct":10,"fiveHourResetAt":1767000000,"sevenDayPct":20,"sevenDayResetAt":1767500000,)"
    R"("cooldownUntil":1766990000,"activeSessions":2,"inFlightRequests":1,"requestsToday":40,"legacySlot":"slot-a"})";
// The values differ from those of the hub account on purpose of the edits below: a piece such as
// fiveHourPct 30 or requestsToday 7 has to occur once in the whole text.
const std::string work =
    R"({"id":"acct-2","provider":"claude","role":"inference","useForInference":false,"label":"Work",)"
    R"("email":"work@example.com","plan":"pro","color":"green","state":"draining","authHealth":"reauth_needed",)"
    R"("priority":1,"fiveHourPct":30,"sevenDayPct":40,"activeSessions":0,"inFlightRequests":0,"requestsToday":7})";
const std::string session =
    R"({"sessionId":"s-1","harnessSessionId":"h-1","name":"one","title":"First","project":"/p","kind":"chat",)"
    R"("status":"busy","accountId":"hub","mode":"pinned","cacheWarm":true,"turns":12,"note":"","updatedAt":1766999000})";
const std::string event = R"({"id":"e-1","at":1766998000,"kind":"failover","message":"moved"})";
// Joined from the parts above, so a case can name a whole account or event as the piece to
// replace.
const std::string text =
    R"({"version":1,"provider":"claude","host":"mini","cliVersion":"1.4.2","installed":true,"running":true,)"
    R"("routerPort":8431,"remoteControlState":"running","remoteControlUrl":"https://rc.example/abc",)"
    R"("policy":"soonest","softThreshold":90,"exposeLegacyEnvs":false,"workspace":"/home/u/pool",)"
    R"("combinedHeadroom":55,"updatedAt":"2026-12-27T10:00:00Z","accounts":[)" +
    hub + "," + work + R"(],"sessions":[)" + session + R"(],"events":[)" + event + "]}";

// The value that the text above must decode to, written out by hand and not taken from the
// decoder.
PoolSnapshot expected() {
    PoolSnapshot s;
    s.version = 1;
    s.provider = PoolProvider::claude;
    s.host = "mini";
    s.cliVersion = "1.4.2";
    s.installed = true;
    s.running = true;
    s.routerPort = 8431;
    s.remoteControlState = "running";
    s.remoteControlUrl = "https://rc.example/abc";
    s.policy = PoolRoutingPolicy::soonest;
    s.softThreshold = 90;
    s.exposeLegacyEnvs = false;
    s.workspace = "/home/u/pool";
    s.combinedHeadroom = 55;
    s.updatedAt = "2026-12-27T10:00:00Z";
    // The fields are given by position. Neighbours often share a type, so two swapped numbers
    // would still compile: in the first row 0 is the priority, 10 and 20 are the percentages with
    // their reset times behind them, then come the cooldown, 2 sessions, 1 request in flight and
    // 40 requests today.
    s.accounts = {
        {"hub", PoolProvider::claude, PoolAccountRole::control, true, "Hub", "hub@example.com", "max", "blue",
         PoolAccountState::active, PoolAuthHealth::expiringSoon, 0, 10, 1767000000, 20, 1767500000, 1766990000, 2, 1,
         40, "slot-a"},
        {"acct-2", PoolProvider::claude, PoolAccountRole::inference, false, "Work", "work@example.com", "pro", "green",
         PoolAccountState::draining, PoolAuthHealth::reauthNeeded, 1, 30, std::nullopt, 40, std::nullopt,
         std::nullopt, 0, 0, 7, std::nullopt},
    };
    s.sessions = {{"s-1", "h-1", "one", "First", "/p", "chat", "busy", "hub", PoolSessionRoutingMode::pinned, true, 12,
                   "", 1766999000}};
    s.events = {{"e-1", 1766998000, "failover", "moved"}};
    return s;
}

// The text with one piece (which must occur exactly once) replaced.
std::string edited(const std::string& from, const std::string& to) {
    // Searching again from one place further on also finds a repeat that overlaps the first match.
    // A piece that occurs twice would leave it open which account or object a case changes.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
    // EXPECT_NE records a failure but does not leave the function, so a missing piece needs its
    // own way out before npos gets into the arithmetic below. The text then comes back unchanged.
    if (at == std::string::npos) return text;
    return text.substr(0, at) + to + text.substr(at + from.size());
}

TEST(PoolSnapshotDecoding, TheRoutersTextDecodesFieldByField) {
    EXPECT_EQ(PoolSnapshot::decode(text), expected());
    // White space around the object is accepted, including the line feed that ends a line on the
    // socket.
    EXPECT_EQ(PoolSnapshot::decode(" \n" + text + "\n"), expected());
}

TEST(PoolSnapshotDecoding, EveryRuleOfTheFormHolds) {
    // One edit of the text: the piece to find, what replaces it, and whether the result must still
    // decode.
    struct Case {
        const char* what;
        std::string from, to;
        bool decodes;
    };
    // Edits that remove a key take its comma along, so the text stays valid JSON and a failure is
    // due to the rule. The number cases sit at the limits of each width: 255 passes and 256 fails
    // for 8 bits, 65535 passes for the port, 4294967296 is one too many for 32 bits, and
    // 18446744073709551616 for 64. A fraction or exponent fails even if the value is whole, as
    // with 95.0. The snapshot's provider is found together with the version, because the accounts
    // contain the same provider piece.
    const Case cases[] = {
        // required keys
        {"missing remoteControlState", R"("remoteControlState":"running",)", "", false},
        {"null remoteControlState", R"("remoteControlState":"running")", R"("remoteControlState":null)", false},
        {"missing events", R"(,"events":[)" + event + "]", "", false},
        {"null useForInference", R"("useForInference":false)", R"("useForInference":null)", false},
        {"account without email", R"("email":"work@example.com",)", "", false},
        {"event without message", R"(,"message":"moved")", "", false},
        {"session without note", R"("note":"",)", "", false},
        // optionals
        {"null routerPort", R"("routerPort":8431)", R"("routerPort":null)", true},
        {"missing routerPort", R"("routerPort":8431,)", "", true},
        {"null legacySlot", R"("legacySlot":"slot-a")", R"("legacySlot":null)", true},
        {"missing harnessSessionId", R"("harnessSessionId":"h-1",)", "", true},
        {"null cooldownUntil", R"("cooldownUntil":1766990000)", R"("cooldownUntil":null)", true},
        // enumerations
        {"unknown provider", R"("version":1,"provider":"claude")", R"("version":1,"provider":"openai")", false},
        {"provider in capitals", R"("version":1,"provider":"claude")", R"("version":1,"provider":"Claude")", false},
        {"codex provider", R"("version":1,"provider":"claude")", R"("version":1,"provider":"codex")", true},
        {"unknown authHealth in one account", R"("authHealth":"reauth_needed")", R"("authHealth":"expired")", false},
        {"unknown role", R"("role":"inference")", R"("role":"worker")", false},
        {"unknown state", R"("state":"draining")", R"("state":"stopped")", false},
        {"unknown policy", R"("policy":"soonest")", R"("policy":"random")", false},
        {"unknown session mode", R"("mode":"pinned")", R"("mode":"manual")", false},
        {"session mode auto", R"("mode":"pinned")", R"("mode":"auto")", true},
        {"enumeration as an object", R"("policy":"soonest")", R"("policy":{"soonest":null})", false},
        // integers: plain non-negative integer tokens within the width
        {"fiveHourPct 255", R"("fiveHourPct":30)", R"("fiveHourPct":255)", true},
        {"fiveHourPct 300", R"("fiveHourPct":30)", R"("fiveHourPct":300)", false},
        {"fiveHourPct 95.0", R"("fiveHourPct":30)", R"("fiveHourPct":95.0)", false},
        {"fiveHourPct 95.7", R"("fiveHourPct":30)", R"("fiveHourPct":95.7)", false},
        {"fiveHourPct 9.5e1", R"("fiveHourPct":30)", R"("fiveHourPct":9.5e1)", false},
        {"fiveHourPct 1e1", R"("fiveHourPct":30)", R"("fiveHourPct":1e1)", false},
        {"fiveHourPct -1", R"("fiveHourPct":30)", R"("fiveHourPct":-1)", false},
        {"fiveHourPct as text", R"("fiveHourPct":30)", R"("fiveHourPct":"5")", false},
        {"softThreshold 256", R"("softThreshold":90)", R"("softThreshold":256)", false},
        {"version 1.0", R"("version":1,)", R"("version":1.0,)", false},
        {"routerPort 65535", R"("routerPort":8431)", R"("routerPort":65535)", true},
        {"routerPort 70000", R"("routerPort":8431)", R"("routerPort":70000)", false},
        {"negative turns", R"("turns":12)", R"("turns":-1)", false},
        {"priority over 32 bits", R"("priority":1,)", R"("priority":4294967296,)", false},
        {"requestsToday at 2^64-1", R"("requestsToday":7)", R"("requestsToday":18446744073709551615)", true},
        {"requestsToday at 2^64", R"("requestsToday":7)", R"("requestsToday":18446744073709551616)", false},
        {"event time as a fraction", R"("at":1766998000)", R"("at":1766998000.5)", false},
        // other types
        {"installed as text", R"("installed":true)", R"("installed":"true")", false},
        {"accounts as an object", R"("accounts":[)" + hub + "," + work + "]", R"("accounts":{})", false},
        {"account as an array", work, "[]", false},
        // unknown keys
        {"unknown key in the snapshot", R"({"version":1,)", R"({"extra":{"deep":[1,2]},"version":1,)", true},
        {"unknown key in an account", R"("plan":"pro",)", R"("plan":"pro","seats":null,)", true},
        {"unknown key in a session", R"("turns":12,)", R"("turns":12,"tokens":-4.5,)", true},
        {"unknown key in an event", R"("kind":"failover",)", R"("kind":"failover","severity":"high",)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A piece that is not found is reported under the case's name, thanks to the trace set
        // above.
        const std::string input = edited(c.from, c.to);
        if (c.decodes) {
            // Looks only for the absence of an exception; the values that come out are compared in
            // the next test.
            EXPECT_NO_THROW(PoolSnapshot::decode(input));
        } else {
            EXPECT_THROW(PoolSnapshot::decode(input), PoolDecodingError);
        }
    }
}

TEST(PoolSnapshotDecoding, AbsentOptionalsAndNumbersComeOutAsWritten) {
    // A null and a missing key have to end up the same: the port is null here, while the second
    // account simply lacks its reset time and slot.
    PoolSnapshot s = PoolSnapshot::decode(edited(R"("routerPort":8431,)", R"("routerPort":null,)"));
    EXPECT_FALSE(s.routerPort);
    EXPECT_FALSE(s.accounts[1].fiveHourResetAt);
    EXPECT_FALSE(s.accounts[1].legacySlot);
    // A percentage is not cut to 100 by the decoder. Such a value reaches the derived numbers,
    // which have to cope with it.
    EXPECT_EQ(PoolSnapshot::decode(edited(R"("fiveHourPct":30)", R"("fiveHourPct":255)")).accounts[1].fiveHourPct, 255);
    // The largest 64-bit number shows that the value does not pass through a double, which would
    // round it to 2^64.
    EXPECT_EQ(PoolSnapshot::decode(edited(R"("requestsToday":7)", R"("requestsToday":18446744073709551615)"))
                  .accounts[1]
                  .requestsToday,
              18446744073709551615ull);
}

TEST(PoolSnapshotDecoding, AnythingButOneObjectFails) {
    // The last three are near misses of the good text: one extra byte, a second object right
    // behind the first, and the closing brace cut off. Reading the first object and ignoring the
    // rest would let two of them through.
    for (const std::string& bad : {std::string(), std::string("null"), std::string("[]"), text + "x", text + text,
                                  text.substr(0, text.size() - 1)}) {
        // Prints the first 40 characters only, as the longer inputs differ at their ends and would
        // fill the output.
        EXPECT_THROW(PoolSnapshot::decode(bad), PoolDecodingError) << bad.substr(0, 40);
    }
}

TEST(PoolSnapshotEncoding, EncodingThenDecodingGivesTheSameSnapshotWithAbsentOptionalsLeftOut) {
    PoolSnapshot s = expected();
    // With every optional of the first account set, the round trip covers the fields that the
    // second half of the test leaves out.
    EXPECT_EQ(PoolSnapshot::decode(s.encode()), s);
    s.routerPort.reset();
    s.remoteControlUrl.reset();
    s.workspace.reset();
    // Overwrites the first account with the second, which has no reset times, cooldown or slot.
    // Otherwise those keys would rightly appear in the encoded text and the search below would
    // fail.
    s.accounts[0] = s.accounts[1];
    s.sessions[0].harnessSessionId.reset();
    const std::string encoded = s.encode();
    // No string in the snapshot contains the word null, so finding it would mean that an absent
    // optional was written out.
    EXPECT_EQ(encoded.find("null"), std::string::npos) << encoded;
    // The quotes are part of each search text, so it matches a whole key and not a part of a
    // longer one.
    for (const char* key : {"\"routerPort\"", "\"remoteControlUrl\"", "\"workspace\"", "\"harnessSessionId\"",
                            "\"legacySlot\"", "\"cooldownUntil\"", "\"fiveHourResetAt\""}) {
        EXPECT_EQ(encoded.find(key), std::string::npos) << key;
    }
    // Leaving the keys out loses nothing, as the decoder reads a missing optional as absent.
    EXPECT_EQ(PoolSnapshot::decode(encoded), s);
    // Covers empty lists too: the account, session and event keys are required, so the encoder has
    // to write them even with nothing inside.
    const PoolSnapshot empty = PoolSnapshot::empty(PoolProvider::grok);
    EXPECT_EQ(PoolSnapshot::decode(empty.encode()), empty);
}

TEST(PoolReplyDecoding, TheReplyRules) {
    // The first account stays valid, so a decoder that skipped bad accounts would return a shorter
    // snapshot where the whole reply has to fail.
    const std::string badAccount = edited(R"("state":"draining")", R"("state":"frozen")");
    struct Case {
        const char* what;
        std::string text;
        std::optional<PoolSocketClient::Reply> reply;  // none: the decoding fails
    };
    // Only ok is required. A snapshot or error that is null counts as absent, and an unknown key
    // such as trace is ignored. One line feed at the end is fine, but a second object after it
    // fails, so one call decodes one line.
    const Case cases[] = {
        {"refused with a text", R"({"ok":false,"error":"no such account"})" "\n",
         PoolSocketClient::Reply{false, std::nullopt, "no such account"}},
        {"refused bare", R"({"ok":false})", PoolSocketClient::Reply{false, std::nullopt, std::nullopt}},
        {"null snapshot and error", R"({"ok":true,"snapshot":null,"error":null})",
         PoolSocketClient::Reply{true, std::nullopt, std::nullopt}},
        {"a snapshot", R"({"trace":"x","ok":true,"snapshot":)" + text + "}\n",
         PoolSocketClient::Reply{true, expected(), std::nullopt}},
        {"null snapshot without ok", R"({"snapshot":null})", std::nullopt},
        {"null ok", R"({"ok":null})", std::nullopt},
        {"ok as text", R"({"ok":"true"})", std::nullopt},
        {"one bad account fails the reply", R"({"ok":true,"snapshot":)" + badAccount + "}", std::nullopt},
        {"bytes after the line feed", R"({"ok":false})" "\n" R"({"ok":false})", std::nullopt},
        {"garbage", "this is no reply\n", std::nullopt},
        {"a cut-off line", R"({"ok":true,"snapsh)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Tests whether a reply is expected at all, not whether its ok is true: a refusal is a
        // reply that decodes.
        if (c.reply) {
            EXPECT_EQ(PoolSocketClient::Reply::decode(c.text), *c.reply);
        } else {
            EXPECT_THROW(PoolSocketClient::Reply::decode(c.text), PoolDecodingError);
        }
    }
}

TEST(PoolEnumerations, RawValuesAndTexts) {
    // The loop takes its length from the provider list and its rows from the table below, so the
    // two need the same size and order. A fifth provider needs a fifth row.
    EXPECT_EQ(allPoolProviders.size(), 4u);
    const char* providers[][2] = {{"claude", "Claude"}, {"codex", "Codex"}, {"grok", "Grok"}, {"antigravity", "Antigravity"}};
    for (std::size_t i = 0; i < allPoolProviders.size(); ++i) {
        EXPECT_EQ(rawValue(allPoolProviders[i]), providers[i][0]);
        EXPECT_EQ(displayName(allPoolProviders[i]), providers[i][1]);
        // The first provider, claude, is the one marked as implemented; this line has to change
        // when another one is.
        EXPECT_EQ(isImplemented(allPoolProviders[i]), i == 0);
        // Leads from the text back to the value, so the two directions cannot drift apart.
        EXPECT_EQ(fromRawValue<PoolProvider>(providers[i][0]), allPoolProviders[i]);
    }
    // The label is not always the raw value with a capital: draining is shortened to Drain.
    const char* states[][2] = {{"active", "Active"}, {"draining", "Drain"}, {"paused", "Paused"}};
    for (std::size_t i = 0; i < allPoolAccountStates.size(); ++i) {
        EXPECT_EQ(rawValue(allPoolAccountStates[i]), states[i][0]);
        EXPECT_EQ(shortLabel(allPoolAccountStates[i]), states[i][1]);
    }
    // Each row holds the raw value, the name and the badge, in the order of the policy list.
    const char* policies[][3] = {{"smart", "Smart Sticky", "Recommended"},
                                 {"soonest", "Soonest Reset First", "Max Value"},
                                 {"priority", "Priority Overflow", "Ordered"}};
    for (std::size_t i = 0; i < allPoolRoutingPolicies.size(); ++i) {
        EXPECT_EQ(rawValue(allPoolRoutingPolicies[i]), policies[i][0]);
        EXPECT_EQ(displayName(allPoolRoutingPolicies[i]), policies[i][1]);
        EXPECT_EQ(badge(allPoolRoutingPolicies[i]), policies[i][2]);
    }
    EXPECT_EQ(summary(PoolRoutingPolicy::priority),
              "Uses accounts strictly in your priority rank (#1 \u2192 #2 \u2192 #3), spilling over only when full.");
    EXPECT_EQ(rawValue(PoolAuthHealth::expiringSoon), "expiring_soon");
    EXPECT_EQ(rawValue(PoolAuthHealth::reauthNeeded), "reauth_needed");
    // The word auto is a keyword in C++, so the enumerator has another name than the text it
    // stands for.
    EXPECT_EQ(rawValue(PoolSessionRoutingMode::automatic), "auto");
    // The lookup minds upper and lower case, and a text that does not match gives an empty
    // optional, not an exception.
    EXPECT_FALSE(fromRawValue<PoolAuthHealth>("Valid"));
}

// --- derived values ---

PoolAccountSnapshot account(std::string id = "a") {
    // The common start of the cases below: active, signed in, no cooldown, 40 percent of the
    // five-hour and 70 percent of the seven-day limit used. The inference role is enough to take
    // part, although useForInference is false. Changing a number here shifts the expected results
    // below.
    return {id, PoolProvider::claude, PoolAccountRole::inference, false, "A", "a@example.com", "pro", "red",
            PoolAccountState::active, PoolAuthHealth::valid, 0, 40, std::nullopt, 70, std::nullopt, std::nullopt,
            0, 0, 0, std::nullopt};
}

TEST(PoolAccountSnapshotValues, Eligibility) {
    // The two cooldown cases repeat this number as a literal, so a change here must be made there
    // as well.
    const std::uint64_t now = 1'000'000;
    struct Case {
        const char* what;
        // A plain function pointer, so a case can use only a lambda without captures.
        void (*change)(PoolAccountSnapshot&);
        std::uint8_t threshold;
        bool eligible;
    };
    // An account has to pass every test at once, and each case breaks or nears one of them. A
    // cooldown is over at the very second it names, so 1000000 passes and 1000001 does not.
    // Five-hour use must be below the threshold: 94 passes at 95, 95 fails, and threshold 0 shuts
    // out even an unused account. Seven-day use has its own fixed limit of 99 instead, so 98
    // passes although it is above the threshold of 95.
    const Case cases[] = {
        {"an active inference account", [](PoolAccountSnapshot&) {}, 95, true},
        {"hub not used for inference", [](PoolAccountSnapshot& a) { a.role = PoolAccountRole::control; }, 95, false},
        {"hub used for inference",
         [](PoolAccountSnapshot& a) {
             // Both fields are needed: the case before shows that the control role without the
             // flag is not eligible.
             a.role = PoolAccountRole::control;
             a.useForInference = true;
         },
         95, true},
        {"draining", [](PoolAccountSnapshot& a) { a.state = PoolAccountState::draining; }, 95, false},
        {"paused", [](PoolAccountSnapshot& a) { a.state = PoolAccountState::paused; }, 95, false},
        {"renewing", [](PoolAccountSnapshot& a) { a.authHealth = PoolAuthHealth::renewing; }, 95, true},
        {"expiring soon", [](PoolAccountSnapshot& a) { a.authHealth = PoolAuthHealth::expiringSoon; }, 95, true},
        {"needs a sign-in", [](PoolAccountSnapshot& a) { a.authHealth = PoolAuthHealth::reauthNeeded; }, 95, false},
        {"unavailable", [](PoolAccountSnapshot& a) { a.authHealth = PoolAuthHealth::unavailable; }, 95, false},
        {"cooldown ends now", [](PoolAccountSnapshot& a) { a.cooldownUntil = 1'000'000; }, 95, true},
        {"cooldown ends in a second", [](PoolAccountSnapshot& a) { a.cooldownUntil = 1'000'001; }, 95, false},
        {"five-hour use at the threshold", [](PoolAccountSnapshot& a) { a.fiveHourPct = 95; }, 95, false},
        {"five-hour use one below", [](PoolAccountSnapshot& a) { a.fiveHourPct = 94; }, 95, true},
        {"threshold 0", [](PoolAccountSnapshot& a) { a.fiveHourPct = 0; }, 0, false},
        {"seven-day use 98", [](PoolAccountSnapshot& a) { a.sevenDayPct = 98; }, 95, true},
        {"seven-day use 99", [](PoolAccountSnapshot& a) { a.sevenDayPct = 99; }, 95, false},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh account, so no change carries over to the next one.
        PoolAccountSnapshot a = account();
        c.change(a);
        EXPECT_EQ(a.isEligible(c.threshold, now), c.eligible) << c.what;
    }
}

TEST(PoolAccountSnapshotValues, Headroom) {
    struct Case {
        const char* what;
        void (*change)(PoolAccountSnapshot&);
        int headroom;
    };
    // Headroom is 100 minus the greater of the two percentages: with 40 and 70 used, 30 are left.
    // Use above 100 gives 0 and not a negative number, as with 200. A paused account, an unused
    // hub and one that cannot sign in give 0 as well. Draining and a cooldown change nothing here,
    // though either one makes an account ineligible above.
    const Case cases[] = {
        {"40 and 70 used", [](PoolAccountSnapshot&) {}, 30},
        {"draining keeps it", [](PoolAccountSnapshot& a) { a.state = PoolAccountState::draining; }, 30},
        {"paused", [](PoolAccountSnapshot& a) { a.state = PoolAccountState::paused; }, 0},
        {"hub not used for inference", [](PoolAccountSnapshot& a) { a.role = PoolAccountRole::control; }, 0},
        {"hub used for inference",
         [](PoolAccountSnapshot& a) {
             a.role = PoolAccountRole::control;
             a.useForInference = true;
         },
         30},
        {"needs a sign-in", [](PoolAccountSnapshot& a) { a.authHealth = PoolAuthHealth::reauthNeeded; }, 0},
        {"unavailable", [](PoolAccountSnapshot& a) { a.authHealth = PoolAuthHealth::unavailable; }, 0},
        {"cooling down", [](PoolAccountSnapshot& a) { a.cooldownUntil = UINT64_MAX; }, 30},
        {"five-hour full", [](PoolAccountSnapshot& a) { a.fiveHourPct = 100; }, 0},
        {"five-hour over 100", [](PoolAccountSnapshot& a) { a.fiveHourPct = 200; }, 0},
        {"seven-day over 99", [](PoolAccountSnapshot& a) { a.sevenDayPct = 100; }, 0},
        {"five-hour 99", [](PoolAccountSnapshot& a) { a.fiveHourPct = 99; }, 1},
        {"nothing used",
         [](PoolAccountSnapshot& a) {
             // Both have to be cleared, since the greater use decides: with only the five-hour use
             // at 0, the 70 of the other would still leave 30.
             a.fiveHourPct = 0;
             a.sevenDayPct = 0;
         },
         100},
    };
    for (const Case& c : cases) {
        PoolAccountSnapshot a = account();
        c.change(a);
        // The call takes neither a threshold nor a time, which is why even a cooldown without end
        // leaves the result at 30.
        EXPECT_EQ(a.remainingHeadroom(), c.headroom) << c.what;
    }
}

TEST(PoolSnapshotValues, TheSnapshotsDerivedValues) {
    // The state shown before a router has answered has to be usable: no accounts, and settings
    // with definite defaults.
    const PoolSnapshot empty = PoolSnapshot::empty(PoolProvider::codex);
    EXPECT_EQ(empty.version, 1);
    EXPECT_EQ(empty.provider, PoolProvider::codex);
    EXPECT_EQ(empty.remoteControlState, "stopped");
    EXPECT_EQ(empty.policy, PoolRoutingPolicy::smart);
    EXPECT_EQ(empty.softThreshold, 95);
    // One check for six values, in which an optional counts as true when it is set; a failure does
    // not tell which of them it was.
    EXPECT_FALSE(empty.installed || empty.running || empty.exposeLegacyEnvs || empty.routerPort || empty.workspace);
    EXPECT_EQ(empty.readyCount(0), 0);
    EXPECT_FALSE(empty.controlAccount());
    EXPECT_FALSE(empty.account("a"));

    PoolSnapshot s = empty;
    // Lower than the default 95, so that the count below proves that the snapshot's own threshold
    // is used. The plain accounts with 40 percent stay under it.
    s.softThreshold = 50;
    PoolAccountSnapshot hub1 = account("hub-1"), hub2 = account("hub-2"), busy = account("busy"), out = account("out");
    hub1.role = hub2.role = PoolAccountRole::control;
    busy.fiveHourPct = 60;  // over this snapshot's threshold
    out.authHealth = PoolAuthHealth::reauthNeeded;
    // Copied after the sign-in state was set, so both accounts need a new sign-in and differ in
    // their id alone.
    PoolAccountSnapshot out2 = out;
    out2.id = "out-2";
    // The kinds are mixed, so results that depend on order can be told apart from ones that do
    // not.
    s.accounts = {account("first"), hub1, busy, out, hub2, account("second"), out2};
    // Of two control accounts, the one that comes first in the list is returned.
    EXPECT_EQ(s.controlAccount()->id, "hub-1");
    // Only first and second are ready: both hubs are not used for inference, busy has 60 percent
    // against a threshold of 50, and two accounts need a sign-in. With a threshold of 95, busy
    // would make it three. Time 0 will do, as no account has a cooldown.
    EXPECT_EQ(s.readyCount(0), 2);
    std::vector<std::string> reauth;
    for (const auto& a : s.accountsNeedingReauth()) reauth.push_back(a.id);
    // The accounts come in the order of the list, without the others between them.
    EXPECT_EQ(reauth, (std::vector<std::string>{"out", "out-2"}));
    EXPECT_EQ(s.account("busy")->fiveHourPct, 60);
    // Ids are compared exactly, so another capital letter finds nothing.
    EXPECT_FALSE(s.account("Busy"));

    // The first and the last kind match exactly. The ones between differ by a capital, by a space
    // at the end or altogether, and must not be counted.
    for (const char* kind : {"failover", "Failover", "failover ", "error", "failover"}) {
        s.events.push_back({"e", 0, kind, ""});
    }
    EXPECT_EQ(s.failoverCount(), 2);
}

}  // namespace
