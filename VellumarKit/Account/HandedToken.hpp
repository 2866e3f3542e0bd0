#pragma once
// A short-lived access token as the application hands it to the extension (access-token.json): the token,
// when it expires, and the account it was issued for. Its text never shows the token or the digest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumar::kit {

struct HandedToken {
    std::string accessToken;     // "accessToken"
    std::int64_t expiresAt = 0;  // "expiresAt", Unix seconds
    std::string apiUrl;          // "apiUrl": Credentials::apiUrl of the account
    std::string credential;      // "credential": TokenHandoff::credentialDigest of the CLI token

    // All four keys required, with their types (expiresAt an integer of the signed 64-bit range); unknown keys
    // ignored. None when the text is not such a record.
    static std::optional<HandedToken> decode(std::string_view json);
    // Compact, keys sorted.
    std::string encode() const;
    // "HandedToken(expires <expiresAt>, <apiUrl>)".
    std::string description() const;

    bool operator==(const HandedToken&) const = default;
};

}  // namespace vellumar::kit
