#include "VellumarKit/Account/Scrubber.hpp"

#include <re2/re2.h>

#include "VellumarKit/Account/HomeFolder.hpp"

namespace vellumar::kit {

namespace {

// The product's own token prefixes; GitHub's personal, server-to-server and OAuth tokens and its fine-grained
// personal tokens; AWS access key ids; Google OAuth client secrets. Then JSON Web Tokens (the access tokens
// the server hands out): three base64url pieces, the first a JSON object's encoding.
constexpr const char* tokenPattern =
    "(?:vlc_|vls_|vlk_|ghp_|ghs_|gho_|github_pat_|AKIA|GOCSPX-)[A-Za-z0-9_-]+"
    "|eyJ[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+";

const RE2& tokens() {
    static const RE2* pattern = [] {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);  // bytes: any text, valid UTF-8 or not
        options.set_log_errors(false);
        return new RE2(tokenPattern, options);
    }();
    return *pattern;
}

}  // namespace

std::string Scrubber::scrub(std::string_view text, std::string_view home) {
    std::string out(text);
    RE2::GlobalReplace(&out, tokens(), "<redacted>");

    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    if (home.empty() || home == "/") return out;
    std::string result;
    result.reserve(out.size());
    std::size_t from = 0;
    for (std::size_t at = out.find(home); at != std::string::npos; at = out.find(home, at + 1)) {
        std::size_t end = at + home.size();
        if (end != out.size() && out[end] != '/') continue;
        result.append(out, from, at - from);
        result += '~';
        from = end;
        at = end - 1;
    }
    result.append(out, from, std::string::npos);
    return result;
}

std::string Scrubber::scrub(std::string_view text) { return scrub(text, homeDirectory()); }

}  // namespace vellumar::kit
