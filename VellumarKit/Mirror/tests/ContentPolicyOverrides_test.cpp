// Content-policy overrides: lazy marks, their generations, the cap on cleared entries and the table file.
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Mirror/ContentPolicyOverrides.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"

using namespace vellumar::kit;
using Entry = ContentPolicyOverrides::Entry;
using Changes = ContentPolicyOverrides::Changes;

namespace {

class Overrides : public ::testing::Test {
protected:
    std::filesystem::path file() const { return temp_ / "fileprovider" / "policies.json"; }
    TempFolder temp_;
};

TEST_F(Overrides, MarksClearsAndRestamps) {
    ContentPolicyOverrides table(file());
    EXPECT_EQ(table.generation(), 0u);
    EXPECT_FALSE(table.clear("me", "a.txt"));  // no entry: nothing to clear
    EXPECT_FALSE(std::filesystem::exists(file()));

    EXPECT_TRUE(table.makeLazy("me", "a.txt"));
    EXPECT_TRUE(table.makeLazy("me", "b.txt"));
    const std::string written = readFile(file());
    EXPECT_FALSE(table.makeLazy("me", "a.txt"));  // already lazy: nothing written
    EXPECT_EQ(readFile(file()), written);
    EXPECT_EQ(written, R"({"entries":[{"generation":1,"lazy":true,"ns":"me","path":"a.txt"},)"
                       R"({"generation":2,"lazy":true,"ns":"me","path":"b.txt"}],"generation":2})");

    // isLazy is exact.
    EXPECT_TRUE(table.isLazy("me", "a.txt"));
    EXPECT_FALSE(table.isLazy("acme", "a.txt"));
    EXPECT_FALSE(table.isLazy("me", "A.txt"));

    // Clearing moves the entry to the end with a new generation; clearing again changes nothing.
    EXPECT_TRUE(table.clear("me", "a.txt"));
    EXPECT_FALSE(table.clear("me", "a.txt"));
    EXPECT_FALSE(table.isLazy("me", "a.txt"));
    EXPECT_EQ(table.changes(0), (Changes{{{"me", "b.txt", 2, true}, {"me", "a.txt", 3, false}}, 3}));

    // Restamping changes only that entry's generation (in place) and the table's.
    EXPECT_FALSE(table.refreshLazy("me", "a.txt"));  // cleared
    EXPECT_FALSE(table.refreshLazy("me", "none"));
    EXPECT_TRUE(table.refreshLazy("me", "b.txt"));
    EXPECT_EQ(table.changes(0), (Changes{{{"me", "b.txt", 4, true}, {"me", "a.txt", 3, false}}, 4}));

    // Loaded again from the file.
    EXPECT_EQ(ContentPolicyOverrides(file()).changes(0), table.changes(0));
}

TEST_F(Overrides, ChangesSinceAGeneration) {
    ContentPolicyOverrides table(file());
    table.makeLazy("me", "a");  // 1
    table.makeLazy("acme", "b");  // 2
    table.clear("me", "a");  // 3
    const std::pair<std::uint64_t, std::vector<Entry>> cases[] = {
        {0, {{"acme", "b", 2, true}, {"me", "a", 3, false}}},
        {1, {{"acme", "b", 2, true}, {"me", "a", 3, false}}},
        {2, {{"me", "a", 3, false}}},
        {3, {}},
        // An anchor from before the table was lost or replaced reports everything.
        {4, {{"acme", "b", 2, true}, {"me", "a", 3, false}}},
        {1000, {{"acme", "b", 2, true}, {"me", "a", 3, false}}},
    };
    for (const auto& [since, entries] : cases) EXPECT_EQ(table.changes(since), (Changes{entries, 3})) << since;
}

TEST_F(Overrides, KeepsTheNewestTwoHundredClearedEntries) {
    ContentPolicyOverrides table(file());
    table.makeLazy("me", "lazy-first");
    for (int i = 0; i < 200; ++i) {
        table.makeLazy("me", "f" + std::to_string(i));
        table.clear("me", "f" + std::to_string(i));
        if (i == 100) table.makeLazy("me", "lazy-between");
    }
    auto all = table.changes(0).entries;
    ASSERT_EQ(all.size(), 202u);
    EXPECT_EQ(all[0].path, "lazy-first");
    EXPECT_EQ(all[1].path, "f0");  // 200 cleared entries: the oldest still stands
    table.clear("me", "f0");  // already cleared: nothing changes
    table.makeLazy("me", "x");
    table.clear("me", "x");  // the 201st cleared entry: f0, the oldest, goes
    all = table.changes(0).entries;
    EXPECT_EQ(all.size(), 202u);
    EXPECT_TRUE(table.isLazy("me", "lazy-first"));
    EXPECT_TRUE(table.isLazy("me", "lazy-between"));
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Entry& e) { return e.path == "f0"; }), 0);
    EXPECT_EQ(all.back(), (Entry{"me", "x", table.generation(), false}));
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Entry& e) { return !e.lazy; }), 200);
}

TEST_F(Overrides, ABadFileStartsAnEmptyTableAndItsChangesReportEverything) {
    const char* bad[] = {
        R"({"generation":7,"entries":[{"ns":"me","path":"a","generation":7}]})",  // an entry without "lazy"
        R"({"generation":-1,"entries":[]})",
        R"({"generation":7,"entries":[{"ns":"me","path":"a","generation":7,"lazy":"yes"}]})",
        R"({"entries":[]})",
        "not json",
    };
    for (const char* bytes : bad) {
        SCOPED_TRACE(bytes);
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::trunc) << bytes;
        ContentPolicyOverrides table(file());
        EXPECT_EQ(table.changes(0), Changes{});
        EXPECT_EQ(readFile(file()), bytes);  // untouched until the next change
        // The system still holds an anchor at generation 7: the new entries are reported to it.
        table.makeLazy("me", "new");
        EXPECT_EQ(table.changes(7), (Changes{{{"me", "new", 1, true}}, 1}));
    }
    ContentPolicyOverrides missing(temp_ / "none" / "policies.json");
    EXPECT_EQ(missing.changes(0), Changes{});
}

}  // namespace
