#pragma once
// credentials.json in the secrets folder: written whole (a temporary ".credentials.<UUID>" file, 0600, moved
// into place), so a reader in another process sees the old or the new record, never a part. No lock.

#include <filesystem>
#include <optional>

#include "VellumarKit/Account/Credentials.hpp"

namespace vellumar::kit {

struct CredentialsStore {
    using Path = std::filesystem::path;

    Path url;  // the file; callers that hold a layout pass AppGroupLayout::credentials()

    explicit CredentialsStore(Path file) : url(std::move(file)) {}
    // <directory>/credentials.json
    static CredentialsStore inDirectory(const Path& directory) {
        return CredentialsStore(directory / "credentials.json");
    }

    // None when there is no file; a read failure throws platform::files::FileError, a record that does not
    // decode CredentialsError.
    std::optional<Credentials> load() const;
    // Creates the folder, writes the record 0600 and replaces the file. Throws platform::files::FileError.
    void save(const Credentials& credentials) const;
    // Signs the device out of the shared files: removes the file, then access-token.json beside it, each when
    // it exists. The first failure is thrown; the hand-off file stays when the first removal fails.
    void remove() const;
};

}  // namespace vellumar::kit
