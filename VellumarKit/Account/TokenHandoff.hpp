#pragma once
// The hand-off of short-lived access tokens from the application to the extension: access-token.json in the
// secrets folder, written whole (a temporary ".access-token.<UUID>" file, 0600 from its creation, renamed into
// place), so a reader in another process sees the old or the new record, never a part. A handed token counts
// only for the account it was issued for (same API URL, same credential digest) and only while more than
// minimumLife of it remains.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "VellumarKit/Account/AccessToken.hpp"
#include "VellumarKit/Account/Credentials.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"
#include "VellumarKit/Account/HandedToken.hpp"

namespace vellumar::kit {

struct TokenHandoff {
    using Path = std::filesystem::path;
    using Date = std::chrono::system_clock::time_point;
    using Clock = std::function<Date()>;

    static constexpr std::string_view fileName = "access-token.json";
    static constexpr std::chrono::seconds minimumLife{60};

    Path url;  // <directory>/access-token.json

    explicit TokenHandoff(const Path& directory) : url(directory / fileName) {}

    // SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
    static std::string credentialDigest(std::string_view text);

    // When a token being handed over expires: the "exp" claim when the token is a JSON Web Token whose
    // payload holds it as an integer, else `at` plus expiresIn truncated toward zero (the current second when
    // expiresIn is negative or not finite; held to the signed 64-bit range).
    static std::int64_t expiresAt(const AccessToken& token, Date at);

    // Whether the handed token may be used for the credentials at that time: a non-empty token of the same
    // API URL and credential digest with more than minimumLife left.
    static bool isValid(const HandedToken& token, const Credentials& credentials, Date at);

    // Writes the hand-off of a token exchanged for the credentials. Throws platform::files::FileError; after
    // a failed rename no temporary file stays.
    void save(const AccessToken& token, const Credentials& credentials, Date at) const;
    // The handed token when the file holds one valid for the credentials at that time; read afresh on every
    // call; never throws.
    std::optional<HandedToken> load(const Credentials& credentials, Date at) const;
    // Removes the file when it exists. Throws platform::files::FileError.
    void remove() const;

    class Reader;
};

// The extension's reader of the hand-off: the valid handed token for the current credentials, with both files
// read again only when one of them changed (another inode, size or modification time), and the expiry checked
// on every call. Shared by threads.
class TokenHandoff::Reader {
public:
    // Reads access-token.json and credentials.json of the folder; nothing is read yet.
    Reader(const Path& directory, Clock now);

    std::optional<HandedToken> current();

    // The stamp of a file: "<inode>:<size>:<mtime seconds>.<nanoseconds>", or "-" when it cannot be had.
    static std::string stamp(const Path& path);

private:
    const TokenHandoff handoff_;
    const CredentialsStore store_;
    const Clock now_;
    std::mutex lock_;  // guards the three below
    std::optional<std::array<std::string, 2>> stamp_;
    std::optional<HandedToken> token_;
    std::optional<Credentials> cred_;
};

}  // namespace vellumar::kit
