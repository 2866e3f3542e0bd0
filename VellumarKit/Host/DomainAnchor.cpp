/*
 * Writes the domain's sync state as prefixed JSON and reads it back. syncAnchor builds the text by
 * hand in a fixed member order, with the string escaping done in one helper. decode checks the
 * prefix, parses the rest, refuses repeated keys and then fills the fields from a table. A failure
 * at any of these steps gives no anchor rather than a partly filled one.
 */
#include "VellumarKit/Host/DomainAnchor.hpp"

#include <set>
#include <string_view>

#include "json/read.hpp"
#include "json/write.hpp"
#include "paths/utf8.hpp"

namespace vellumar::kit {

namespace {

constexpr std::string_view prefix = "multi:";

// A JSON string with the standard escapes and "/" written "\/" ("/" never occurs inside an escape).
void writeString(std::string& out, std::string_view text) {
    // The text is escaped into a scratch string first, so the slash pass works on finished
    // escapes: a/b becomes "a/b" with its quotes, then "a\/b".
    std::string plain;
    json::write_string(plain, text);
    for (char c : plain) {
        if (c == '/') out += '\\';
        out += c;
    }
}

// The namespaces and their numbers (repeated keys are refused before).
Result<void> readSeqs(const json::Value& value, std::map<std::string, std::uint64_t>& out, const json::Path& path) {
    if (!value.is_object()) return json::invalid_type(path, value, "an object");
    out.clear();
    for (const json::Member& member : value.as_object()) {
        std::uint64_t seq = 0;
        // An unreadable number ends the loop with its key in the error path. The entries read
        // before it stay in out; decode drops them with the whole anchor.
        VL_CHECK(json::read_value(member.value, seq, path.key(member.key)));
        out.emplace(member.key, seq);
    }
    return {};
}

// Whether any object in the value names a key twice (unknown members included).
bool repeatsAKey(const json::Value& value) {
    if (value.is_array()) {
        for (const auto& element : value.as_array()) {
            if (repeatsAKey(element)) return true;
        }
        return false;
    }
    if (!value.is_object()) return false;
    // The views point into the keys of value, which outlives the set. Each object gets its own
    // set, so the same key at two levels, as in {"a":{"a":1}}, is no repeat.
    std::set<std::string_view> keys;
    for (const json::Member& member : value.as_object()) {
        if (!keys.insert(member.key).second || repeatsAKey(member.value)) return true;
    }
    return false;
}

Result<void> readSeqsMember(const json::Value& value, DomainAnchor& anchor, const json::Path& path) {
    return readSeqs(value, anchor.seqs, path);
}

}  // namespace

DomainAnchor DomainAnchor::make(std::map<std::string, std::uint64_t> seqs, std::vector<std::string> orgs,
                                std::uint64_t policies, std::uint64_t pins) {
    DomainAnchor anchor{std::move(seqs), std::move(orgs), std::nullopt, std::nullopt};
    if (policies != 0) anchor.policies = policies;
    if (pins != 0) anchor.pins = pins;
    return anchor;
}

platform::fileprovider::SyncAnchor DomainAnchor::syncAnchor() const {
    // Members in key order: "orgs", "pins", "policies", "seqs"; std::map keeps the namespaces in byte order.
    std::string out(prefix);
    // With orgs acme and beta, policies 2, no pins, and seqs acme 7 and me 5, the result is
    // multi:{"orgs":["acme","beta"],"policies":2,"seqs":{"acme":7,"me":5}}.
    out += "{\"orgs\":[";
    for (std::size_t i = 0; i < orgs.size(); ++i) {
        if (i > 0) out += ',';
        writeString(out, orgs[i]);
    }
    out += ']';
    if (pins) {
        out += ",\"pins\":";
        json::write_u64(out, *pins);
    }
    if (policies) {
        out += ",\"policies\":";
        json::write_u64(out, *policies);
    }
    out += ",\"seqs\":{";
    bool first = true;
    for (const auto& [ns, seq] : seqs) {
        if (!first) out += ',';
        first = false;
        writeString(out, ns);
        out += ':';
        json::write_u64(out, seq);
    }
    out += "}}";
    return {std::move(out)};
}

std::optional<DomainAnchor> DomainAnchor::decode(const platform::fileprovider::SyncAnchor& anchor) {
    std::string text = paths::lossy_utf8(anchor.bytes);
    if (!std::string_view(text).starts_with(prefix)) return std::nullopt;
    auto value = json::parse(std::string_view(text).substr(prefix.size()));
    // Repeats have to be refused before the fields are read: emplace in readSeqs keeps the first
    // of two equal keys without an error, so {"me":5,"me":9} would pass as 5.
    if (!value.ok() || repeatsAKey(*value)) return std::nullopt;
    static constexpr json::Field<DomainAnchor> fields[] = {
        {"seqs", true, &readSeqsMember},
        json::required<&DomainAnchor::orgs>("orgs"),
        json::field<&DomainAnchor::policies>("policies"),
        json::field<&DomainAnchor::pins>("pins"),
    };
    DomainAnchor decoded;
    if (!json::read_record(*value, decoded, json::Path(), json::RecordShape{"DomainAnchor", false}, fields).ok()) {
        return std::nullopt;
    }
    return decoded;
}

}  // namespace vellumar::kit
