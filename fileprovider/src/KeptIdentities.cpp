/*
 * Renames table rows to the identifiers the identity maps keep, first by file id through the
 * aliases, then by path for the pending ones. A set of the table's identifiers is updated with
 * each rename, so later steps see earlier ones.
 */
#include "fileprovider/src/KeptIdentities.hpp"

#include <unordered_set>

#include "VellumarKit/Host/DomainMap.hpp"
#include "VellumarKit/Host/IdentityMap.hpp"

namespace vellumar::fileprovider {

namespace fp = platform::fileprovider;

namespace {

// The row at a domain-relative path, or none.
std::optional<fp::StoredItem> rowAt(fp::ItemTable& table, const std::string& domainPath) {
    std::optional<fp::StoredItem> row;
    fp::ItemIdentifier parent = fp::rootContainer;
    // For "a/b" the steps look up "a" from 0 and "b" from 2; start then becomes 4, past the length
    // of 3, and ends the loop.
    for (std::size_t start = 0; start <= domainPath.size();) {
        const std::size_t slash = std::min(domainPath.find('/', start), domainPath.size());
        row = table.child(parent, domainPath.substr(start, slash - start));
        if (!row) return std::nullopt;
        parent = row->identifier;
        start = slash + 1;
    }
    return row;
}

}  // namespace

int replayKeptIdentities(fp::ItemTable& table, const kit::AppGroupLayout& layout) {
    const auto all = table.identifiers();
    std::unordered_set<fp::ItemIdentifier> rows(all.begin(), all.end());
    int renamed = 0;
    auto take = [&](const fp::ItemIdentifier& from, const fp::ItemIdentifier& to) {
        // A target already in the table is left alone, as two rows can't share one identifier.
        if (from == to || !rows.contains(from) || rows.contains(to)) return;
        table.rename(from, to);
        rows.erase(from);
        rows.insert(to);
        ++renamed;
    };
    for (const std::string& ns : layout.namespacesOnDisk()) {
        const auto kept = kit::IdentityMap(layout.identities(ns)).stored();
        for (const auto& [fileId, identifier] : kept.aliases) {
            take(kit::DomainMap::identifier(ns, fileId), kit::DomainMap::identifier(ns, identifier));
        }
        for (const auto& [path, identifier] : kept.pending) {
            const auto to = kit::DomainMap::identifier(ns, identifier);
            if (path.empty() || rows.contains(to)) continue;
            if (auto row = rowAt(table, kit::DomainMap::domainPath(ns, path))) {
                // The row found at the path may belong to another namespace, whose identifiers
                // this map doesn't govern.
                if (kit::DomainMap::ref(row->identifier).ns == ns) take(row->identifier, to);
            }
        }
    }
    return renamed;
}

}  // namespace vellumar::fileprovider
