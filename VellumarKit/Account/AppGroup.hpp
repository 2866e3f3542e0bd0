#pragma once
// The identity of the application group and the built-in names, and how the two shared folders are chosen.
//
// On this platform the data folder is <XDG data home>/Vellumar/ (~/.local/share/Vellumar/ by default) and the
// group container of an application group is <XDG data home>/group-containers/<identifier>/. Only the
// application reads XDG_DATA_HOME from the environment and passes it in, so nothing here reaches the real
// folders of a test's temporary home.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "VellumarKit/Account/AppGroupLayout.hpp"

namespace platform::bundle {
class Bundle;
}

namespace vellumar::kit {

struct AppGroup {
    using Path = std::filesystem::path;

    // The built-in default application-group identifier.
    static constexpr std::string_view legacyIdentifier = "group.dev.vellumar.VL";
    // The bundle-info key that configures the group.
    static constexpr std::string_view groupKey = "VLAppGroup";
    static constexpr std::string_view domainIdentifier = "me";
    static constexpr std::string_view singleDomainIdentifier = "VL-Vellumar";
    static constexpr std::string_view domainDisplayName = "Vellumar";
    static constexpr std::string_view appName = "Vellumar";
    static constexpr std::string_view legacyAppName = "VL";
    // The data folder relative to the home folder (when XDG_DATA_HOME is not set).
    static constexpr std::string_view dataPath = ".local/share/Vellumar";
    // The API server used when nobody is signed in: a build setting (VL_DEFAULT_API_URL).
    static const char* const defaultAPIURL;

    // The configured group of the main bundle, read once: `groupKey` when it is a non-empty text without
    // "$(" (an unexpanded build variable), else `legacyIdentifier`.
    static const std::string& identifier();
    // The same rule over one bundle.
    static std::string identifier(const platform::bundle::Bundle& bundle);
    static bool usesGroupContainer();

    // The XDG data home: `xdgDataHome` when it is an absolute path, else <home>/.local/share/.
    static Path dataHome(const Path& home, std::string_view xdgDataHome = {});
    // <data home>/Vellumar/. No file-system access.
    static Path dataDirectory(const Path& home, std::string_view xdgDataHome = {});
    // The container of the configured group: none when it is the default one or not one safe path component
    // ([A-Za-z0-9._-]+, not "." or "..").
    static std::optional<Path> groupContainer(const Path& home, std::string_view xdgDataHome = {});
    static std::optional<Path> groupContainer(std::string_view identifier, const Path& home,
                                              std::string_view xdgDataHome);
    // The default group's container when the configured group is the default one (the old place of the
    // credentials); none otherwise.
    static std::optional<Path> legacyContainer(const Path& home, std::string_view xdgDataHome = {});
    static std::optional<Path> legacyContainer(std::string_view identifier, const Path& home,
                                               std::string_view xdgDataHome);

    // Prepares the data folder (created 0700 when missing; none when it cannot be had) and the group container
    // (the secrets folder when given and it can be prepared, else the data folder is).
    static std::optional<AppGroupLayout> layout(const Path& home, const std::optional<Path>& groupContainer,
                                                std::string_view xdgDataHome = {});

    // <home>/.vl/runners/
    static Path nativeRunnersDirectory(const Path& home);
};

}  // namespace vellumar::kit
