/*
 * Writes an access token to a file together with its expiry, API URL and a digest of the
 * credential it came from, and gives it back only while those still match and enough life is left.
 * save computes the expiry once, from the token's own claim or from the clock, and load and
 * Reader::current both judge the stored record through isValid. Reader adds a cache of the two
 * decoded files, keyed by their stamps and guarded by a mutex, while validity is worked out anew
 * on each call.
 */
#include "VellumarKit/Account/TokenHandoff.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "Platform/Files/SharedFile.hpp"
#include "VellumarKit/Account/FileSupport.hpp"
#include "VellumarKit/Account/JsonSupport.hpp"
#include "wire/base64.hpp"

namespace vellumar::kit {

namespace files = platform::files;

namespace {

double unixSeconds(TokenHandoff::Date at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// The "exp" claim of a JSON Web Token: three non-empty segments between dots, the middle one base64url of a JSON
// object whose "exp" is an integer of the signed 64-bit range. The signature is not checked: the token is
// the server's, and the claim only says when to stop using it.
std::optional<std::int64_t> jwtExpiry(std::string_view token) {
    std::vector<std::string_view> segments;
    // Splits at the dots and drops empty pieces, so "a..b.c" also yields three segments. After the
    // last piece start becomes size + 1, which ends the loop.
    for (std::size_t start = 0; start <= token.size();) {
        auto dot = token.find('.', start);
        auto end = dot == std::string_view::npos ? token.size() : dot;
        if (end > start) segments.push_back(token.substr(start, end - start));
        start = end + 1;
    }
    if (segments.size() != 3) return std::nullopt;
    std::string base64(segments[1]);
    // base64url differs from plain base64 in two characters and in leaving out the padding; both
    // are put right before decoding.
    for (char& c : base64) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    // Pads to a multiple of four: a length of 10 gets (4 - 2) % 4 = 2 signs. The outer remainder
    // keeps a length of 12 at 0 instead of 4.
    base64.append((4 - base64.size() % 4) % 4, '=');
    auto payload = wire::base64_decode(base64);
    if (!payload) return std::nullopt;
    auto claims = nlohmann::json::parse(payload.value(), nullptr, false);
    if (!claims.is_object()) return std::nullopt;
    auto exp = claims.find("exp");
    return exp == claims.end() ? std::nullopt : detail::int64Of(*exp);
}

}  // namespace

std::string TokenHandoff::credentialDigest(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
    return out;
}

std::int64_t TokenHandoff::expiresAt(const AccessToken& token, Date at) {
    // The claim wins over expiresIn because it does not depend on the local clock or on the time
    // the answer took to arrive.
    if (auto exp = jwtExpiry(token.token)) return *exp;
    double now = unixSeconds(at);
    // A lifetime that makes no sense counts as already over: the record gets the current second
    // and isValid turns it down.
    if (!std::isfinite(token.expiresIn) || token.expiresIn < 0) return detail::saturatingSeconds(now);
    return detail::saturatingSeconds(now + token.expiresIn);
}

bool TokenHandoff::isValid(const HandedToken& token, const Credentials& credentials, Date at) {
    if (token.accessToken.empty() || token.apiUrl != credentials.apiUrl) return false;
    if (token.credential != credentialDigest(credentials.token)) return false;
    // Subtracting as doubles avoids signed overflow when expiresAt lies near the ends of the
    // 64-bit range. The comparison is strict: with exactly 60 seconds left the token no longer
    // counts.
    return static_cast<double>(token.expiresAt) - unixSeconds(at) > static_cast<double>(minimumLife.count());
}

void TokenHandoff::save(const AccessToken& token, const Credentials& credentials, Date at) const {
    HandedToken handed{token.token, expiresAt(token, at), credentials.apiUrl, credentialDigest(credentials.token)};
    files::createDirectories(url.parent_path());
    // The fresh UUID gives each save a temporary file of its own, so two writers at once cannot
    // mix their bytes.
    files::writeAtomically(url, handed.encode(), 0600, ".access-token." + detail::uuidString());
}

std::optional<HandedToken> TokenHandoff::load(const Credentials& credentials, Date at) const {
    std::optional<std::string> bytes;
    try {
        bytes = files::readFile(url);
    } catch (const files::FileError&) {
        return std::nullopt;
    }
    if (!bytes) return std::nullopt;
    auto token = HandedToken::decode(*bytes);
    if (!token || !isValid(*token, credentials, at)) return std::nullopt;
    return token;
}

void TokenHandoff::remove() const { detail::removeFile(url); }

TokenHandoff::Reader::Reader(const Path& directory, Clock now)
    : handoff_(directory), store_(CredentialsStore::inDirectory(directory)), now_(std::move(now)) {}

std::string TokenHandoff::Reader::stamp(const Path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return "-";
    // A file replaced by a rename normally has another inode, so a new record of the same length
    // is noticed even when both writes share a modification time.
    return std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
           std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
}

std::optional<HandedToken> TokenHandoff::Reader::current() {
    // Taken before the lock: a change that lands in between is picked up by the next call.
    std::array<std::string, 2> stamps{stamp(handoff_.url), stamp(store_.url)};
    std::lock_guard guard(lock_);
    // stamp_ starts empty, so the first call always reads. A failed read is remembered too: the
    // files are not tried again until a stamp changes.
    if (stamp_ != stamps) {
        stamp_ = stamps;
        cred_.reset();
        token_.reset();
        try {
            cred_ = store_.load();
        } catch (const std::exception&) {
        }
        // Without credentials no handed token could be valid, so the second file is not read.
        if (cred_) {
            try {
                if (auto bytes = files::readFile(handoff_.url)) token_ = HandedToken::decode(*bytes);
            } catch (const files::FileError&) {
            }
        }
    }
    // Checked outside the reload, because a cached token runs out without any change to its file.
    if (!token_ || !cred_ || !isValid(*token_, *cred_, now_())) return std::nullopt;
    return token_;
}

}  // namespace vellumar::kit
