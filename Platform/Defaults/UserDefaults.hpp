#pragma once
// Standard user defaults: a JSON object of key -> value in $XDG_CONFIG_HOME/Vellumar/defaults.json
// (default ~/.config/Vellumar/defaults.json). Reads see the file as it is now; each change is a locked
// read-modify-write with an atomic replace, so two processes never lose each other's keys.
// An unreadable or malformed file reads as empty.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::defaults {

class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);

    // $XDG_CONFIG_HOME/Vellumar/defaults.json: configHome when given, else $XDG_CONFIG_HOME when it is an
    // absolute path, else <home>/.config with home = the given one, $HOME, or the account's home folder.
    static std::filesystem::path standardPath(const std::optional<std::filesystem::path>& configHome = std::nullopt,
                                              const std::optional<std::filesystem::path>& home = std::nullopt);
    // The process's standard defaults over standardPath(), created on first use.
    static UserDefaults& standard();

    const std::filesystem::path& path() const { return file_; }

    std::optional<nlohmann::json> object(std::string_view key) const;
    // The value when it is a string.
    std::optional<std::string> string(std::string_view key) const;
    // true for true, a non-zero number, or a string starting with Y, y, T, t or a non-zero number
    // ("YES", "true", "1"); false for everything else, a missing key included.
    bool boolean(std::string_view key) const;

    // Stores the value (throws files::FileError when the file cannot be written).
    void set(std::string_view key, nlohmann::json value);
    void remove(std::string_view key);

private:
    nlohmann::json load() const;
    template <class F>
    void change(F&& edit);
    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

}  // namespace platform::defaults
