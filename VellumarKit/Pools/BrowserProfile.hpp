#pragma once
// The profiles of the Chromium-family browsers, read from each browser's "Local State" file, for choosing
// the profile in which a pool account signs in.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumar::kit {

struct BrowserProfile {
    std::string browser;    // "Google Chrome"
    std::string browserId;  // "chrome"
    std::string profileDir;  // the profile's folder, its key in Local State
    std::string displayName;
    std::optional<std::string> emailHint;

    // "chrome:Profile 2"
    std::string id() const { return browserId + ":" + profileDir; }

    // {"browser","browserId","profileDir","displayName","emailHint"}; throws PoolDecodingError.
    static BrowserProfile decode(std::string_view text);
    // Compact JSON; an absent emailHint is left out.
    std::string encode() const;

    bool operator==(const BrowserProfile&) const = default;
};

struct BrowserProfileDetector {
    struct BrowserSpec {
        std::string_view id;
        std::string_view name;
        std::optional<std::string_view> relativePath;  // under the XDG config folder; none: no build here
    };
    static constexpr std::array<BrowserSpec, 4> specs{{
        {"chrome", "Google Chrome", "google-chrome/Local State"},
        {"brave", "Brave", "BraveSoftware/Brave-Browser/Local State"},
        {"arc", "Arc", std::nullopt},
        {"edge", "Microsoft Edge", "microsoft-edge/Local State"},
    }};

    // Every profile of every browser in table order, each browser's sorted by name; an unreadable file (or
    // one that is not a regular file) adds nothing. Never fails.
    static std::vector<BrowserProfile> discover(const std::filesystem::path& configHome);
    // The profiles one Local State file lists, sorted by name in the current locale, ignoring case; none
    // when it is not the expected JSON. Never fails.
    static std::vector<BrowserProfile> parseLocalState(std::string_view browserID, std::string_view browserName,
                                                       std::string_view data);
};

}  // namespace vellumar::kit
