#pragma once
// The content side of items: pending versions of files written locally and not uploaded yet, the checks of
// a requested or base version against the current one, copying a file out of the mirror (the engine fetching
// it when the mirror has none), and the committed files whose mirror copies may become placeholders.
//
// A pending version is "vl-pending-v1:" + Base64(base version) + ":" + Base64(content hash): never equal to
// a committed version (a content hash), and its hash part is the version the item will have once uploaded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/Item.hpp"
#include "VellumarKit/Engine/EngineInterface.hpp"
#include "VellumarKit/Engine/EngineModels.hpp"
#include "VellumarKit/Mirror/Mirror.hpp"

namespace vellumar::kit::OnDemand {

// The largest file that is downloaded eagerly and kept.
inline constexpr std::uint64_t eagerLimit = 100'000'000;

using Fetch = std::function<EngineItem(const std::filesystem::path& to)>;

// The file's content hash (64 lowercase hexadecimal characters) from the engine; throws SyncEngineError with
// the engine's text, or "can't hash file" when it gives none.
std::string hashFile(const std::filesystem::path& file);
std::string hashFile(const std::filesystem::path& file, EngineInterface& api);

std::string pendingVersion(const std::string& base, const std::string& hash);
// The base and hash a pending version was made of; none for another version.
std::optional<std::pair<std::string, std::string>> pendingParts(const std::string& version);

// Accepts no requested version, or one whose content part equals the current one; else throws
// ProviderError versionNoLongerAvailable.
void checkRequestedVersion(const std::optional<platform::fileprovider::ItemVersion>& requested,
                           const platform::fileprovider::ItemVersion& current);

// The content version a modification based on `base` is accepted against: the current one when the base is
// current or a pending version whose upload has landed; the pending version's own base when that is still
// current and the mirror (hash `mirror`) still holds the pending content. Otherwise throws ProviderError
// (versionOutOfDate on this platform).
std::string checkedModifyBase(const std::string& base, const std::string& current,
                              const std::optional<std::string>& mirror);

// Copies the mirror's item at `path` to `to`, which must not exist yet; none when it came from the mirror.
// Nothing is followed: a folder on the way that is a link fails with MirrorError::badPath, and a link at the
// path is copied as a link. Only when the mirror has no item at the path is `fetch` called, and its item
// returned. A failed copy throws platform::files::FileError; fetch errors pass unchanged.
std::optional<EngineItem> readContents(const Mirror& mirror, const std::string& path, const std::filesystem::path& to,
                                       const Fetch& fetch);

// The paths, in path order and at most `limit`, of committed, materialized files that `excluded` leaves in
// and whose mirror copy matches the engine's size and modification time (within 0.001 s). The root's
// ".syncignore" is never among them.
std::vector<std::string> evictable(const std::vector<EngineItem>& items, const std::vector<LocalEntry>& mirror,
                                   std::int64_t limit, const std::function<bool(const std::string&)>& excluded);

}  // namespace vellumar::kit::OnDemand
