/*
 * Holds the enumerations' text tables, the figures computed from accounts and events, and the JSON
 * form of a snapshot. Decoding parses the text, then a field table per record fills the members,
 * with read_value chosen by each member's type; failures travel up as results and become
 * exceptions at the outer edge. Encoding runs the other way, with nested writers appending to one
 * shared string. Both directions use the same raw texts, but the key names are listed separately
 * for reading and writing and have to agree.
 */
#include "VellumarKit/Pools/PoolModels.hpp"

#include <algorithm>
#include <cctype>
#include <span>

#include "VellumarKit/Pools/PoolJson.hpp"
#include "json/write.hpp"

namespace vellumar::kit {

namespace {

// Each enumeration's raw texts in declaration order.
template <class E>
struct Names;
// Position links text and value: raw() indexes with the enumerator, and the readers cast an index
// back. Moving or inserting an enumerator in the header means doing the same here, or texts
// silently change meaning; "grok" is index 2 both ways.
template <>
struct Names<PoolProvider> {
    static constexpr std::array<std::string_view, 4> raw{"claude", "codex", "grok", "antigravity"};
};
template <>
struct Names<PoolAccountRole> {
    static constexpr std::array<std::string_view, 2> raw{"control", "inference"};
};
template <>
struct Names<PoolAccountState> {
    static constexpr std::array<std::string_view, 3> raw{"active", "draining", "paused"};
};
template <>
struct Names<PoolAuthHealth> {
    static constexpr std::array<std::string_view, 5> raw{"valid", "renewing", "expiring_soon", "reauth_needed",
                                                         "unavailable"};
};
template <>
struct Names<PoolRoutingPolicy> {
    static constexpr std::array<std::string_view, 3> raw{"smart", "soonest", "priority"};
};
template <>
struct Names<PoolSessionRoutingMode> {
    static constexpr std::array<std::string_view, 2> raw{"auto", "pinned"};
};

// A value cast from a number outside the list makes at() throw std::out_of_range instead of
// reading past the table.
template <class E>
std::string_view raw(E value) {
    return Names<E>::raw.at(static_cast<std::size_t>(value));
}

}  // namespace

std::string_view rawValue(PoolProvider value) { return raw(value); }
std::string_view rawValue(PoolAccountRole value) { return raw(value); }
std::string_view rawValue(PoolAccountState value) { return raw(value); }
std::string_view rawValue(PoolAuthHealth value) { return raw(value); }
std::string_view rawValue(PoolRoutingPolicy value) { return raw(value); }
std::string_view rawValue(PoolSessionRoutingMode value) { return raw(value); }

// The search is exact and case-sensitive: "paused" is found at index 2 and becomes
// PoolAccountState::paused, while "Paused" or an empty text gives none.
template <class E>
std::optional<E> fromRawValue(std::string_view text) {
    const auto& names = Names<E>::raw;
    auto it = std::find(names.begin(), names.end(), text);
    if (it == names.end()) return std::nullopt;
    return static_cast<E>(it - names.begin());
}
// The header only declares the template, so other source files link against these instantiations.
// A new enumeration needs a line here besides its Names table.
template std::optional<PoolProvider> fromRawValue<PoolProvider>(std::string_view);
template std::optional<PoolAccountRole> fromRawValue<PoolAccountRole>(std::string_view);
template std::optional<PoolAccountState> fromRawValue<PoolAccountState>(std::string_view);
template std::optional<PoolAuthHealth> fromRawValue<PoolAuthHealth>(std::string_view);
template std::optional<PoolRoutingPolicy> fromRawValue<PoolRoutingPolicy>(std::string_view);
template std::optional<PoolSessionRoutingMode> fromRawValue<PoolSessionRoutingMode>(std::string_view);

// This list and the display lists below are indexed by enumerator too, so they need the same order
// as the declarations.
std::string_view displayName(PoolProvider provider) {
    static constexpr std::array<std::string_view, 4> names{"Claude", "Codex", "Grok", "Antigravity"};
    return names.at(static_cast<std::size_t>(provider));
}

bool isImplemented(PoolProvider provider) { return provider == PoolProvider::claude; }

std::string_view shortLabel(PoolAccountState state) {
    static constexpr std::array<std::string_view, 3> labels{"Active", "Drain", "Paused"};
    return labels.at(static_cast<std::size_t>(state));
}

std::string_view displayName(PoolRoutingPolicy policy) {
    static constexpr std::array<std::string_view, 3> names{"Smart Sticky", "Soonest Reset First", "Priority Overflow"};
    return names.at(static_cast<std::size_t>(policy));
}

std::string_view badge(PoolRoutingPolicy policy) {
    static constexpr std::array<std::string_view, 3> badges{"Recommended", "Max Value", "Ordered"};
    return badges.at(static_cast<std::size_t>(policy));
}

std::string_view summary(PoolRoutingPolicy policy) {
    static constexpr std::array<std::string_view, 3> summaries{
        "Pins each chat for prompt-cache speed, spreads new chats by headroom, and fails over automatically on "
        "limits.",
        "Prioritizes accounts whose 5-hour window resets earliest so expiring allowance is never wasted.",
        "Uses accounts strictly in your priority rank (#1 \u2192 #2 \u2192 #3), spilling over only when full.",
    };
    return summaries.at(static_cast<std::size_t>(policy));
}

// --- derived values ---

namespace {
// An inference account counts whatever its flag says; a control account counts only with
// useForInference set.
bool routedForInference(const PoolAccountSnapshot& account) {
    return account.role == PoolAccountRole::inference || account.useForInference;
}
// Accounts that are renewing or expiringSoon still count as signed in, so they keep their headroom
// and can stay eligible.
bool signedOut(PoolAuthHealth health) {
    return health == PoolAuthHealth::reauthNeeded || health == PoolAuthHealth::unavailable;
}
}  // namespace

// Each test can only rule the account out, so their order doesn't affect the answer. Draining is
// refused here although remainingHeadroom still reports a figure for it, as it does during a
// cooldown; positive headroom therefore doesn't imply eligibility.
bool PoolAccountSnapshot::isEligible(std::uint8_t softThreshold, std::uint64_t now) const {
    if (!routedForInference(*this)) return false;
    if (state != PoolAccountState::active) return false;
    if (signedOut(authHealth)) return false;
    // The cooldown ends at its own second: with cooldownUntil 1000, a `now` of 999 is refused and
    // 1000 passes.
    if (cooldownUntil && now < *cooldownUntil) return false;
    // Reaching the threshold is already too much: with 95, a use of 94 passes and 95 doesn't. The
    // seven-day limit below is fixed and ignores softThreshold, so 98 passes and 99 fails.
    if (fiveHourPct >= softThreshold) return false;
    return sevenDayPct < 99;
}

std::uint8_t PoolAccountSnapshot::remainingHeadroom() const {
    // The use fields are eight bits wide and can hold up to 255. Returning early above 99 keeps
    // the subtraction below from going negative and wrapping: a use of 120 would otherwise come
    // out as 236.
    if (state == PoolAccountState::paused || !routedForInference(*this) || signedOut(authHealth) ||
        fiveHourPct > 99 || sevenDayPct > 99) {
        return 0;
    }
    // The fuller window decides: 40 and 75 percent used leave 100 - 75 = 25.
    return static_cast<std::uint8_t>(100 - std::max(fiveHourPct, sevenDayPct));
}

// Fields not set here keep the struct's defaults: not installed, not running, no port and empty
// lists, so readyCount and failoverCount give 0.
PoolSnapshot PoolSnapshot::empty(PoolProvider provider) {
    PoolSnapshot snapshot;
    snapshot.version = 1;
    snapshot.provider = provider;
    snapshot.remoteControlState = "stopped";
    snapshot.policy = PoolRoutingPolicy::smart;
    snapshot.softThreshold = 95;
    snapshot.combinedHeadroom = 0;
    return snapshot;
}

// Returns a copy of the first match in list order, so changing the result leaves the snapshot as
// it was.
std::optional<PoolAccountSnapshot> PoolSnapshot::controlAccount() const {
    for (const auto& a : accounts) {
        if (a.role == PoolAccountRole::control) return a;
    }
    return std::nullopt;
}

// Narrower than signedOut: an unavailable account is also kept from routing but isn't listed here.
// The copies keep the snapshot's order.
std::vector<PoolAccountSnapshot> PoolSnapshot::accountsNeedingReauth() const {
    std::vector<PoolAccountSnapshot> out;
    std::copy_if(accounts.begin(), accounts.end(), std::back_inserter(out),
                 [](const PoolAccountSnapshot& a) { return a.authHealth == PoolAuthHealth::reauthNeeded; });
    return out;
}

int PoolSnapshot::readyCount(std::uint64_t now) const {
    return static_cast<int>(std::count_if(accounts.begin(), accounts.end(), [&](const PoolAccountSnapshot& a) {
        return a.isEligible(softThreshold, now);
    }));
}

int PoolSnapshot::failoverCount() const {
    return static_cast<int>(
        std::count_if(events.begin(), events.end(), [](const PoolEvent& e) { return e.kind == "failover"; }));
}

// Should two accounts share an id, the earlier one in the list is returned.
std::optional<PoolAccountSnapshot> PoolSnapshot::account(std::string_view id) const {
    for (const auto& a : accounts) {
        if (a.id == id) return a;
    }
    return std::nullopt;
}

// --- JSON ---

namespace {

// The type test comes first, so a number or an object is reported as not being a string. The
// lookup in the raw list then gives the index to cast, and `out` is assigned only after it
// succeeds.
template <class E>
Result<void> readEnum(const ::json::Value& value, E& out, const ::json::Path& path) {
    if (!value.is_string()) return ::json::invalid_type(path, value, "a string");
    std::size_t index = VL_TRY(::json::read_variant(value, std::span<const std::string_view>(Names<E>::raw), path));
    out = static_cast<E>(index);
    return {};
}

constexpr ::json::RecordShape shape(std::string_view name) { return {name, false}; }

}  // namespace

Result<void> read_value(const ::json::Value& value, PoolProvider& out, const ::json::Path& path) {
    return readEnum(value, out, path);
}
Result<void> read_value(const ::json::Value& value, PoolAccountRole& out, const ::json::Path& path) {
    return readEnum(value, out, path);
}
Result<void> read_value(const ::json::Value& value, PoolAccountState& out, const ::json::Path& path) {
    return readEnum(value, out, path);
}
Result<void> read_value(const ::json::Value& value, PoolAuthHealth& out, const ::json::Path& path) {
    return readEnum(value, out, path);
}
Result<void> read_value(const ::json::Value& value, PoolRoutingPolicy& out, const ::json::Path& path) {
    return readEnum(value, out, path);
}
Result<void> read_value(const ::json::Value& value, PoolSessionRoutingMode& out, const ::json::Path& path) {
    return readEnum(value, out, path);
}

Result<void> read_value(const ::json::Value& value, PoolAccountSnapshot& out, const ::json::Path& path) {
    using A = PoolAccountSnapshot;
    // The required keys belong to plain members, the others to the std::optional ones. A new
    // required member needs an entry here and a matching line in writeAccount; without the latter,
    // text encoded here would fail to decode.
    static constexpr ::json::Field<A> fields[] = {
        ::json::required<&A::id>("id"),
        ::json::required<&A::provider>("provider"),
        ::json::required<&A::role>("role"),
        ::json::required<&A::useForInference>("useForInference"),
        ::json::required<&A::label>("label"),
        ::json::required<&A::email>("email"),
        ::json::required<&A::plan>("plan"),
        ::json::required<&A::color>("color"),
        ::json::required<&A::state>("state"),
        ::json::required<&A::authHealth>("authHealth"),
        ::json::required<&A::priority>("priority"),
        ::json::required<&A::fiveHourPct>("fiveHourPct"),
        ::json::field<&A::fiveHourResetAt>("fiveHourResetAt"),
        ::json::required<&A::sevenDayPct>("sevenDayPct"),
        ::json::field<&A::sevenDayResetAt>("sevenDayResetAt"),
        ::json::field<&A::cooldownUntil>("cooldownUntil"),
        ::json::required<&A::activeSessions>("activeSessions"),
        ::json::required<&A::inFlightRequests>("inFlightRequests"),
        ::json::required<&A::requestsToday>("requestsToday"),
        ::json::field<&A::legacySlot>("legacySlot"),
    };
    return ::json::read_record(value, out, path, shape("PoolAccountSnapshot"), fields);
}

Result<void> read_value(const ::json::Value& value, PoolSessionSnapshot& out, const ::json::Path& path) {
    using S = PoolSessionSnapshot;
    // The mode must be one of the listed raw texts, whereas kind and status are free strings.
    // Nothing here compares accountId with the snapshot's accounts, so looking it up with
    // account() may find none.
    static constexpr ::json::Field<S> fields[] = {
        ::json::required<&S::sessionId>("sessionId"),
        ::json::field<&S::harnessSessionId>("harnessSessionId"),
        ::json::required<&S::name>("name"),
        ::json::required<&S::title>("title"),
        ::json::required<&S::project>("project"),
        ::json::required<&S::kind>("kind"),
        ::json::required<&S::status>("status"),
        ::json::required<&S::accountId>("accountId"),
        ::json::required<&S::mode>("mode"),
        ::json::required<&S::cacheWarm>("cacheWarm"),
        ::json::required<&S::turns>("turns"),
        ::json::required<&S::note>("note"),
        ::json::required<&S::updatedAt>("updatedAt"),
    };
    return ::json::read_record(value, out, path, shape("PoolSessionSnapshot"), fields);
}

Result<void> read_value(const ::json::Value& value, PoolEvent& out, const ::json::Path& path) {
    // The kind stays a string, so an event of a kind unknown to this code still decodes;
    // failoverCount just passes over it.
    static constexpr ::json::Field<PoolEvent> fields[] = {
        ::json::required<&PoolEvent::id>("id"),
        ::json::required<&PoolEvent::at>("at"),
        ::json::required<&PoolEvent::kind>("kind"),
        ::json::required<&PoolEvent::message>("message"),
    };
    return ::json::read_record(value, out, path, shape("PoolEvent"), fields);
}

Result<void> read_value(const ::json::Value& value, PoolSnapshot& out, const ::json::Path& path) {
    using P = PoolSnapshot;
    // The three lists at the end bring in the record readers above for their elements. The
    // snapshot's updatedAt is a text, unlike the number of the same name in a session.
    static constexpr ::json::Field<P> fields[] = {
        ::json::required<&P::version>("version"),
        ::json::required<&P::provider>("provider"),
        ::json::required<&P::host>("host"),
        ::json::required<&P::cliVersion>("cliVersion"),
        ::json::required<&P::installed>("installed"),
        ::json::required<&P::running>("running"),
        ::json::field<&P::routerPort>("routerPort"),
        ::json::required<&P::remoteControlState>("remoteControlState"),
        ::json::field<&P::remoteControlUrl>("remoteControlUrl"),
        ::json::required<&P::policy>("policy"),
        ::json::required<&P::softThreshold>("softThreshold"),
        ::json::required<&P::exposeLegacyEnvs>("exposeLegacyEnvs"),
        ::json::field<&P::workspace>("workspace"),
        ::json::required<&P::combinedHeadroom>("combinedHeadroom"),
        ::json::required<&P::updatedAt>("updatedAt"),
        ::json::required<&P::accounts>("accounts"),
        ::json::required<&P::sessions>("sessions"),
        ::json::required<&P::events>("events"),
    };
    // A record read into a fresh value, so that optionals left out stay absent.
    out = PoolSnapshot{};
    // The former contents of `out` are gone by now, even if this read fails.
    return ::json::read_record(value, out, path, shape("PoolSnapshot"), fields);
}

::json::Value parsedJSON(std::string_view text) {
    Result<::json::Value> value = ::json::parse(text);
    if (!value.ok()) throw PoolDecodingError(value.error().to_string());
    // The tree is moved out of the result, which isn't used again.
    return std::move(value).value();
}

void decoded(const Result<void>& read) {
    if (!read.ok()) throw PoolDecodingError(read.error().to_string());
}

std::string trimmed(std::string_view text) {
    // std::isspace is undefined for negative values other than EOF, and char may be signed; the
    // unsigned char parameter keeps UTF-8 bytes above 127 in range.
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), space);
    auto end = std::find_if_not(text.rbegin(), text.rend(), space).base();
    // In text made of white space alone the searches cross: two blanks put begin at 2 and end at
    // 0, which is no valid range, so an empty string is returned. Inner blanks stay: "  a b\n"
    // gives "a b".
    return begin < end ? std::string(begin, end) : std::string();
}

PoolSnapshot PoolSnapshot::decode(std::string_view text) {
    PoolSnapshot snapshot;
    // The parsed tree is a temporary that lives until the end of this statement, long enough for
    // the read. The fields go into a local snapshot, so the caller gets a fully read one or an
    // exception, not a partial one.
    decoded(read_value(parsedJSON(text), snapshot, ::json::Path()));
    return snapshot;
}

namespace {

// Callers pass the result of rawValue, so the spelling written is the one readEnum looks up.
void writeEnum(::json::ObjectWriter& object, std::string_view key, std::string_view raw) {
    ::json::write_entry_string(object, key, raw);
}
// An absent value leaves its key out instead of writing null or 0; a zero that is present is
// written.
void writeOptionalU64(::json::ObjectWriter& object, std::string_view key, const std::optional<std::uint64_t>& v) {
    if (v) ::json::write_entry_u64(object, key, *v);
}
void writeOptionalString(::json::ObjectWriter& object, std::string_view key, const std::optional<std::string>& v) {
    if (v) ::json::write_entry_string(object, key, *v);
}

// The keys repeat those of the account's field table, so a renamed key has to change in both
// places. Entries go into `out` in call order, which is why end() follows the last one.
void writeAccount(std::string& out, const PoolAccountSnapshot& a) {
    ::json::ObjectWriter o(out);
    ::json::write_entry_string(o, "id", a.id);
    writeEnum(o, "provider", rawValue(a.provider));
    writeEnum(o, "role", rawValue(a.role));
    ::json::write_entry_bool(o, "useForInference", a.useForInference);
    ::json::write_entry_string(o, "label", a.label);
    ::json::write_entry_string(o, "email", a.email);
    ::json::write_entry_string(o, "plan", a.plan);
    ::json::write_entry_string(o, "color", a.color);
    writeEnum(o, "state", rawValue(a.state));
    writeEnum(o, "authHealth", rawValue(a.authHealth));
    ::json::write_entry_u64(o, "priority", a.priority);
    ::json::write_entry_u64(o, "fiveHourPct", a.fiveHourPct);
    writeOptionalU64(o, "fiveHourResetAt", a.fiveHourResetAt);
    ::json::write_entry_u64(o, "sevenDayPct", a.sevenDayPct);
    writeOptionalU64(o, "sevenDayResetAt", a.sevenDayResetAt);
    writeOptionalU64(o, "cooldownUntil", a.cooldownUntil);
    ::json::write_entry_u64(o, "activeSessions", a.activeSessions);
    ::json::write_entry_u64(o, "inFlightRequests", a.inFlightRequests);
    ::json::write_entry_u64(o, "requestsToday", a.requestsToday);
    writeOptionalString(o, "legacySlot", a.legacySlot);
    o.end();
}

// Only harnessSessionId may be left out; the other keys are written even for empty strings,
// because the session reader requires them.
void writeSession(std::string& out, const PoolSessionSnapshot& s) {
    ::json::ObjectWriter o(out);
    ::json::write_entry_string(o, "sessionId", s.sessionId);
    writeOptionalString(o, "harnessSessionId", s.harnessSessionId);
    ::json::write_entry_string(o, "name", s.name);
    ::json::write_entry_string(o, "title", s.title);
    ::json::write_entry_string(o, "project", s.project);
    ::json::write_entry_string(o, "kind", s.kind);
    ::json::write_entry_string(o, "status", s.status);
    ::json::write_entry_string(o, "accountId", s.accountId);
    writeEnum(o, "mode", rawValue(s.mode));
    ::json::write_entry_bool(o, "cacheWarm", s.cacheWarm);
    ::json::write_entry_u64(o, "turns", s.turns);
    ::json::write_entry_string(o, "note", s.note);
    ::json::write_entry_u64(o, "updatedAt", s.updatedAt);
    o.end();
}

void writeEvent(std::string& out, const PoolEvent& e) {
    ::json::ObjectWriter o(out);
    ::json::write_entry_string(o, "id", e.id);
    ::json::write_entry_u64(o, "at", e.at);
    ::json::write_entry_string(o, "kind", e.kind);
    ::json::write_entry_string(o, "message", e.message);
    o.end();
}

}  // namespace

// The nested writers append to the same `out`, so each list has to be finished before the next
// entry and end() has to come last.
void writeSnapshot(std::string& out, const PoolSnapshot& p) {
    ::json::ObjectWriter o(out);
    ::json::write_entry_u64(o, "version", p.version);
    writeEnum(o, "provider", rawValue(p.provider));
    ::json::write_entry_string(o, "host", p.host);
    ::json::write_entry_string(o, "cliVersion", p.cliVersion);
    ::json::write_entry_bool(o, "installed", p.installed);
    ::json::write_entry_bool(o, "running", p.running);
    if (p.routerPort) ::json::write_entry_u64(o, "routerPort", *p.routerPort);
    ::json::write_entry_string(o, "remoteControlState", p.remoteControlState);
    writeOptionalString(o, "remoteControlUrl", p.remoteControlUrl);
    writeEnum(o, "policy", rawValue(p.policy));
    ::json::write_entry_u64(o, "softThreshold", p.softThreshold);
    ::json::write_entry_bool(o, "exposeLegacyEnvs", p.exposeLegacyEnvs);
    writeOptionalString(o, "workspace", p.workspace);
    ::json::write_entry_u64(o, "combinedHeadroom", p.combinedHeadroom);
    ::json::write_entry_string(o, "updatedAt", p.updatedAt);
    ::json::write_entry_list(o, "accounts", p.accounts, writeAccount);
    ::json::write_entry_list(o, "sessions", p.sessions, writeSession);
    ::json::write_entry_list(o, "events", p.events, writeEvent);
    o.end();
}

// Starts from an empty string because writeSnapshot appends to the one it is given.
std::string PoolSnapshot::encode() const {
    std::string out;
    writeSnapshot(out, *this);
    return out;
}

}  // namespace vellumar::kit
