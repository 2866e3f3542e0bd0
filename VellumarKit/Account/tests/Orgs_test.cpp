// The organisation rules and orgs.json: normalising, the file's exact form, and what loads as no list.
#include <gtest/gtest.h>

#include "AccountFiles.hpp"
#include "Platform/Files/Iso8601.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Account/Orgs.hpp"

using namespace vellumar::kit;

TEST(Orgs, NormalizeKeepsValidSlugsSortedAndTheFirstOfEach) {
    std::string letters64(64, 'a'), letters65(65, 'b');
    std::vector<Org> in = {{"zeta", "Z"},      {"Caps", "C"},     {"same", "First"}, {"", "Empty"},
                           {"same", "Second"}, {letters65, "65"}, {letters64, "64"}, {"a-1", std::nullopt},
                           {"ümlaut", "U"},    {"state", "Reserved"}};
    std::vector<Org> out = {{"a-1", std::nullopt}, {letters64, "64"}, {"same", "First"}, {"state", "Reserved"},
                            {"zeta", "Z"}};
    EXPECT_EQ(Orgs::normalize(in), out);
    EXPECT_EQ(Orgs::normalize(out), out);
    // Organisation namespaces follow the slug rule and also exclude "me" and the layout's folders.
    EXPECT_TRUE(Orgs::isValidSlug("me"));
    EXPECT_FALSE(isValidOrgNamespace("me"));
    EXPECT_FALSE(isValidOrgNamespace("state"));
    EXPECT_TRUE(isValidOrgNamespace(letters64));
    EXPECT_FALSE(isValidOrgNamespace(letters65));
}

class OrgsFile : public ::testing::Test {
protected:
    TempHome home;
    fs::path file = home / "data/fileprovider/orgs.json";
    platform::files::Date fetched = *platform::files::parseIso8601("2026-03-01T12:00:05Z");
};

TEST_F(OrgsFile, SavesCompactSortedJsonAndLoadsItBack) {
    OrgList list{{{"alpha", "Alpha"}, {"beta", std::nullopt}}, fetched};
    list.save(file);
    EXPECT_EQ(get(file), R"({"fetchedAt":"2026-03-01T12:00:05Z","orgs":[{"name":"Alpha","slug":"alpha"},{"slug":"beta"}]})");
    EXPECT_EQ(OrgList::load(file), list);

    OrgList undated{{{"alpha", std::nullopt}}, std::nullopt};
    undated.save(file);
    EXPECT_EQ(get(file), R"({"orgs":[{"slug":"alpha"}]})");
    EXPECT_EQ(OrgList::load(file), undated);

    // Dates are kept in whole seconds.
    OrgList{{}, fetched + std::chrono::milliseconds(750)}.save(file);
    EXPECT_EQ(OrgList::load(file)->fetchedAt, fetched);
}

TEST_F(OrgsFile, LoadingNormalisesAgain) {
    put(file, R"({"orgs":[{"slug":"zeta"},{"slug":"Bad"},{"slug":"alpha","name":"First"},{"slug":"alpha"}]})");
    EXPECT_EQ(OrgList::load(file), (OrgList{{{"alpha", "First"}, {"zeta", std::nullopt}}, std::nullopt}));
}

TEST_F(OrgsFile, AMissingOrDamagedFileLoadsAsNone) {
    EXPECT_EQ(OrgList::load(file), std::nullopt);
    for (const char* damaged : {"", R"({"orgs":[{"slug":"a"})", R"({"fetchedAt":"2026-03-01T12:00:05Z"})",
                                R"({"orgs":{"slug":"a"}})", R"({"orgs":[{"slug":5}]})", R"({"orgs":["a"]})",
                                R"({"orgs":[{"slug":"a","name":7}]})", R"({"orgs":[],"fetchedAt":"yesterday"})",
                                R"({"orgs":[],"fetchedAt":1772366405})"}) {
        put(file, damaged);
        EXPECT_EQ(OrgList::load(file), std::nullopt) << damaged;
    }
    fs::remove(file);
    fs::create_directories(file);  // a folder cannot be read as the list
    EXPECT_EQ(OrgList::load(file), std::nullopt);
}
