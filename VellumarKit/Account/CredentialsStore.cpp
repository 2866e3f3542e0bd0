/*
 * Keeps the credentials record in one file: load decodes it, save replaces it whole, and remove
 * also clears the token hand-off in the same folder.
 */
#include "VellumarKit/Account/CredentialsStore.hpp"

#include "Platform/Files/SharedFile.hpp"
#include "VellumarKit/Account/FileSupport.hpp"
#include "VellumarKit/Account/TokenHandoff.hpp"

namespace vellumar::kit {

namespace files = platform::files;

std::optional<Credentials> CredentialsStore::load() const {
    auto bytes = files::readFile(url);
    if (!bytes) return std::nullopt;
    try {
        return Credentials::decode(*bytes);
    } catch (const CredentialsError& e) {
        // The decoder knows only the text, so the path is added here; the type stays
        // CredentialsError for callers that catch it.
        throw CredentialsError("can't decode " + url.string() + ": " + e.what());
    }
}

void CredentialsStore::save(const Credentials& credentials) const {
    files::createDirectories(url.parent_path());
    files::writeAtomically(url, credentials.encode(), 0600, ".credentials." + detail::uuidString());
}

void CredentialsStore::remove() const {
    detail::removeFile(url);
    TokenHandoff(url.parent_path()).remove();
}

}  // namespace vellumar::kit
