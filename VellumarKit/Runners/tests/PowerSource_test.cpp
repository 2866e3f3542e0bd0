/*
 * Builds fake power-supply trees in temporary folders, points a SystemPowerSourceChecker at each
 * and compares isOnACPower() with the expected answer. write() turns a table entry into one folder
 * per supply and one file per attribute, so a whole machine fits in a row. In the table the answer
 * is false only when a battery that is not device-scoped reports Discharging and no mains or USB
 * supply has an online value other than 0. Whatever can't be read counts as being on AC power.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Runners/PowerSource.hpp"

using namespace vellumar::kit;

namespace {

// A supply's attribute files, as sysfs shows them (a line each).
using Supply = std::map<std::string, std::string>;

// An empty map leaves the root empty, which is the desktop case. A folder in place of an attribute
// file makes the read fail even for root, which permission bits would not. The line feed after
// each value means the checker has to compare without it.
void write(const std::filesystem::path& root, const std::map<std::string, Supply>& supplies) {
    for (const auto& [name, attributes] : supplies) {
        std::filesystem::create_directories(root / name);
        for (const auto& [key, value] : attributes) {
            if (value == "<unreadable>")
                std::filesystem::create_directories(root / name / key);  // reading a folder fails
            else
                std::ofstream(root / name / key) << value << "\n";
        }
    }
}

}  // namespace

TEST(SystemPowerSourceChecker, ReadsThePowerSupplyClass) {
    const Supply mainsOn{{"type", "Mains"}, {"online", "1"}}, mainsOff{{"type", "Mains"}, {"online", "0"}};
    const Supply discharging{{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "80"}};
    struct Case {
        const char* name;
        std::map<std::string, Supply> supplies;
        bool onAC;
    } cases[] = {
        {"laptop on mains", {{"AC", mainsOn}, {"BAT0", {{"type", "Battery"}, {"status", "Charging"}}}}, true},
        {"laptop unplugged", {{"AC", mainsOff}, {"BAT0", discharging}}, false},
        {"full on mains", {{"AC", mainsOn}, {"BAT0", {{"type", "Battery"}, {"status", "Full"}}}}, true},
        {"full, mains that reports offline", {{"AC", mainsOff}, {"BAT0", {{"type", "Battery"}, {"status", "Full"}}}}, true},
        {"charging over USB-C", {{"ucsi-source-psy-1", {{"type", "USB"}, {"online", "1"}}}, {"BAT0", discharging}}, true},
        {"programmable USB supply online", {{"PD", {{"type", "USB_PD"}, {"online", "2"}}}, {"BAT0", discharging}}, true},
        {"offline USB and a discharging battery", {{"usb", {{"type", "USB"}, {"online", "0"}}}, {"BAT0", discharging}}, false},
        {"battery without any mains supply", {{"BAT1", discharging}}, false},
        {"second battery discharging", {{"BAT0", {{"type", "Battery"}, {"status", "Not charging"}}}, {"BAT1", discharging}},
         false},
        {"desktop without supplies", {}, true},
        {"mouse battery only",
         {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}}}}, true},
        {"a system-scoped battery", {{"BAT0", {{"type", "Battery"}, {"scope", "System"}, {"status", "Discharging"}}}},
         false},
        {"UPS", {{"ups", {{"type", "UPS"}, {"online", "0"}, {"status", "Discharging"}}}}, true},
        {"unreadable mains state", {{"AC", {{"type", "Mains"}, {"online", "<unreadable>"}}}, {"BAT0", discharging}}, true},
        {"unreadable battery status", {{"AC", mainsOff}, {"BAT0", {{"type", "Battery"}, {"status", "<unreadable>"}}}},
         true},
        {"unreadable type", {{"BAT0", {{"type", "<unreadable>"}, {"status", "Discharging"}}}}, true},
    };
    // A new folder per case keeps one row's supplies from changing the next row's answer.
    for (const Case& c : cases) {
        TempFolder folder;
        write(folder.path(), c.supplies);
        EXPECT_EQ(SystemPowerSourceChecker(folder.path()).isOnACPower(), c.onAC) << c.name;
    }
    TempFolder folder;
    // Neither a missing root nor a plain file can be listed as a folder. Both must give true
    // without an exception, since one that escaped would fail the test.
    EXPECT_TRUE(SystemPowerSourceChecker(folder / "missing").isOnACPower());
    std::ofstream(folder / "file") << "not a folder";
    EXPECT_TRUE(SystemPowerSourceChecker(folder / "file").isOnACPower());
}
