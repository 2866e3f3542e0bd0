/*
 * Derives the update state from the bundle's information dictionary and words that state for the
 * menu. The constructor walks a chain of conditions in which the first one that fails gives the
 * reason for off; if none fails, the state stays idle. The schedule checks after the chain run
 * whatever its outcome and only add to the problems, so a wrong interval never turns updates off.
 */
#include "VellumarKit/Setup/UpdateSettings.hpp"

#include <cstdlib>

#include "Platform/Update/UpdateKeys.hpp"
#include "wire/base64.hpp"

namespace vellumar::kit {

namespace keys = platform::update;

std::optional<std::string> UpdateStatus::note() const {
    switch (kind_) {
        case Kind::off: return text_;
        case Kind::ready: return "Vellumar " + text_ + " is ready. It installs when Vellumar quits.";
        case Kind::idle: break;
    }
    return std::nullopt;
}

std::optional<std::string> UpdateStatus::installTitle() const {
    if (kind_ == Kind::ready) return "Restart to Update";
    return std::nullopt;
}

UpdateStatus UpdateStatus::aborted() const { return kind_ == Kind::ready ? idle() : *this; }

// A ready update does not block another check; off does, even when the updater would allow one.
bool UpdateStatus::canCheck(bool updaterAllows) const { return kind_ != Kind::off && updaterAllows; }

namespace {

// A Boolean true or the string "YES".
bool countsAsTrue(const nlohmann::json& info, const char* key) {
    // The match is strict: the number 1 and the strings "true" and "yes" count as false, as does a
    // missing key.
    auto found = info.find(key);
    if (found == info.end()) return false;
    if (found->is_boolean()) return found->get<bool>();
    return found->is_string() && found->get<std::string>() == "YES";
}

std::string stringValue(const nlohmann::json& info, const char* key) {
    auto found = info.find(key);
    return found != info.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

UpdateSettings::UpdateSettings(const nlohmann::json& info) {
    // Anything but an object is read as an empty dictionary, which gives off and three problems.
    // The reference keeps the conditional's temporary alive, so the iterators below stay valid.
    const nlohmann::json& dict = info.is_object() ? info : nlohmann::json::object();
    auto feedKey = dict.find(keys::feedURLKey);
    if (!countsAsTrue(dict, "VLUpdatesEnabled")) {
        status = UpdateStatus::off("Updates are off in development builds.");
    } else if (feedKey == dict.end() || !feedKey->is_string() || feedKey->get<std::string>() != feed()) {
        status = UpdateStatus::off("Updates are off: this build has another feed.");
    } else if (!validPublicKey(stringValue(dict, keys::publicKeyKey))) {
        status = UpdateStatus::off("Updates are off: this build has no update key.");
    }

    if (!countsAsTrue(dict, keys::automaticChecksKey)) {
        problems.push_back(std::string(keys::automaticChecksKey) + " is not true");
    }
    auto interval = dict.find(keys::checkIntervalKey);
    // The type counts as well as the value: 86400.0 or the string "86400" is reported too.
    if (interval == dict.end() || !interval->is_number_integer() || interval->get<std::int64_t>() != 86400) {
        problems.push_back(std::string(keys::checkIntervalKey) + " is not 86400");
    }
    if (!countsAsTrue(dict, keys::automaticallyUpdateKey)) {
        problems.push_back(std::string(keys::automaticallyUpdateKey) + " is not true");
    }
}

bool UpdateSettings::validPublicKey(const std::string& text) {
    auto bytes = wire::base64_decode(text);
    return bytes.ok() && bytes.value().size() == 32;
}

std::string UpdateSettings::feed() {
    const char* set = std::getenv(feedVariable);
    // A variable that is set but empty counts as unset.
    return set && *set ? std::string(set) : std::string("https://") + VL_UPDATE_HOST + keys::feedPath;
}

}  // namespace vellumar::kit
