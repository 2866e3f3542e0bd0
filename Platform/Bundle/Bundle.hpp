#pragma once
// The application bundle: the folder of the executable, its information property list (a JSON object in
// "bundle-info.json" beside the executable) and its resources (the "Resources" folder beside it).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::bundle {

class Bundle {
public:
    static constexpr const char* infoFileName = "bundle-info.json";

    Bundle(std::filesystem::path folder, nlohmann::json info);

    // The bundle in the folder. A missing, unreadable or malformed info file gives an empty dictionary.
    static Bundle load(const std::filesystem::path& folder);
    // The bundle of the running executable (its folder), loaded on first use.
    static const Bundle& main();
    // Makes main() return this bundle from now on (tests and tools that run outside their folder).
    static void overrideMain(Bundle bundle);
    // The folder of the running executable (/proc/self/exe).
    static std::filesystem::path executableFolder();

    const std::filesystem::path& bundlePath() const { return folder_; }
    std::filesystem::path resourcesPath() const { return folder_ / "Resources"; }
    // A resource file or folder ("vl" in "cli" -> Resources/cli/vl) when it exists.
    std::optional<std::filesystem::path> resource(std::string_view name, std::string_view subfolder = {}) const;

    // The whole information dictionary (always a JSON object).
    const nlohmann::json& infoDictionary() const { return info_; }
    // "CFBundleIdentifier", or empty.
    std::string identifier() const;

    // Typed lookups: none when the key is missing or holds another type.
    std::optional<nlohmann::json> object(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;  // integers only, not 1.5 or "1"

private:
    std::filesystem::path folder_;
    nlohmann::json info_;
};

}  // namespace platform::bundle
