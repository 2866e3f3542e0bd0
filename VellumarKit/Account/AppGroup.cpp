/*
 * Works out which application group is configured and which folders follow from it. The identifier
 * is taken from the main bundle once and shared by the overloads without an identifier parameter,
 * which pass it on to those that have one. The path functions only build paths; layout is where
 * folders are created, before AppGroupLayout receives them. One identifier never yields both a
 * group container and a legacy container.
 */
#include "VellumarKit/Account/AppGroup.hpp"

#include <sys/stat.h>

#include <system_error>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Files/SharedFile.hpp"

#ifndef VL_DEFAULT_API_URL
#error "VL_DEFAULT_API_URL is set by the build"
#endif

namespace vellumar::kit {

namespace files = platform::files;

const char* const AppGroup::defaultAPIURL = VL_DEFAULT_API_URL;

std::string AppGroup::identifier(const platform::bundle::Bundle& bundle) {
    auto value = bundle.string(groupKey);
    if (!value || value->empty() || value->find("$(") != std::string::npos) return std::string(legacyIdentifier);
    return *value;
}

const std::string& AppGroup::identifier() {
    // The static is initialised by the first call, also when several threads arrive at once, so
    // the returned reference can be kept while the program runs.
    static const std::string value = identifier(platform::bundle::Bundle::main());
    return value;
}

bool AppGroup::usesGroupContainer() { return identifier() != legacyIdentifier; }

AppGroup::Path AppGroup::dataHome(const Path& home, std::string_view xdgDataHome) {
    Path xdg(xdgDataHome);
    // Appending an empty name adds the trailing separator: "/data" becomes "/data/". An empty or
    // relative value is not absolute and falls through to the home folder.
    if (xdg.is_absolute()) return xdg / "";
    return home / ".local" / "share" / "";
}

AppGroup::Path AppGroup::dataDirectory(const Path& home, std::string_view xdgDataHome) {
    return dataHome(home, xdgDataHome) / appName / "";
}

namespace {

// The identifier comes from a file beside the executable: it names a folder only when it is one plain name.
bool isSafeComponent(std::string_view name) {
    // Both dot names would pass the character test below, yet they name an existing folder or its
    // parent instead of a new one.
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        // Explicit ASCII ranges keep the result independent of the locale, and a "/" fails, so
        // "a/b" cannot name a nested folder.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

AppGroup::Path containerOf(std::string_view identifier, const AppGroup::Path& home, std::string_view xdgDataHome) {
    return AppGroup::dataHome(home, xdgDataHome) / "group-containers" / identifier / "";
}

// Creates the folder 0700 when nothing is there (failures ignored); prepared when it is now a folder.
bool prepare(const AppGroup::Path& folder) {
    std::error_code error;
    // The link itself is examined here, so a dangling link counts as present and nothing is
    // created through it. A folder that already exists keeps its mode.
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error))) {
        try {
            files::createDirectories(folder);
            ::chmod(folder.c_str(), 0700);
        } catch (const files::FileError&) {
        }
    }
    // This check follows links: a link to a folder is accepted, a dangling one is not. A failed
    // creation above also shows up here as false.
    return std::filesystem::is_directory(folder, error);
}

}  // namespace

std::optional<AppGroup::Path> AppGroup::groupContainer(std::string_view identifier, const Path& home,
                                                       std::string_view xdgDataHome) {
    if (identifier == legacyIdentifier || !isSafeComponent(identifier)) return std::nullopt;
    return containerOf(identifier, home, xdgDataHome);
}

std::optional<AppGroup::Path> AppGroup::groupContainer(const Path& home, std::string_view xdgDataHome) {
    return groupContainer(identifier(), home, xdgDataHome);
}

std::optional<AppGroup::Path> AppGroup::legacyContainer(std::string_view identifier, const Path& home,
                                                        std::string_view xdgDataHome) {
    if (identifier != legacyIdentifier) return std::nullopt;
    return containerOf(legacyIdentifier, home, xdgDataHome);
}

std::optional<AppGroup::Path> AppGroup::legacyContainer(const Path& home, std::string_view xdgDataHome) {
    return legacyContainer(identifier(), home, xdgDataHome);
}

std::optional<AppGroupLayout> AppGroup::layout(const Path& home, const std::optional<Path>& groupContainer,
                                               std::string_view xdgDataHome) {
    Path data = dataDirectory(home, xdgDataHome);
    // The data folder comes first because no layout exists without it; when it fails, the group
    // container is not created either.
    if (!prepare(data)) return std::nullopt;
    if (groupContainer && prepare(*groupContainer)) return AppGroupLayout(data, *groupContainer);
    return AppGroupLayout(data);
}

AppGroup::Path AppGroup::nativeRunnersDirectory(const Path& home) { return home / ".vl" / "runners" / ""; }

}  // namespace vellumar::kit
