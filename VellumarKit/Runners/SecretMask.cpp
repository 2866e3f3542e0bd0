/*
 * Masks in two stages: the Scrubber's patterns first, then the held secrets, looked for in what
 * the Scrubber left. The constructor prepares the list that apply depends on.
 */
#include "VellumarKit/Runners/SecretMask.hpp"

#include <algorithm>

#include "VellumarKit/Account/Scrubber.hpp"

namespace vellumar::kit {

SecretMask::SecretMask(std::vector<std::string> secrets) {
    // An empty secret would match everywhere and move apply's position by 0, so its loop would
    // never end.
    std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
    // With "abc" and "abcd" held, trying "abc" first would leave the "d" of "abcd" in the output.
    std::stable_sort(secrets.begin(), secrets.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    secrets_ = std::move(secrets);
}

SecretMask SecretMask::of(const std::vector<GitHubRunnerToken>& tokens) {
    std::vector<std::string> secrets;
    for (const auto& token : tokens) secrets.push_back(token.token);
    return SecretMask(std::move(secrets));
}

std::string SecretMask::apply(std::string_view text) const {
    const std::string scrubbed = Scrubber::scrub(text);
    if (secrets_.empty()) return scrubbed;
    // One pass from left to right, so that no replacement is looked at again.
    std::string out;
    out.reserve(scrubbed.size());
    const std::string_view rest(scrubbed);
    for (std::size_t at = 0; at < rest.size();) {
        auto hit = std::find_if(secrets_.begin(), secrets_.end(),
                                [&](const std::string& s) { return rest.substr(at).starts_with(s); });
        if (hit != secrets_.end()) {
            out += "<redacted>";
            at += hit->size();
        } else {
            out += rest[at++];
        }
    }
    return out;
}

}  // namespace vellumar::kit
