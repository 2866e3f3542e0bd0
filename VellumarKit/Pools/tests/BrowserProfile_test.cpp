/*
 * Checks how profiles are read from a browser's JSON state text, how installed browsers are found
 * below a config folder, and how one profile is written to JSON and read back. Parsing works on
 * literal text, discovery on a temporary folder that gains browsers step by step. The steps of the
 * discovery test build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Pools/BrowserProfile.hpp"
#include "VellumarKit/Pools/PoolModels.hpp"

namespace {

using namespace vellumar::kit;
namespace fs = std::filesystem;

// Makes the parent folders first, since an ofstream does not create them and would fail without an
// exception.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

std::vector<std::string> ids(const std::vector<BrowserProfile>& profiles) {
    std::vector<std::string> out;
    for (const auto& p : profiles) out.push_back(p.id());
    return out;
}

TEST(BrowserProfileDetector, ParsesTheProfilesOfOneLocalState) {
    // The entries cover a padded address that gets trimmed, an address without an at sign that is
    // dropped, a blank name that gives way to the folder name, a number as user_name that leaves
    // the entry standing, and a value that is no object, which is left out.
    const std::string state = R"({"profile":{"info_cache":{
        "Profile 2":{"name":"Work","user_name":"  me@work.example \n"},
        "Default":{"user_name":"no at sign"},
        "Profile 3":{"name":"  \t ","user_name":""},
        "Profile 4":{"name":"personal","user_name":7},
        "Profile 5":"not an object"}}, "other": 1})";
    const std::vector<BrowserProfile> profiles = BrowserProfileDetector::parseLocalState("chrome", "Google Chrome", state);
    // The order is by display name: Default, personal, Profile 3, Work. A byte-wise sort would put
    // personal after Work.
    EXPECT_EQ(ids(profiles), (std::vector<std::string>{"chrome:Default", "chrome:Profile 4", "chrome:Profile 3",
                                                       "chrome:Profile 2"}));
    EXPECT_EQ(profiles[0], (BrowserProfile{"Google Chrome", "chrome", "Default", "Default", std::nullopt}));
    EXPECT_EQ(profiles[1].displayName, "personal");  // before Work: case does not count
    EXPECT_EQ(profiles[2].displayName, "Profile 3");
    EXPECT_FALSE(profiles[2].emailHint);
    EXPECT_EQ(profiles[3].emailHint, "me@work.example");

    // Text that is no JSON, lacks info_cache or has the wrong type on the way to it gives an empty
    // list, not an exception.
    for (const char* bad : {"", "[]", "not json", R"({"profile":[]})", R"({"profile":{"info_cache":[{"name":"x"}]}})",
                            R"({"profile":{}})"}) {
        EXPECT_TRUE(BrowserProfileDetector::parseLocalState("brave", "Brave", bad).empty()) << bad;
    }
}

TEST(BrowserProfileDetector, DiscoversTheInstalledBrowsersInTableOrder) {
    TempFolder config;
    EXPECT_TRUE(BrowserProfileDetector::discover(config.path()).empty());
    const std::string one = R"({"profile":{"info_cache":{"Default":{"name":"Main"}}}})";
    // Edge is written before Brave, so the expected order cannot come from the order of creation.
    write(config / "microsoft-edge/Local State", one);
    write(config / "BraveSoftware/Brave-Browser/Local State", one);
    EXPECT_EQ(ids(BrowserProfileDetector::discover(config.path())),
              (std::vector<std::string>{"brave:Default", "edge:Default"}));
    fs::create_directories(config / "google-chrome/Local State");  // a folder is no file
    EXPECT_EQ(ids(BrowserProfileDetector::discover(config.path())),
              (std::vector<std::string>{"brave:Default", "edge:Default"}));
    // The folder has to go first, as no file can be written at its path.
    fs::remove(config / "google-chrome/Local State");
    write(config / "google-chrome/Local State", R"({"profile":{"info_cache":[]}})");
    EXPECT_EQ(ids(BrowserProfileDetector::discover(config.path())),
              (std::vector<std::string>{"brave:Default", "edge:Default"}));
    write(config / "google-chrome/Local State", one);
    EXPECT_EQ(ids(BrowserProfileDetector::discover(config.path())),
              (std::vector<std::string>{"chrome:Default", "brave:Default", "edge:Default"}));
    EXPECT_EQ(BrowserProfileDetector::specs[2].id, "arc");  // no Linux build: finds nothing
}

TEST(BrowserProfile, JSONForm) {
    const BrowserProfile p = BrowserProfile::decode(
        R"({"browser":"Brave","browserId":"brave","profileDir":"Default","displayName":"Main","emailHint":null,"x":1})");
    EXPECT_EQ(p, (BrowserProfile{"Brave", "brave", "Default", "Main", std::nullopt}));
    // The comparison is on the exact text, so it also fixes the order of the keys. An absent hint
    // is left out, not written as null.
    EXPECT_EQ(p.encode(), R"({"browser":"Brave","browserId":"brave","profileDir":"Default","displayName":"Main"})");
    BrowserProfile q = p;
    q.emailHint = "a@b.example";
    EXPECT_EQ(BrowserProfile::decode(q.encode()), q);
    // Apart from the hint, a missing key and a null one both fail.
    EXPECT_THROW(BrowserProfile::decode(R"({"browser":"Brave","browserId":"brave","profileDir":"Default"})"),
                 PoolDecodingError);
    EXPECT_THROW(BrowserProfile::decode(R"({"browser":"Brave","browserId":null,"profileDir":"D","displayName":"M"})"),
                 PoolDecodingError);
}

}  // namespace
