/*
 * Keeps settings in one JSON file with no cache: each lookup reads and parses the whole file
 * again. set() and remove() both go through change(), which reloads the object, edits it and
 * writes it back under a mutex for this process and a lock file for others. Lookups take just the
 * mutex, relying on the file being replaced in one step.
 */
#include "Platform/Defaults/UserDefaults.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "Platform/Files/Json.hpp"
#include "Platform/Files/SharedFile.hpp"

namespace platform::defaults {

namespace fs = std::filesystem;

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {}

// A given home counts only when neither configHome nor an absolute XDG_CONFIG_HOME applies; home
// "/home/a" then gives /home/a/.config/Vellumar/defaults.json.
fs::path UserDefaults::standardPath(const std::optional<fs::path>& configHome, const std::optional<fs::path>& home) {
    fs::path config;
    if (configHome) {
        config = *configHome;
    } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        config = xdg;
    } else {
        fs::path base;
        if (home) {
            base = *home;
        } else if (const char* env = std::getenv("HOME"); env && env[0]) {
            base = env;
        } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
            base = pw->pw_dir;
        }
        config = base / ".config";
    }
    return config / "Vellumar" / "defaults.json";
}

UserDefaults& UserDefaults::standard() {
    static auto* defaults = new UserDefaults(standardPath());
    return *defaults;
}

// Takes no lock itself: callers already hold mutex_, which is not recursive.
nlohmann::json UserDefaults::load() const {
    std::optional<std::string> bytes;
    try {
        bytes = files::readFile(file_);
    } catch (const files::FileError&) {
        return nlohmann::json::object();
    }
    if (!bytes) return nlohmann::json::object();
    auto value = nlohmann::json::parse(*bytes, nullptr, false);
    return value.is_object() ? value : nlohmann::json::object();
}

std::optional<nlohmann::json> UserDefaults::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto all = load();
    auto it = all.find(key);
    if (it == all.end()) return std::nullopt;
    return *it;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool UserDefaults::boolean(std::string_view key) const {
    auto value = object(key);
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    if (value->is_string()) {
        auto text = value->get<std::string>();
        if (text.empty()) return false;
        char c = text[0];
        if (c == 'Y' || c == 'y' || c == 'T' || c == 't') return true;
        // atoll reads leading digits and gives 0 for other text, so "12abc" is true while "0" and
        // "no" are false.
        return std::atoll(text.c_str()) != 0;
    }
    return false;
}

template <class F>
void UserDefaults::change(F&& edit) {
    std::lock_guard lock(mutex_);
    // The lock file sits beside the data file, so the folder must exist before locking.
    files::createDirectories(file_.parent_path());
    files::withLock(fs::path(file_.string() + ".lock"), [&] {
        // Loaded inside the lock, so keys another process has just written are carried into the
        // new file.
        auto all = load();
        edit(all);
        files::writeJsonAtomically(file_, all, 0600, true);
    });
}

void UserDefaults::set(std::string_view key, nlohmann::json value) {
    change([&](nlohmann::json& all) { all[std::string(key)] = std::move(value); });
}

void UserDefaults::remove(std::string_view key) {
    // Erasing a missing key changes nothing, yet the file is still rewritten.
    change([&](nlohmann::json& all) { all.erase(std::string(key)); });
}

}  // namespace platform::defaults
