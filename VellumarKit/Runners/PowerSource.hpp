#pragma once
// Whether the computer runs on mains power, for pausing the runners on battery.

#include <filesystem>

namespace vellumar::kit {

class PowerSourceChecking {
public:
    virtual ~PowerSourceChecking() = default;
    // True on mains power, false on battery.
    virtual bool isOnACPower() = 0;
};

// The kernel's power-supply class (/sys/class/power_supply). On battery exactly when no mains or USB supply
// is online and a system battery (not a device's, such as a wireless mouse's) is discharging; everything
// else, no information included, counts as mains power.
class SystemPowerSourceChecker final : public PowerSourceChecking {
public:
    explicit SystemPowerSourceChecker(std::filesystem::path root = "/sys/class/power_supply");
    bool isOnACPower() override;

private:
    std::filesystem::path root_;
};

}  // namespace vellumar::kit
