/*
 * Checks the status record kept as a JSON file: the layout of its keys, what decoding refuses, and
 * how several writers share it. A sync pass saves a whole record but carries over the parts that
 * others wrote, while the record functions for push, cold and manual evictions load the file,
 * change their part and write it back. Most tests therefore write through one function and look at
 * the result of load(), not at the object in memory. The later ones cover the file system side:
 * folder and lock file modes, a folder owned by another user, and two processes updating the same
 * file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "Platform/Files/Iso8601.hpp"
#include "Platform/tests/Forked.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Engine/StatusFile.hpp"

using namespace vellumar::kit;
using nlohmann::json;

namespace {

using Date = StatusFile::Date;

// Dereferences the parser's result unchecked, so it is only for well-formed literals.
Date at(const char* iso) { return *platform::files::parseIso8601(iso); }

// Leaves out the four report keys that have defaults; this is the least a report needs in order to
// decode.
const char* kReport = R"({"uploaded":[],"deletedRemote":[],"downloaded":[],"deletedLocal":[],"movedLocal":[],)"
                      R"("conflicts":[],"errors":[],"fullResync":false,"cursor":0,"durationMs":0})";

void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before the caller reads it.
    std::ofstream(path) << bytes;
}

mode_t modeOf(const std::filesystem::path& path) {
    // Zeroed first, so that a failed stat() gives mode 0 besides the reported failure.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Keeps the permission, sticky and set-id bits and drops the file type.
    return st.st_mode & 07777;
}

class StatusFileTest : public ::testing::Test {
protected:
    TempFolder temp;
    // None of these folders exist at the start; whatever writes the file has to create them.
    std::filesystem::path file = temp.path() / "fileprovider" / "status" / "me.json";

    // Fills every part of the record with values that differ from the defaults and from each
    // other, so that a lost or swapped field shows up in a comparison.
    StatusFile full() {
        StatusFile f(at("2026-03-01T12:00:05Z"), EngineJSON::decode<EngineReport>(kReport),
                     StatusFile::Eviction{3, 4}, at("2026-03-01T11:00:00Z"));
        f.report.uploaded = {"a/b"};
        f.push = {true, 17u, at("2026-03-01T12:00:06Z")};
        f.cold = StatusFile::Cold{5, 6};
        f.pinned = {"p"};
        f.evictionErrors = {{"q", "unsyncedEdits", at("2026-03-01T12:00:07Z")}};
        return f;
    }
};

TEST_F(StatusFileTest, WritesItsKeysInOrderAndLeavesOutAbsentValues) {
    auto f = full();
    auto text = f.encode();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    std::vector<std::string> keys;
    // An ordered_json keeps the order of the text. The plain json type sorts its keys and would
    // hide a wrong order.
    auto parsed = nlohmann::ordered_json::parse(text);
    for (auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "report", "eviction", "markerIgnoredAt", "markerIgnored",
                                              "pushConnected", "lastHintSeq", "lastSignalAt", "coldEvicted",
                                              "coldSkipped", "pinned", "evictionErrors"}));
    EXPECT_NE(text.find(R"("at":"2026-03-01T12:00:05Z")"), std::string::npos);
    EXPECT_NE(text.find(R"("markerIgnored":true)"), std::string::npos);
    EXPECT_EQ(StatusFile::decode(text), f);

    StatusFile bare(at("2026-03-01T12:00:05Z"), EngineReport{});
    auto bareJson = json::parse(bare.encode());
    EXPECT_EQ(bareJson.size(), 2u);  // only "at" and "report"
    EXPECT_FALSE(bareJson["report"].contains("error"));
    EXPECT_EQ(StatusFile::decode(bare.encode()), bare);
    EXPECT_FALSE(bare.markerIgnored());
}

TEST_F(StatusFileTest, DecodingTable) {
    auto base = json::parse(full().encode());
    // Each edit works on its own copy of the full record, so the cases don't affect one another.
    auto edited = [&](auto edit) {
        auto j = base;
        edit(j);
        return StatusFile::decode(j.dump());
    };
    // Whole-file failures.
    const std::pair<const char*, std::function<void(json&)>> invalid[] = {
        {"no at", [](json& j) { j.erase("at"); }},
        {"at a number", [](json& j) { j["at"] = 1772366405; }},
        {"at not a date", [](json& j) { j["at"] = "yesterday"; }},
        {"no report", [](json& j) { j.erase("report"); }},
        {"report without uploaded", [](json& j) { j["report"].erase("uploaded"); }},
        {"eviction without remaining", [](json& j) { j["eviction"].erase("remaining"); }},
        {"error entry without code", [](json& j) { j["evictionErrors"][0].erase("code"); }},
        {"error entry with a bad date", [](json& j) { j["evictionErrors"][0]["at"] = 5; }},
        {"pinned not strings", [](json& j) { j["pinned"] = json::array({1}); }},
        {"lastHintSeq negative", [](json& j) { j["lastHintSeq"] = -1; }},
    };
    // One malformed part makes the whole file undecodable, even where the key itself is optional:
    // a missing lastHintSeq is accepted below, but -1 is not.
    for (const auto& [what, edit] : invalid) EXPECT_FALSE(edited(edit)) << what;
    EXPECT_FALSE(StatusFile::decode("{"));
    EXPECT_FALSE(StatusFile::decode("[]"));

    // Optional keys.
    auto f = edited([](json& j) { j.erase("markerIgnoredAt"); });
    EXPECT_FALSE(f->markerIgnored());  // "markerIgnored" alone is not read
    f = edited([](json& j) { j.erase("coldEvicted"); });
    // coldEvicted alone decides whether there are cold counts; the coldSkipped of 6 that is still
    // in the text is then ignored.
    EXPECT_FALSE(f->cold);
    f = edited([](json& j) { j.erase("coldSkipped"); });
    // The other way round, a missing coldSkipped reads as 0 beside the 5 evicted.
    EXPECT_EQ(f->cold, (StatusFile::Cold{5, 0}));
    f = edited([](json& j) {
        for (auto key : {"pinned", "evictionErrors", "pushConnected", "lastHintSeq", "lastSignalAt", "eviction"})
            j.erase(key);
    });
    EXPECT_TRUE(f->pinned.empty());
    EXPECT_TRUE(f->evictionErrors.empty());
    EXPECT_EQ(f->push, StatusFile::Push{});
    EXPECT_FALSE(f->eviction);
    f = edited([](json& j) { j["unknown"] = 1; });
    // An unknown key is passed over and does not spoil the rest of the file.
    EXPECT_EQ(f, full());
}

TEST_F(StatusFileTest, LoadAndSave) {
    EXPECT_FALSE(StatusFile::load(file));
    full().save(file);
    EXPECT_EQ(StatusFile::load(file), full());
    write(file, "garbage");
    EXPECT_FALSE(StatusFile::load(file));
}

TEST_F(StatusFileTest, PassRecordsKeepWhatOtherWritersRecorded) {
    auto disk = full();
    disk.save(file);
    // This record has no eviction and no ignored marker while the file has both, so the merge must
    // take even an absent value from the record.
    StatusFile pass(at("2026-03-02T00:00:00Z"), EngineReport{});
    pass.saveKeepingPush(file);
    auto merged = *StatusFile::load(file);
    EXPECT_EQ(merged.at, pass.at);
    EXPECT_EQ(merged.report, EngineReport{});
    EXPECT_FALSE(merged.eviction);         // the pass fields are this record's
    EXPECT_FALSE(merged.markerIgnoredAt);
    EXPECT_EQ(merged.push, disk.push);     // the rest is the file's
    EXPECT_EQ(merged.cold, disk.cold);
    EXPECT_EQ(merged.pinned, disk.pinned);
    EXPECT_EQ(merged.evictionErrors, disk.evictionErrors);

    // Push fields absent on disk stay absent; a record's own cold wins.
    disk.push = {std::nullopt, 3u, std::nullopt};
    disk.save(file);
    pass.cold = StatusFile::Cold{1, 1};
    pass.push = {false, 9u, at("2026-03-02T00:00:00Z")};
    // The record has its own push values here, but the file's win as a whole: lastHintSeq is 3,
    // not 9, and the two absent fields are not filled in from the record.
    EXPECT_EQ(pass.keepingPush(file).push, disk.push);
    EXPECT_EQ(pass.keepingPush(file).cold, pass.cold);
    pass.saveKeepingPush(file);
    EXPECT_EQ(StatusFile::load(file)->push, disk.push);
    EXPECT_EQ(StatusFile::load(file)->cold, pass.cold);

    // An undecodable file is replaced by the record unmerged.
    write(file, "{}");
    // "{}" is valid JSON but lacks the required "at" and "report", so there is nothing to merge
    // with.
    EXPECT_EQ(pass.keepingPush(file), pass);
    pass.saveKeepingPush(file);
    EXPECT_EQ(StatusFile::load(file), pass);
}

TEST_F(StatusFileTest, PushAndColdRecordOnlyIntoAnExistingFile) {
    // Neither function makes up a record: with no file there is nothing to update, and none is
    // created.
    StatusFile::recordPush(file, [](StatusFile::Push& p) { p.pushConnected = true; });
    StatusFile::recordCold(file, 1, 2);
    EXPECT_FALSE(std::filesystem::exists(file));
    write(file, "not json");
    StatusFile::recordCold(file, 1, 2);
    // The broken file is left as it is; a new record in its place would have loaded.
    EXPECT_FALSE(StatusFile::load(file));

    StatusFile(at("2026-03-01T00:00:00Z"), EngineReport{}).save(file);
    StatusFile::recordPush(file, [](StatusFile::Push& p) { p.lastHintSeq = 5; });
    // Changes a different field than the call before. Both values survive only if the second call
    // starts from what the first one wrote.
    StatusFile::recordPush(file, [](StatusFile::Push& p) { p.pushConnected = false; });
    StatusFile::recordCold(file, 7, 8);
    auto f = *StatusFile::load(file);
    EXPECT_EQ(f.push, (StatusFile::Push{false, 5u, std::nullopt}));
    EXPECT_EQ(f.cold, (StatusFile::Cold{7, 8}));
    EXPECT_EQ(f.at, at("2026-03-01T00:00:00Z"));
}

TEST_F(StatusFileTest, ManualEvictionOutcomes) {
    Date now = at("2026-03-01T10:00:00Z");
    auto record = [&](const std::string& path, std::optional<std::string> error) {
        // Moves the clock one second for each outcome, so that an entry's time tells which call
        // wrote it.
        now += std::chrono::seconds(1);
        StatusFile::recordManualEviction(file, path, error, now);
        return *StatusFile::load(file);
    };
    auto paths = [](const StatusFile& f) {
        std::vector<std::string> out;
        for (const auto& e : f.evictionErrors) out.push_back(e.path + "=" + e.code);
        return out;
    };

    // A missing file becomes a fresh record with only this outcome.
    auto f = record("m/b", "nonEvictable");
    EXPECT_EQ(f.at, now);
    EXPECT_EQ(f.report, EngineReport{});
    EXPECT_EQ(f.pinned, std::vector<std::string>{"m/b"});
    EXPECT_EQ(paths(f), std::vector<std::string>{"m/b=nonEvictable"});

    struct Step {
        const char* path;
        std::optional<std::string> error;
        std::vector<std::string> pinned;
        std::vector<std::string> errors;
    };
    // Each step builds on the file the previous one left. Only "nonEvictable" pins a path, other
    // codes leave the pins alone, and a success removes both pin and error. A repeated failure
    // replaces the path's old entry and goes to the end, while the pins stay sorted.
    const Step steps[] = {
        {"m/a", "nonEvictable", {"m/a", "m/b"}, {"m/b=nonEvictable", "m/a=nonEvictable"}},  // sorted in
        {"m/b", "nonEvictable", {"m/a", "m/b"}, {"m/a=nonEvictable", "m/b=nonEvictable"}},  // pinned once, moved last
        {"m/a", "unsyncedEdits", {"m/a", "m/b"}, {"m/b=nonEvictable", "m/a=unsyncedEdits"}},  // other code keeps pin
        {"m/c", "NSCocoaErrorDomain:4", {"m/a", "m/b"},
         {"m/b=nonEvictable", "m/a=unsyncedEdits", "m/c=NSCocoaErrorDomain:4"}},
        {"m/a", std::nullopt, {"m/b"}, {"m/b=nonEvictable", "m/c=NSCocoaErrorDomain:4"}},  // success clears both
        {"m/zz", std::nullopt, {"m/b"}, {"m/b=nonEvictable", "m/c=NSCocoaErrorDomain:4"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.path);
        f = record(s.path, s.error);
        EXPECT_EQ(f.pinned, s.pinned);
        EXPECT_EQ(paths(f), s.errors);
    }
    // The first outcome was at 10:00:01, so the fourth step, for "m/c", was at 10:00:05. The two
    // successes after it add no entry, so it is still the last.
    EXPECT_EQ(f.evictionErrors.back().at, at("2026-03-01T10:00:05Z"));

    // Paths compare in NFC: a decomposed "é" is the composed one.
    record("caf\u00e9", "nonEvictable");
    // The pin was set with the single character U+00E9 and is cleared with "e" plus U+0301.
    // Comparing bytes would leave it in place.
    f = record("cafe\u0301", std::nullopt);
    EXPECT_EQ(f.pinned, std::vector<std::string>{"m/b"});

    // The 101st distinct failure drops the oldest entry.
    for (int i = 0; i < 101; ++i) f = record("x/" + std::to_string(i), "unsyncedEdits");
    EXPECT_EQ(f.evictionErrors.size(), StatusFile::maxEvictionErrors);
    EXPECT_EQ(f.evictionErrors.front().path, "x/1");
    EXPECT_EQ(f.evictionErrors.back().path, "x/100");

    // A file whose "at" is a number is replaced by a fresh record.
    write(file, R"({"at":5,"report":)" + std::string(kReport) + R"(,"pinned":["old"]})");
    f = record("n", "unsyncedEdits");
    // The old pin is gone too: nothing is rescued from a file that can't be decoded.
    EXPECT_TRUE(f.pinned.empty());
    EXPECT_EQ(paths(f), std::vector<std::string>{"n=unsyncedEdits"});
}

TEST_F(StatusFileTest, FoldersGetDefaultModesAndOnlyANewLockFileIsPrivate) {
    // Fixes the mask so that the expected modes are known: a default of 0777 becomes 0755, while
    // 0600 is unaffected. The mask belongs to the whole process, so it is put back below.
    const mode_t previous = ::umask(022);
    // Existing folders and lock files keep their modes.
    auto folder = file.parent_path();
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0750);
    write(folder / ".lock", "");
    ::chmod((folder / ".lock").c_str(), 0644);
    // The modes set above differ from those a new folder or lock file would get, so any attempt to
    // reset them would show.
    StatusFile::recordManualEviction(file, "a", std::nullopt);
    EXPECT_EQ(modeOf(folder), 0750u);
    EXPECT_EQ(modeOf(folder / ".lock"), 0644u);

    // New folders, intermediate ones included, get the default permissions; a new lock file 0600.
    auto other = temp.path() / "new" / "status" / "acme.json";
    // The lock can be taken without a status file, and the body's result is handed back to the
    // caller.
    int ran = StatusFile::locked(other, [] { return 7; });
    EXPECT_EQ(ran, 7);
    EXPECT_EQ(modeOf(temp.path() / "new"), 0755u);
    EXPECT_EQ(modeOf(other.parent_path()), 0755u);
    EXPECT_EQ(modeOf(other.parent_path() / ".lock"), 0600u);
    StatusFile(at("2026-03-01T00:00:00Z"), EngineReport{}).save(temp.path() / "saved" / "me.json");
    EXPECT_EQ(modeOf(temp.path() / "saved"), 0755u);
    ::umask(previous);

    // The body's error passes through, and the lock is free afterwards.
    EXPECT_THROW(StatusFile::locked(other, []() -> int { throw std::runtime_error("body"); }), std::runtime_error);
    // Would not get the lock if the exception above had left it held.
    EXPECT_EQ(StatusFile::locked(other, [] { return 1; }), 1);
}

TEST_F(StatusFileTest, ASaveIntoAWritableFolderOfAnotherOwnerSucceeds) {
    // A status folder that the writer may write to but not chmod (owned by root, world-writable): the save
    // and the locked update must still work. The writer is an unprivileged user in a child process.
    ::chmod(temp.path().c_str(), 0755);
    auto folder = file.parent_path();
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 01777);
    // Run in a child without privileges because root passes permission checks that this test
    // depends on. The 0755 set above lets that other user reach the folder inside.
    const int status = forked::runUnprivileged([&] {
        StatusFile(at("2026-03-01T00:00:00Z"), EngineReport{}).save(file);
        StatusFile::recordCold(file, 3, 4);
        auto loaded = StatusFile::load(file);
        // Also shows that the second write, which updates an existing file, worked in this folder.
        return loaded && loaded->cold && loaded->cold->evicted == 3 ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "127: the save threw; 1: the cold counts are missing";
}

TEST_F(StatusFileTest, TwoProcessesUpdatingOneFileLoseNothing) {
    StatusFile(at("2026-03-01T00:00:00Z"), EngineReport{}).save(file);
    constexpr int rounds = 90;
    auto child = [&](const std::string& prefix) {
        pid_t pid = ::fork();
        // The child leaves through _exit(), so it neither runs the remaining tests nor destroys
        // the fixture, whose temporary folder the parent still needs.
        if (pid == 0) {
            for (int i = 0; i < rounds; ++i) {
                // Reads the number from the file and writes it back one higher. If the lock did
                // not span both, two processes could read the same number and one step would be
                // lost.
                StatusFile::recordPush(file, [](StatusFile::Push& p) { p.lastHintSeq = p.lastHintSeq.value_or(0) + 1; });
                // True for i = 0, 3, ... 87, so 30 times in each child. The prefix keeps the paths
                // of the two apart.
                if (i % 3 == 0) StatusFile::recordManualEviction(file, prefix + std::to_string(i), "unsyncedEdits");
            }
            ::_exit(0);
        }
        return pid;
    };
    // Both are started before either is waited for, so that their updates can overlap.
    pid_t a = child("a/"), b = child("b/");
    for (pid_t pid : {a, b}) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto f = StatusFile::load(file);
    ASSERT_TRUE(f);
    // 90 steps from each child make 180. The 60 errors stay under the limit of 100, so none may
    // have been dropped.
    EXPECT_EQ(f->push.lastHintSeq, 2u * rounds);
    EXPECT_EQ(f->evictionErrors.size(), 60u);  // 2 × 30 distinct paths
}

}  // namespace
