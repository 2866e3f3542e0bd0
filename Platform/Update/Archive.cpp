/*
 * Replaces an installed bundle folder with one from a signed archive held in memory. The functions
 * do not call one another in sequence, so the caller keeps the order: decode the key, verify the
 * signature, unpack beside the bundle, check the unpacked folder, swap it in, then start the
 * program. Verification has to come before unpacking, because unpacking does not look at the
 * signature. Failures found on the way are thrown as UpdateError with a message naming the step.
 */
#include "Platform/Update/Archive.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include <openssl/evp.h>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/Tarball/Tarball.hpp"

extern char** environ;

namespace platform::update {

namespace fs = std::filesystem;

namespace {

std::string systemError(int error) { return std::strerror(error); }

// Strict decoding: a character outside the alphabet, even a trailing newline, gives nullopt
// instead of being skipped. Empty text decodes to an empty string, which the callers' length
// checks then reject.
std::optional<std::string> decodeBase64(std::string_view text) {
    auto decoded = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return decoded.decoded.toStdString();
}

// Removes a path and everything in it when it goes out of scope, unless released.
class Cleanup {
public:
    explicit Cleanup(fs::path path) : path_(std::move(path)) {}
    ~Cleanup() {
        if (path_.empty()) return;
        // The error_code overload keeps a failed removal from throwing out of a destructor, which
        // could end the process during unwinding.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    void release() { path_.clear(); }

private:
    fs::path path_;
};

// Without a newline, find gives npos and the whole text is returned.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

std::string decodePublicKey(std::string_view base64) {
    auto key = decodeBase64(base64);
    // A raw Ed25519 public key is 32 bytes long. Only the length is checked here.
    if (!key || key->size() != 32) throw UpdateError("the bundle's update key is not Base64 of 32 bytes");
    return *key;
}

// Takes the key as the raw bytes decodePublicKey returns, but the signature still in Base64.
void verifySignature(std::string_view bytes, std::string_view signature, const std::string& publicKey) {
    auto raw = decodeBase64(signature);
    if (!raw || raw->size() != 64) throw UpdateError("the update's signature is not Base64 of 64 bytes");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing. It also has no streaming form, so
    // the archive is verified in one call over all its bytes.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        throw UpdateError("can't check the update's signature");
    }
    // Only 1 means a match. Zero and negative results are both refused, so an internal error
    // cannot pass as a valid signature.
    if (EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
        throw UpdateError("the update's signature does not match its archive");
    }
}

// The bundle path must not end in a slash: "/opt/App/" has the parent "/opt/App" and an empty
// filename, which would put the new files inside the bundle. Working in the parent folder normally
// keeps both folders on one filesystem, which swapFolders needs.
fs::path unpackBeside(const fs::path& bundle, std::string_view archive) {
    const fs::path parent = bundle.parent_path();
    const std::string name = bundle.filename().string();

    std::string archivePattern = (parent / ("." + name + ".update-XXXXXX.tar.gz")).string();
    // The 7 is the length of ".tar.gz", which follows the six X's. mkstemps fills them in place,
    // so archivePattern holds the real file name from here on.
    int fd = ::mkstemps(archivePattern.data(), 7);
    if (fd < 0) throw UpdateError("can't write the update beside " + bundle.string() + ": " + systemError(errno));
    // Removes the temporary archive on return and on a throw alike. The unpacked folder is not
    // covered and is left to the caller.
    Cleanup archiveCleanup(archivePattern);
    // write may take only part of the data: if 60 of 100 bytes go out, the next round starts at
    // offset 60 with 40 left. An interrupted call is retried from the same offset.
    for (std::size_t written = 0; written < archive.size();) {
        ssize_t n = ::write(fd, archive.data() + written, archive.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            int error = errno;
            ::close(fd);
            throw UpdateError("can't write the update beside " + bundle.string() + ": " + systemError(error));
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);

    try {
        return tarball::unpackChecked(archivePattern, (parent / (name + ".update-XXXXXX")).string(), process::Seconds(300));
    } catch (const process::LaunchError& error) {
        throw UpdateError(error.what());
    } catch (const tarball::UnpackError& error) {
        using Kind = tarball::UnpackError::Kind;
        const std::string& detail = error.detail();
        // Detail that may run over several lines is cut to its first. The folder case leaves the
        // switch for the throw below it.
        switch (error.kind()) {
            case Kind::unreadable: throw UpdateError("the update archive does not read: " + firstLine(detail));
            case Kind::memberOutside: throw UpdateError("the update archive has a member outside its folder: " + detail);
            case Kind::linkOutside: throw UpdateError("the update archive has a link leading out of its folder: " + detail);
            case Kind::unpackFailed: throw UpdateError("the update archive does not unpack: " + firstLine(detail));
            case Kind::folder: break;
        }
        throw UpdateError("can't make a folder beside " + bundle.string() + ": " + detail);
    }
}

void checkBundle(const fs::path& folder, const std::string& executableName) {
    const fs::path program = folder / executableName;
    struct stat info{};
    // lstat does not follow links, so a symbolic link is refused as the program even when it
    // points to an executable file.
    if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw UpdateError("the update has no program " + executableName);
    }
    if ((info.st_mode & S_IXUSR) == 0) throw UpdateError("the update's program " + executableName + " is not executable");
    const fs::path infoFile = folder / bundle::Bundle::infoFileName;
    std::optional<std::string> text;
    try {
        text = files::readFile(infoFile);
    } catch (const files::FileError&) {
    }
    // With exceptions turned off, a parse failure yields a value that is not an object. A missing
    // file, broken JSON and "[1]" therefore all end here, while "{}" passes.
    if (!text || !nlohmann::json::parse(*text, nullptr, false).is_object()) {
        throw UpdateError(std::string("the update's bundle information ") + bundle::Bundle::infoFileName + " does not read");
    }
}

void swapFolders(const fs::path& bundle, const fs::path& unpacked) {
    // The exchange is atomic, so the bundle path names a complete folder at every moment. Both
    // paths must exist, and afterwards the old bundle sits at the unpacked path.
    if (::renameat2(AT_FDCWD, unpacked.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
        throw UpdateError("can't install the update into " + bundle.string() + ": " + systemError(errno));
    }
}

void launchDetached(const fs::path& program) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A new session detaches the program from this process's terminal, so it can outlive it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno. It does not search PATH, and
    // the child inherits this process's environment.
    int error = ::posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw UpdateError("can't start " + path + ": " + systemError(error));
}

}  // namespace platform::update
