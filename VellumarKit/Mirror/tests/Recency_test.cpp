// The recency table: which materialised files are cold enough to evict, and its file.
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Files/Iso8601.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Mirror/Recency.hpp"

using namespace vellumar::kit;
using Date = Recency::Date;
using std::chrono::seconds;

namespace {

// A fixed instant in whole seconds, so the dates expected in the saved text can be written out by
// hand.
const Date t0 = *platform::files::parseIso8601("2026-03-01T12:00:00Z");
// The smallest size that can be evicted, because a file of exactly the threshold stays.
constexpr std::uint64_t big = Recency::threshold + 1;

// The three flags say, in order, that the candidate is a file, is excluded and is pending. The
// defaults describe one that only its dates can keep from being evicted.
Recency::Candidate file(const std::string& id, std::uint64_t size = big) {
    return {id, "me", size, true, false, false};
}

TEST(Recency, Eligibility) {
    const Date now = t0 + seconds(1'000'000);
    const Date old = now - seconds(604801);
    struct Case {
        const char* name;
        Recency::Candidate candidate;
        std::optional<Date> touched;
        std::optional<Date> backoffUntil;
        bool eligible;
    };
    // Size and age have to exceed their limits: a file touched exactly 604800 seconds (seven days)
    // ago stays, and one second more makes it eligible. A back-off works the other way round: one
    // that ends exactly now is over, and one that ends a millisecond later still holds.
    const Case cases[] = {
        {"large and old", file("a"), old, {}, true},
        {"exactly the threshold", file("a", Recency::threshold), old, {}, false},
        {"one byte above", file("a", Recency::threshold + 1), old, {}, true},
        {"touched exactly a window ago", file("a"), now - seconds(604800), {}, false},
        {"one second longer", file("a"), now - seconds(604801), {}, true},
        {"never seen", file("a"), {}, {}, false},
        {"a folder", {"a", "me", big, false, false, false}, old, {}, false},
        {"excluded", {"a", "me", big, true, true, false}, old, {}, false},
        {"pending", {"a", "me", big, true, false, true}, old, {}, false},
        {"back-off ending now", file("a"), old, now, true},
        {"back-off ending a moment later", file("a"), old, now + std::chrono::milliseconds(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recency table;
        // Without a touch the table has no entry for the file. That means its age is unknown, not
        // infinite, so the file is not eligible.
        if (c.touched) table.touch("a", *c.touched);
        if (c.backoffUntil) table.backoff("a", *c.backoffUntil);
        auto ids = table.eligible({c.candidate}, now, Recency::window, Recency::threshold);
        EXPECT_EQ(ids, c.eligible ? std::vector<std::string>{"a"} : std::vector<std::string>{});
    }
}

TEST(Recency, EligibleOrderIsLongestUntouchedThenIdentifier) {
    Recency table;
    const Date now = t0 + seconds(10'000'000);
    table.touch("c", t0 + seconds(5));
    table.touch("b", t0 + seconds(9));
    table.touch("a", t0 + seconds(9));
    // "c" was touched first and leads. "a" and "b" share one time, so the identifier decides, and
    // the candidate given twice comes back twice.
    EXPECT_EQ(table.eligible({file("b"), file("a"), file("c"), file("a")}, now, Recency::window, Recency::threshold),
              (std::vector<std::string>{"c", "a", "a", "b"}));
    EXPECT_TRUE(table.eligible({}, now, Recency::window, Recency::threshold).empty());
    EXPECT_TRUE(Recency{}.eligible({file("a")}, now, Recency::window, Recency::threshold).empty());
}

TEST(Recency, SeedTouchPrune) {
    Recency table;
    table.touch("early", t0 - seconds(5));
    table.touch("late", t0 + seconds(5));
    // Seeding only fills gaps: "early" and "late" keep their own times, whether before or after
    // the seed date, and just "new" gets t0.
    table.seed({"early", "late", "new"}, t0);
    EXPECT_EQ(table.lastTouched, (std::map<std::string, Date>{
                                     {"early", t0 - seconds(5)}, {"late", t0 + seconds(5)}, {"new", t0}}));
    table.touch("late", t0 - seconds(100));  // touch always replaces, earlier or later
    EXPECT_EQ(table.lastTouched.at("late"), t0 - seconds(100));

    table.backoff("early", t0 + seconds(86400));
    table.backoff("gone", t0);
    table.lastSweep = t0;
    // The argument is the set to keep. "late" leaves the touch times and "gone" leaves the
    // back-offs, although it was never touched. The sweep time belongs to no file and survives
    // even the empty set below.
    table.prune({"early", "new"});
    EXPECT_EQ(table.lastTouched.size(), 2u);
    EXPECT_EQ(table.backoffUntil, (std::map<std::string, Date>{{"early", t0 + seconds(86400)}}));
    table.prune({});
    EXPECT_TRUE(table.lastTouched.empty());
    EXPECT_TRUE(table.backoffUntil.empty());
    EXPECT_EQ(table.lastSweep, t0);
}

TEST(Recency, FileRoundTripAndBadFiles) {
    TempFolder temp;
    // The folder "fileprovider" is not made here, so save has to create it.
    const auto path = temp / "fileprovider" / "recency.json";
    Recency table;
    table.touch("fp:me:1", t0);
    table.backoff("fp:me:1", t0 + seconds(86400));
    table.lastSweep = t0 + seconds(7);
    table.save(path);
    EXPECT_EQ(Recency::load(path), table);
    std::ifstream in(path);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // The text is compared exactly: compact, keys in alphabetical order, dates in UTC with whole
    // seconds. The back-off of 86400 seconds after t0 becomes noon of the next day.
    EXPECT_EQ(text, R"({"backoffUntil":{"fp:me:1":"2026-03-02T12:00:00Z"},"lastSweep":"2026-03-01T12:00:07Z",)"
                    R"("lastTouched":{"fp:me:1":"2026-03-01T12:00:00Z"}})");

    auto loadText = [&](const std::string& bytes) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before load reads it.
        std::ofstream(path, std::ios::trunc) << bytes;
        return Recency::load(path);
    };
    // A file without lastSweep is valid and leaves it unset, and an unknown key is ignored.
    Recency noSweep;
    noSweep.touch("x", t0);
    EXPECT_EQ(loadText(R"({"lastTouched":{"x":"2026-03-01T12:00:00Z"},"backoffUntil":{},"other":1})"), noSweep);
    const char* bad[] = {
        R"({"lastTouched":{"x":"2026-03-01T12:00:00Z"}})",                       // no backoffUntil
        R"({"lastTouched":{"x":"yesterday"},"backoffUntil":{}})",                 // not a date
        R"({"lastTouched":{},"backoffUntil":{},"lastSweep":5})",                  // not a date string
        R"([1,2])",
        "{\"lastTouched\":",
    };
    // One bad part discards the whole file: the result is an empty table, not the entries that
    // could still be read. A missing file gives the same.
    for (const char* bytes : bad) EXPECT_EQ(loadText(bytes), Recency{}) << bytes;
    EXPECT_EQ(Recency::load(temp / "missing.json"), Recency{});
}

}  // namespace
