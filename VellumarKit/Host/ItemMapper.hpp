#pragma once
// The rules that turn the engine's items and the mirror's entries into File Provider items: identifiers
// within one namespace, path functions, content types and policies, the names never shown, and the merge of
// the engine's listing with files only in the mirror. All pure; nothing fails.
//
// Identifiers within a namespace: the root container (the namespace root), the working-set and trash
// containers, "path:" + path (an item the server does not know yet) and the engine's file id (any other
// text).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/FileProvider/ContentType.hpp"
#include "Platform/FileProvider/Item.hpp"
#include "VellumarKit/Engine/EngineModels.hpp"
#include "VellumarKit/Mirror/Mirror.hpp"

namespace vellumar::kit::ItemMapper {

using platform::fileprovider::ContentPolicy;
using platform::fileprovider::ContentType;
using platform::fileprovider::ItemIdentifier;

inline const std::string pathPrefix = "path:";
// Top-level folders whose whole content is always downloaded and kept.
inline const std::set<std::string, std::less<>> pinnedFolders{".agents", ".claude", ".codex", ".grok", ".vl"};
// The revision of the pinned-folder rule, reported in every domain anchor.
inline constexpr std::uint64_t pinRevision = 1;

struct Ref {
    enum class Case { file, path, root, workingSet, trash };
    Case kind = Case::file;
    std::string value;  // file: the file id; path: the path after the prefix
    bool operator==(const Ref&) const = default;
};

// The path before its last "/" ("" without one), the text after it (the whole path without one), and a
// parent and a name joined (the name alone under "").
std::string parent(const std::string& path);
std::string name(const std::string& path);
std::string join(const std::string& parent, const std::string& name);

// The root container for the empty path, else the file id when there is a non-empty one, else "path:" + path.
ItemIdentifier identifier(const std::optional<std::string>& fileId, const std::string& path);
ItemIdentifier identifier(const EngineItem& item);
Ref ref(const ItemIdentifier& inner);

// A folder, a link, or the type of the file name's extension.
ContentType contentType(const EngineItem& item);
// Whether the path lies in one of the pinned top-level folders.
bool isPinned(const std::string& path);
// Download lazily (folders, the root, files above the eager limit) or eagerly and keep (pinned paths, files
// up to the limit and files of unknown size). Lazy-download overrides are the item's own.
ContentPolicy contentPolicy(const EngineItem& item);
// Names that are never shown.
bool isJunk(const std::string& name);
// The engine's items and the mirror-only entries (junk names left out) as one list sorted by path; an entry
// at the path of an engine item adds nothing.
std::vector<EngineItem> merge(const std::vector<EngineItem>& engine, const std::vector<LocalEntry>& local);

}  // namespace vellumar::kit::ItemMapper
