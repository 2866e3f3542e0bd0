#pragma once
// Where every file that the application and the extension share lives. The two processes share nothing but
// files, in two folders: the data folder (`container`) and the secrets folder (`secrets`, the group container
// when one is configured and usable, else the data folder). Every shared path comes from here; the getters
// take the namespace as given and do not check it.
//
// The three one-time moves bring files from older layouts into this one: the secret files into the group
// container, a credential of the default group's container into the secrets folder, and the old single-
// namespace engine state into the per-namespace folders of "me". Failures throw platform::files::FileError.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellumar::kit {

// An organisation's namespace: 1 to 64 bytes of "-", "0"-"9", "a"-"z", neither "me" nor a reserved folder name
// of the layout.
bool isValidOrgNamespace(std::string_view name);

class AppGroupLayout {
public:
    using Path = std::filesystem::path;

    // Folders under fileprovider/ that are never namespaces. "evict-requests" is one as well: as a namespace
    // its mirror would be the eviction-request folder, and removing it as an orphan would drop the requests.
    static constexpr std::array<std::string_view, 6> reserved{"state", "status", "ids", "exclusions", "hints",
                                                              "evict-requests"};
    static bool isReserved(std::string_view name);
    // The files that belong in the secrets folder, in this order.
    static constexpr std::array<std::string_view, 2> secretFiles{"credentials.json", "access-token.json"};

    // No secrets folder means the data folder. Both are kept as folder paths (with a trailing separator).
    explicit AppGroupLayout(const Path& container, const std::optional<Path>& secrets = std::nullopt);

    const Path& container() const { return container_; }
    const Path& secrets() const { return secrets_; }

    // Files of the secrets folder.
    Path credentials() const;  // <secrets>/credentials.json
    Path accessToken() const;  // <secrets>/access-token.json

    // Folder getters end with a separator.
    Path runnersDirectory() const;                     // <container>/runners/
    Path fileProvider() const;                         // <container>/fileprovider/
    Path orgs() const;                                 // fileprovider/orgs.json
    Path recency() const;                              // fileprovider/recency.json
    Path policyOverrides() const;                      // fileprovider/policies.json
    Path evictionRequestsDirectory() const;            // fileprovider/evict-requests/
    Path evictionRequests(std::string_view ns) const;  // fileprovider/evict-requests/<ns>.jsonl
    Path mirror(std::string_view ns) const;            // fileprovider/<ns>/
    Path state(std::string_view ns) const;             // fileprovider/state/<ns>/
    Path status(std::string_view ns) const;            // fileprovider/status/<ns>.json
    Path exclusions(std::string_view ns) const;        // fileprovider/exclusions/<ns>.jsonl
    Path hint(std::string_view ns) const;              // fileprovider/hints/<ns>.json (also "_poll")
    Path identities(std::string_view ns) const;        // fileprovider/ids/<ns>.json
    Path identityJournal(std::string_view ns) const;   // fileprovider/ids/<ns>.journal (IdentityMap::journalOf)

    // Moves the secret files from the data folder into the group container once (marker ".secrets-moved",
    // under the lock ".secrets-move.lock", both 0600) and returns the names it moved. A copy already in the
    // secrets folder wins: the old one is removed. A secret file that is a symbolic link is neither moved nor
    // removed. Nothing happens when the secrets folder is the data folder.
    std::vector<std::string> moveSecrets() const;

    // Copies the credential kept in the old folder that `from` gives into the secrets folder once (marker
    // ".credentials-migrated" in the data folder, written in every case; the old file is kept). True when a
    // credential was copied. Never throws; `from` is called only when a copy may be needed.
    bool migrateCredentials(const std::function<std::optional<Path>()>& from) const;

    // Moves the old single-namespace state (fileprovider/state/{device,sync}, fileprovider/status.json,
    // fileprovider/ids.json) to the paths of "me", under the lock fileprovider/.migrate.lock, finishing an
    // interrupted run. True when it moved a state folder or moved or removed an old file; with nothing to do
    // it returns false without taking the lock.
    bool migrateLegacyLayout() const;

    // Every namespace with a file or folder on disk (mirrors, state folders, status, identity and exclusion
    // files), sorted, without duplicates. Symbolic links are never taken for folders.
    std::vector<std::string> namespacesOnDisk() const;
    std::vector<std::string> orphanedNamespaces(const std::set<std::string, std::less<>>& keeping) const;

    // Removes the namespace's mirror, state folder, status, identity and exclusion files, in this order, each
    // when it exists; the first failure is thrown and the later ones stay. Hints and eviction requests are
    // left. A namespace that is neither "me" nor an organisation's is refused (std::invalid_argument) with
    // nothing removed. Symbolic links are removed, never followed.
    void removeNamespace(std::string_view ns) const;

    // Removes fileprovider/ with everything in it, when it exists.
    void resetSyncState() const;

    bool operator==(const AppGroupLayout&) const = default;

private:
    Path container_;
    Path secrets_;
};

}  // namespace vellumar::kit
