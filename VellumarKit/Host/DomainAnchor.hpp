#pragma once
// The single domain's sync anchor: how far each namespace's change log has been reported, the organisations
// the system was last told about, and the content-policy generation and pinned-folder revision it has seen.
//
// Bytes: "multi:" and compact JSON with keys sorted at every level (byte order), integers in plain decimal,
// absent optional fields left out and every "/" in a string written "\/":
//   multi:{"orgs":[],"pins":1,"seqs":{"me":5}}
// The same anchor always gives the same bytes, so an unchanged anchor can be compared as bytes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/ChangeObserver.hpp"

namespace vellumar::kit {

struct DomainAnchor {
    std::map<std::string, std::uint64_t> seqs;  // namespace -> change sequence number reported up to
    std::vector<std::string> orgs;              // organisation slugs, in membership order
    std::optional<std::uint64_t> policies;      // content-policy overrides generation
    std::optional<std::uint64_t> pins;          // pinned-folder rule revision

    // An anchor whose `policies` and `pins` are absent where the number is 0.
    static DomainAnchor make(std::map<std::string, std::uint64_t> seqs, std::vector<std::string> orgs,
                             std::uint64_t policies, std::uint64_t pins);

    platform::fileprovider::SyncAnchor syncAnchor() const;

    // The anchor the bytes hold; none for anything else (another prefix, not JSON, a missing "seqs" or
    // "orgs", a number that is not an exact unsigned 64-bit integer, a key repeated in any object, a wrong
    // type). Other members are ignored.
    static std::optional<DomainAnchor> decode(const platform::fileprovider::SyncAnchor& anchor);

    bool operator==(const DomainAnchor&) const = default;
};

}  // namespace vellumar::kit
