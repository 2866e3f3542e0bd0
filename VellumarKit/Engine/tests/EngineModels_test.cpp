/*
 * Checks how the engine's models are read from JSON and written back: which keys must be present,
 * which fall back to a default, what message a bad text yields, and how a report is summed up in
 * words. The decoding tests start from a complete canned text, and the error cases change one key
 * of it through without() or with(), which return a new string and leave the constant as it was.
 * failure() turns the decoder's exception into its message, so that a case can be compared as
 * plain text. The tests share nothing but constants and these helpers, so they may run in any
 * order.
 */
#include <gtest/gtest.h>

#include "VellumarKit/Engine/EngineModels.hpp"

using namespace vellumar::kit;
using nlohmann::json;

namespace {

// Fourteen keys, with "error" present but null. Encoding leaves that one out, which is why the
// round-trip test counts 13.
const char* kReport =
    R"({"error":null,"uploaded":["a"],"deletedRemote":[],"movedRemote":[{"from":"x","to":"y"}],"downloaded":[],)"
    R"("placeholders":[],"deletedLocal":[],"movedLocal":[],"movedAcross":[],"conflicts":[],)"
    R"("errors":[{"path":"p","message":"m"}],"fullResync":false,"cursor":7,"durationMs":12})";
// The fraction .25 is exact in binary, so the decoded mtime can be compared for equality. "inode"
// is not given at all, while "hash" is given as null; both must come out as absent.
const char* kItem =
    R"({"path":"docs/a/b.txt","fileId":"f1","kind":"file","isDir":false,"size":3,"mtime":1700000000.25,)"
    R"("hash":null,"version":2,"materialized":false})";
const char* kStatus =
    R"({"deviceId":"d","cursor":1,"files":2,"pending":3,"conflicts":4,"blacklisted":5,"running":true,"changeSeq":9})";
const char* kPage =
    R"({"items":[],"deletedIds":["f"],"changes":[{"seq":1,"fileId":"f","kind":"move","path":"b","oldPath":"a"}],)"
    R"("next":2,"more":false,"expired":false})";
const char* kVersion =
    R"({"version":3,"op":"update","path":"a","hash":null,"chunks":null,"size":null,"mtime":"2026-01-01T00:00:00Z",)"
    R"("actorSub":null,"actorDevice":null,"committedAt":"2026-01-01T00:00:01Z","pinned":false})";
const char* kRemote =
    R"({"fileId":"f","path":"a","kind":"file","version":4,"mtime":"t","deleted":false,"seq":5,"scopeId":"s",)"
    R"("actorSub":null,"actorDevice":null})";

// The text with one key removed, or with its value replaced.
std::string without(const char* text, const std::string& key) {
    // Erasing a key that isn't there changes nothing, so a misspelt key leaves the text complete
    // and failure() then answers "decoded".
    auto j = json::parse(text);
    j.erase(key);
    return j.dump();
}
// Assigning through the index adds the key if it is missing, which is how "inode" gets into kItem.
// A nullptr value writes an explicit null, not a missing key.
std::string with(const char* text, const std::string& key, const json& value) {
    auto j = json::parse(text);
    j[key] = value;
    return j.dump();
}

// Returns the decoder's message, or "decoded" when the text was accepted, so a wrongly accepted
// text shows up as a mismatch. Other exception types are not caught here and fail the test.
template <class T>
std::string failure(const std::string& text) {
    try {
        EngineJSON::decode<T>(text);
    } catch (const EngineJSON::DecodingError& e) {
        return e.what();
    }
    return "decoded";
}

}  // namespace

TEST(EngineModels, ReportRequiredAndDefaultedKeys) {
    auto report = EngineJSON::decode<EngineReport>(kReport);
    EXPECT_EQ(report.uploaded, std::vector<std::string>{"a"});
    EXPECT_EQ(report.movedRemote, (std::vector<EngineReport::Move>{{"x", "y"}}));
    EXPECT_EQ(report.errors, (std::vector<EngineReport::PathError>{{"p", "m"}}));
    EXPECT_EQ(report.cursor, 7u);
    EXPECT_FALSE(report.error);

    // Gives the keys that have defaults a value other than the default. An empty result after
    // without() can then come only from the missing key, not from a value that was empty anyway.
    auto full = with(with(kReport, "placeholders", json::array({"p"})).c_str(), "movedAcross",
                     json::parse(R"([{"fromNs":"me","from":"a","toNs":"acme","to":"b"}])"));
    full = with(full.c_str(), "error", "boom");
    EXPECT_TRUE(EngineJSON::decode<EngineReport>(without(full.c_str(), "movedRemote")).movedRemote.empty());
    EXPECT_TRUE(EngineJSON::decode<EngineReport>(without(full.c_str(), "placeholders")).placeholders.empty());
    EXPECT_TRUE(EngineJSON::decode<EngineReport>(without(full.c_str(), "movedAcross")).movedAcross.empty());
    EXPECT_FALSE(EngineJSON::decode<EngineReport>(without(full.c_str(), "error")).error);
    EXPECT_EQ(EngineJSON::decode<EngineReport>(full).movedAcross.size(), 1u);
    EXPECT_TRUE(EngineJSON::decode<EngineReport>(with(kReport, "placeholders", nullptr)).placeholders.empty());
    // For a required key, null counts as missing and gives the same message. "placeholders" above
    // shows the other side: null on a key with a default yields the default.
    for (const char* key : {"uploaded", "deletedRemote", "downloaded", "deletedLocal", "movedLocal", "conflicts",
                            "errors", "fullResync", "cursor", "durationMs"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(failure<EngineReport>(without(kReport, key)), std::string(key) + ": key not found");
        EXPECT_EQ(failure<EngineReport>(with(kReport, key, nullptr)), std::string(key) + ": key not found");
    }
}

TEST(EngineModels, WrongTypesFailWithTheirLocation) {
    struct Case {
        std::string text;
        std::string message;
    };
    // A message is the path of the bad value, what was expected there and the JSON type found.
    // Both -1 and 1.5 are therefore reported as "number", and a fault at the root has no path in
    // front.
    const Case cases[] = {
        {with(kReport, "cursor", "7"), "cursor: expected an unsigned integer, found string"},
        {with(kReport, "cursor", -1), "cursor: expected an unsigned integer, found number"},
        {with(kReport, "cursor", 1.5), "cursor: expected an unsigned integer, found number"},
        {with(kReport, "error", 3), "error: expected a string, found number"},
        {with(kReport, "placeholders", json::array({1})), "placeholders[0]: expected a string, found number"},
        {with(kReport, "errors", json::parse(R"([{"path":"p"}])")), "errors[0].message: key not found"},
        {with(kReport, "movedRemote", json::object()), "movedRemote: expected an array, found object"},
        {with(kReport, "fullResync", 0), "fullResync: expected a boolean, found number"},
        {"[]", "expected an object, found array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure<EngineReport>(c.text), c.message);
    }
    // Only the prefix is compared, since the rest is free to vary. rfind() with position 0 looks
    // at the start alone and returns 0 just when the text begins with the prefix.
    EXPECT_EQ(failure<EngineReport>("{").rfind("not valid JSON: ", 0), 0u);
}

TEST(EngineModels, ItemStatusPageVersionRemote) {
    auto item = EngineJSON::decode<EngineItem>(kItem);
    EXPECT_EQ(item, (EngineItem{"docs/a/b.txt", "f1", "file", false, 3u, 1700000000.25, std::nullopt, 2, false, std::nullopt}));
    EXPECT_EQ(EngineJSON::decode<EngineItem>(with(kItem, "inode", 42)).inode, 42u);
    EXPECT_EQ(item.name(), "b.txt");
    // 1700000000.25 seconds are 1700000000250 milliseconds. A double of this size has steps of
    // about 0.24 microseconds, so the conversion to clock ticks is given a microsecond of room.
    auto off = item.modified()->time_since_epoch() - std::chrono::milliseconds(1700000000250);
    EXPECT_LT(std::chrono::abs(off), std::chrono::microseconds(1));
    // kItem says false here, so true can only be the default for a missing key.
    EXPECT_TRUE(EngineJSON::decode<EngineItem>(without(kItem, "materialized")).materialized);
    auto bare = EngineJSON::decode<EngineItem>(without(without(kItem, "mtime").c_str(), "fileId"));
    EXPECT_FALSE(bare.mtime);
    EXPECT_FALSE(bare.modified());
    EXPECT_FALSE(bare.fileId);
    // A whole number is accepted for mtime even though the field holds a double.
    EXPECT_EQ(EngineJSON::decode<EngineItem>(with(kItem, "mtime", 1700000000)).mtime, 1700000000.0);
    for (const char* key : {"path", "kind", "isDir", "version"}) {
        EXPECT_EQ(failure<EngineItem>(without(kItem, key)), std::string(key) + ": key not found");
    }
    EXPECT_EQ(failure<EngineItem>(with(kItem, "size", -3)), "size: expected an unsigned integer, found number");

    EXPECT_EQ(EngineJSON::decode<EngineStatus>(kStatus), (EngineStatus{"d", 1, 2, 3, 4, 5, true, 9}));
    // changeSeq is the one status key that may be missing; it then reads as 0, where kStatus has
    // 9.
    EXPECT_EQ(EngineJSON::decode<EngineStatus>(without(kStatus, "changeSeq")).changeSeq, 0u);
    for (const char* key : {"deviceId", "cursor", "files", "pending", "conflicts", "blacklisted", "running"}) {
        EXPECT_EQ(failure<EngineStatus>(without(kStatus, key)), std::string(key) + ": key not found");
    }

    auto page = EngineJSON::decode<ChangePage>(kPage);
    EXPECT_EQ(page.changes.at(0).oldPath, "a");
    EXPECT_EQ(page.next, 2u);
    for (const char* key : {"items", "deletedIds", "changes", "next", "more", "expired"}) {
        EXPECT_EQ(failure<ChangePage>(without(kPage, key)), std::string(key) + ": key not found");
    }

    // The engine writes null actors when the server named none; such a version still decodes.
    auto version = EngineJSON::decode<FileVersion>(kVersion);
    EXPECT_FALSE(version.actorSub);
    EXPECT_FALSE(version.hash);
    EXPECT_FALSE(version.size);
    for (const char* key : {"version", "op", "path", "mtime", "committedAt", "pinned"}) {
        EXPECT_EQ(failure<FileVersion>(without(kVersion, key)), std::string(key) + ": key not found");
    }

    // kRemote has ten keys and the expected value is built from four, so the other six must not
    // affect the result.
    EXPECT_EQ(EngineJSON::decode<RemoteFile>(kRemote), (RemoteFile{"f", "a", "file", 4}));
    EXPECT_EQ(failure<RemoteFile>(without(kRemote, "version")), "version: key not found");

    // A top-level null is a valid answer for an optional type and gives an empty one, not an
    // error.
    EXPECT_FALSE(EngineJSON::decode<std::optional<EngineItem>>("null"));
    // Indexes in messages count from 0, so [1] is the empty object after a valid first item.
    EXPECT_EQ(failure<std::vector<EngineItem>>(std::string("[") + kItem + ",{}]"), "[1].path: key not found");
    // Lists are decoded an element at a time: every element comes back, in order, and a text that is no list
    // is refused as one.
    const auto items = EngineJSON::decode<std::vector<EngineItem>>(std::string("[") + kItem + "," + kItem + "]");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], items[1]);
    EXPECT_EQ(EngineJSON::decode<std::vector<std::string>>(R"(["a","b","c"])"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(EngineJSON::decode<std::vector<EngineItem>>(" [ ] ").empty());
    EXPECT_EQ(failure<std::vector<EngineItem>>(std::string("{\"a\":[") + kItem + "]}"), "expected an array, found object");
    EXPECT_EQ(failure<std::vector<std::string>>(R"("a")"), "expected an array, found string");
    EXPECT_EQ(failure<std::vector<std::string>>(R"(["a",1])"), "[1]: expected a string, found number");
    // The first item is complete, but the missing bracket still makes the whole list fail; nothing
    // partial is returned.
    EXPECT_TRUE(failure<std::vector<EngineItem>>(std::string("[") + kItem).starts_with("not valid JSON"));
}

TEST(EngineModels, SummaryAndHasChanges) {
    // Builds a default report and lets the case set only the fields it is about, so each expected
    // text depends on those alone.
    auto report = [](auto edit) {
        EngineReport r;
        edit(r);
        return r;
    };
    struct Case {
        EngineReport report;
        std::string summary;
        bool hasChanges;
    };
    // The two answers are independent. Deletions count as changes but have no words in the
    // summary, errors alone are words without a change, and a set error, even an empty one,
    // replaces all the counts.
    const Case cases[] = {
        {EngineReport{}, "Up to date", false},
        {report([](auto& r) { r.error = ""; }), "Error: ", false},
        {report([](auto& r) { r.error = "boom"; r.uploaded = {"a"}; }), "Error: boom", true},
        {report([](auto& r) { r.deletedLocal = {"a"}; r.deletedRemote = {"b"}; }), "Up to date", true},
        {report([](auto& r) { r.errors = {{"p", "m"}}; }), "1 error", false},
        {report([](auto& r) { r.errors = {{"p", "m"}, {"q", "m"}, {"r", "m"}}; }), "3 errors", false},
        {report([](auto& r) { r.conflicts = {"c"}; }), "1 conflict", true},
        {report([](auto& r) { r.uploaded = {"a", "b"}; r.conflicts = {"c"}; }), "2 up \u00b7 1 conflict", true},
        {report([](auto& r) {
             // The three kinds of move are added into one count: 1 + 1 + 1 gives "3 moved".
             r.movedRemote = {{"a", "b"}};
             r.movedLocal = {{"c", "d"}};
             r.movedAcross = {{"me", "e", "acme", "f"}};
         }),
         "3 moved", true},
        {report([](auto& r) {
             r.uploaded = {"a"};
             r.downloaded = {"b"};
             r.placeholders = {"c"};
             r.movedLocal = {{"c", "d"}};
             r.conflicts = {"x", "y"};
             r.errors = {{"p", "m"}, {"q", "m"}};
             // Neither fullResync nor cursor adds a part to the summary.
             r.fullResync = true;
             r.cursor = 9;
         }),
         "1 up \u00b7 1 down \u00b7 1 new \u00b7 1 moved \u00b7 2 conflicts \u00b7 2 errors", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.report.summary(), c.summary);
        EXPECT_EQ(c.report.hasChanges(), c.hasChanges) << c.summary;
    }
}

TEST(EngineModels, EncodingRoundTripsAndLeavesOutAbsentOptionals) {
    auto report = EngineJSON::decode<EngineReport>(kReport);
    json encoded = report;
    EXPECT_FALSE(encoded.contains("error"));
    EXPECT_EQ(encoded.size(), 13u);
    EXPECT_EQ(EngineJSON::decode<EngineReport>(encoded.dump()), report);
    // Covers the fourteenth key, which the first round trip left out because it was absent.
    report.error = "x";
    EXPECT_EQ(EngineJSON::decode<EngineReport>(json(report).dump()), report);

    auto item = EngineJSON::decode<EngineItem>(kItem);
    json encodedItem = item;
    // The null hash of kItem is not written back. Decoding treats missing and null alike, so the
    // item still compares equal after the round trip.
    EXPECT_FALSE(encodedItem.contains("hash"));
    EXPECT_EQ(EngineJSON::decode<EngineItem>(encodedItem.dump()), item);
    auto page = EngineJSON::decode<ChangePage>(kPage);
    EXPECT_EQ(EngineJSON::decode<ChangePage>(json(page).dump()), page);
    auto version = EngineJSON::decode<FileVersion>(kVersion);
    EXPECT_EQ(EngineJSON::decode<FileVersion>(json(version).dump()), version);
}
