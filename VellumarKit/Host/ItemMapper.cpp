/*
 * Translates between paths, identifiers and items through functions that keep no state. ref()
 * takes apart the text that identifier() builds, so the two must agree on the prefix and the
 * container names. merge() turns mirror entries into the engine's item type, so that the rules for
 * identifiers, content types and policies apply to both kinds alike.
 */
#include "VellumarKit/Host/ItemMapper.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "VellumarKit/Host/OnDemand.hpp"

namespace vellumar::kit::ItemMapper {

namespace fp = platform::fileprovider;

std::string parent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string name(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

ItemIdentifier identifier(const std::optional<std::string>& fileId, const std::string& path) {
    if (path.empty()) return fp::rootContainer;
    if (fileId && !fileId->empty()) return *fileId;
    return pathPrefix + path;
}

ItemIdentifier identifier(const EngineItem& item) { return identifier(item.fileId, item.path); }

// The containers are compared before the prefix is looked for, and text that matches none of them
// counts as a file id. "path:a/b" gives the path "a/b".
Ref ref(const ItemIdentifier& inner) {
    if (inner == fp::rootContainer) return {Ref::Case::root, {}};
    if (inner == fp::workingSetContainer) return {Ref::Case::workingSet, {}};
    if (inner == fp::trashContainer) return {Ref::Case::trash, {}};
    if (inner.starts_with(pathPrefix)) return {Ref::Case::path, inner.substr(pathPrefix.size())};
    return {Ref::Case::file, inner};
}

ContentType contentType(const EngineItem& item) {
    if (item.isDir) return ContentType::folder();
    if (item.kind == "symlink") return ContentType::symbolicLink();
    return ContentType::forFilename(name(item.path));
}

// Without a slash, find() gives npos and substr() the whole path, so ".claude" itself is pinned as
// well as ".claude/a/b", while "x/.claude" is not.
bool isPinned(const std::string& path) { return pinnedFolders.contains(path.substr(0, path.find('/'))); }

ContentPolicy contentPolicy(const EngineItem& item) {
    // Tested first, so that a pinned folder, or a pinned file above the eager limit, is still
    // downloaded and kept.
    if (isPinned(item.path)) return ContentPolicy::downloadEagerlyAndKeepDownloaded;
    if (item.isDir || item.path.empty()) return ContentPolicy::downloadLazily;
    if (item.size && *item.size > OnDemand::eagerLimit) return ContentPolicy::downloadLazily;
    return ContentPolicy::downloadEagerlyAndKeepDownloaded;
}

bool isJunk(const std::string& name) { return Mirror::isJunkName(name); }

std::vector<EngineItem> merge(const std::vector<EngineItem>& engine, const std::vector<LocalEntry>& local) {
    std::unordered_set<std::string> known;
    for (const auto& item : engine) known.insert(item.path);
    std::vector<EngineItem> out = engine;
    for (const auto& entry : local) {
        if (known.contains(entry.path) || isJunk(name(entry.path))) continue;
        EngineItem made{};
        made.path = entry.path;
        made.kind = entry.isDir ? "dir" : "file";
        made.isDir = entry.isDir;
        made.size = entry.size;
        if (entry.modified) {
            made.mtime = std::chrono::duration<double>(entry.modified->time_since_epoch()).count();
        }
        made.version = 0;
        // The entry was found in the mirror, so its content counts as present.
        made.materialized = true;
        out.push_back(std::move(made));
    }
    // The order is that of the plain text, not of the tree: "a-b" comes between "a" and "a/b",
    // because "-" sorts before "/".
    std::stable_sort(out.begin(), out.end(), [](const EngineItem& a, const EngineItem& b) { return a.path < b.path; });
    return out;
}

}  // namespace vellumar::kit::ItemMapper
