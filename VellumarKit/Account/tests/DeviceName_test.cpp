#include "VellumarKit/Account/DeviceName.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "AccountFiles.hpp"

using namespace vellumar::kit;

namespace {
std::array<char, 257> buffer(const std::string& bytes) {
    std::array<char, 257> b{};
    std::memcpy(b.data(), bytes.data(), std::min<std::size_t>(bytes.size(), 256));
    return b;
}
}  // namespace

TEST(DeviceName, HostNameFromTheBuffer) {
    const std::pair<std::string, std::string> cases[] = {
        {"desk", "desk"},
        {std::string(256, 'h'), std::string(256, 'h')},  // exactly 256 bytes come back whole
        {"bad\xff"
         "name",
         "bad\xEF\xBF\xBD"
         "name"},  // U+FFFD in place of the invalid byte
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xe2\x82", "\xEF\xBF\xBD"},  // a cut sequence is one replacement
        {"", "Mac"},
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(DeviceName::hostName(buffer(raw)), expected);
    EXPECT_FALSE(DeviceName::hostName().empty());
}

TEST(DeviceName, PrettyHostNameOfMachineInfo) {
    const std::pair<const char*, const char*> cases[] = {
        {"PRETTY_HOSTNAME=\"Ann's Laptop\"\n", "Ann's Laptop"},
        {"PRETTY_HOSTNAME='Desk \"A\"'", "Desk \"A\""},
        {"PRETTY_HOSTNAME=Desk\n", "Desk"},
        {"PRETTY_HOSTNAME=  Desk  \n", "Desk"},
        {"PRETTY_HOSTNAME=Ann\\'s\\ Desk", "Ann's Desk"},
        {"PRETTY_HOSTNAME=\"a \\\"b\\\" \\$c \\\\ \\n\"", "a \"b\" $c \\ \\n"},
        {"# PRETTY_HOSTNAME=comment\nCHASSIS=laptop\n  PRETTY_HOSTNAME = \"Lab\"\n", "Lab"},
        {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
        {"PRETTY_HOSTNAME=\"\"\n", ""},
        {"ICON_NAME=computer\n", ""},
        {"PRETTY_HOSTNAME=bad\xff", "bad\xEF\xBF\xBD"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(DeviceName::prettyHostName(text), expected) << text;
}

TEST(DeviceName, ComputerNameFallsBackToTheHostName) {
    TempHome home;
    put(home / "named", "PRETTY_HOSTNAME=\"Ann's Desk\"\n");
    put(home / "empty", "PRETTY_HOSTNAME=\n");
    EXPECT_EQ(DeviceName::computerName(home / "named"), "Ann's Desk");
    EXPECT_EQ(DeviceName::computerName(home / "empty"), DeviceName::hostName());
    EXPECT_EQ(DeviceName::computerName(home / "missing"), DeviceName::hostName());
    fs::create_directories(home / "folder");
    EXPECT_EQ(DeviceName::computerName(home / "folder"), DeviceName::hostName());
}
