#pragma once
// The login item's settings in the standard user defaults.

#include "Platform/Defaults/UserDefaults.hpp"
#include "VellumarKit/Setup/LoginItem.hpp"

namespace vellumar::app {

class DefaultsLoginStore final : public kit::LoginItemStore {
public:
    explicit DefaultsLoginStore(platform::defaults::UserDefaults& defaults = platform::defaults::UserDefaults::standard())
        : defaults_(defaults) {}

    // None when the key is absent or holds no string.
    std::optional<std::string> string(std::string_view key) const override { return defaults_.string(key); }
    void set(const std::optional<std::string>& value, std::string_view key) override {
        if (value) {
            defaults_.set(key, *value);
        } else {
            defaults_.remove(key);
        }
    }

private:
    platform::defaults::UserDefaults& defaults_;
};

}  // namespace vellumar::app
