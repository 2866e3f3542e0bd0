#include "VellumarKit/Account/CredentialsStore.hpp"

#include <unistd.h>

#include <cerrno>

#include "Platform/Files/SharedFile.hpp"
#include "VellumarKit/Account/FileSupport.hpp"

namespace vellumar::kit {

namespace files = platform::files;

std::optional<Credentials> CredentialsStore::load() const {
    auto bytes = files::readFile(url);
    if (!bytes) return std::nullopt;
    try {
        return Credentials::decode(*bytes);
    } catch (const CredentialsError& e) {
        throw CredentialsError("can't decode " + url.string() + ": " + e.what());
    }
}

void CredentialsStore::save(const Credentials& credentials) const {
    files::createDirectories(url.parent_path());
    files::writeAtomically(url, credentials.encode(), 0600, ".credentials." + detail::uuidString());
}

namespace {
void removeFile(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw files::FileError("can't remove", path, errno);
}
}  // namespace

void CredentialsStore::remove() const {
    removeFile(url);
    removeFile(url.parent_path() / "access-token.json");
}

}  // namespace vellumar::kit
