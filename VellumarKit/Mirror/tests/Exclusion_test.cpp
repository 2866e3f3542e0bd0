// Exclusion records: covering, recording and removal, the reading rules line by line, the exact line format,
// damaged files, and two processes appending to one file while a third instance reads it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "Platform/Files/Iso8601.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"
#include "VellumarKit/Mirror/Exclusion.hpp"

extern char** environ;

using namespace vellumar::kit;
namespace fs = std::filesystem;
using Reason = Exclusion::Reason;

namespace {

const Exclusion::Date kAt = *platform::files::parseIso8601("2026-03-01T12:00:05Z");

std::vector<std::string> pathsOf(const std::vector<Exclusion::Record>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.path);
    return out;
}
std::string line(const std::string& path, const std::string& reason) {
    return R"({"path":")" + path + R"(","reason":")" + reason + R"(","recordedAt":"2026-03-01T12:00:05Z"})" "\n";
}

class ExclusionTest : public ::testing::Test {
protected:
    TempFolder temp;
    fs::path file = temp / "fileprovider" / "exclusions" / "me.jsonl";
    Exclusion exclusion{file};
};

TEST_F(ExclusionTest, CoveringRecordIsTheNearestOneAndRecordingUnderItWritesNothing) {
    EXPECT_TRUE(exclusion.all().empty());
    EXPECT_FALSE(exclusion.covers("a"));
    exclusion.record("a", Reason::stamped, kAt);  // creates the folder and the file
    const std::string once = readFile(file);
    exclusion.record("a/b", Reason::syncignore, kAt);
    EXPECT_EQ(readFile(file), once);
    EXPECT_EQ(exclusion.covering("a/b/c"), (Exclusion::Record{"a", Reason::stamped, kAt, std::nullopt}));
    EXPECT_EQ(exclusion.covering("a//b/")->path, "a");
    for (const char* none : {"", "/", "//", "ab", "b/a"}) EXPECT_FALSE(exclusion.covers(none)) << none;
    exclusion.record("", Reason::stamped, kAt);
    EXPECT_EQ(readFile(file), once);

    // A longer key is looked up first: recording the folder after its child keeps the child's record.
    exclusion.record("x/y", Reason::gitDir, kAt);
    exclusion.record("x", Reason::repos, kAt);
    EXPECT_EQ(exclusion.covering("x/y/z")->reason, Reason::gitDir);
    EXPECT_EQ(exclusion.covering("x/q")->reason, Reason::repos);

    // Removal is for exact paths: an ancestor's record stays.
    const std::string before = readFile(file);
    exclusion.remove("a/b", kAt);
    EXPECT_EQ(readFile(file), before);
    EXPECT_TRUE(exclusion.covers("a/b"));
    exclusion.remove("a", kAt);
    EXPECT_FALSE(exclusion.covers("a/b"));
    exclusion.record("a", Reason::syncignore, kAt);
    EXPECT_EQ(exclusion.covering("a/b")->reason, Reason::syncignore);
    EXPECT_EQ(pathsOf(exclusion.all()), (std::vector<std::string>{"a", "x", "x/y"}));

    // Keys compare as Unicode text: precomposed and decomposed forms are one key.
    exclusion.record("caf\xC3\xA9", Reason::stamped, kAt);
    EXPECT_TRUE(exclusion.covers("cafe\xCC\x81/menu"));
    exclusion.remove("cafe\xCC\x81", kAt);
    EXPECT_FALSE(exclusion.covers("caf\xC3\xA9"));
}

TEST_F(ExclusionTest, LinesAreWrittenInOneFixedForm) {
    const auto fractional = kAt + std::chrono::milliseconds(750);
    exclusion.record("docs/a b/\xC3\xA9", Reason::gitDir, fractional);
    exclusion.remove("docs/a b/\xC3\xA9", kAt);
    EXPECT_EQ(readFile(file),
              "{\"path\":\"docs/a b/\xC3\xA9\",\"reason\":\"git-dir\",\"recordedAt\":\"2026-03-01T12:00:05Z\"}\n"
              "{\"path\":\"docs/a b/\xC3\xA9\",\"recordedAt\":\"2026-03-01T12:00:05Z\",\"removed\":true}\n");
    try {
        exclusion.record("bad\xFF", Reason::stamped, kAt);
        ADD_FAILURE() << "a path that is not UTF-8 was recorded";
    } catch (const platform::files::FileError& e) {
        EXPECT_EQ(e.code(), EILSEQ);
    }
}

// Each line alone in a file, and the record it leaves (none: the line is skipped or removes).
TEST_F(ExclusionTest, ReadingRulesLineByLine) {
    struct Case {
        std::string line;
        std::optional<Reason> reason;
    };
    const std::string at = R"("recordedAt":"2026-03-01T12:00:05Z")";
    const std::vector<Case> cases = {
        {R"({"path":"p","reason":"stamped",)" + at + "}", Reason::stamped},
        {R"({"path":"p","reason":"git-dir",)" + at + "}", Reason::gitDir},
        {R"({"path":"p","reason":"gitDir",)" + at + "}", std::nullopt},
        {R"({"path":"p","reason":"other",)" + at + "}", std::nullopt},
        {R"({"path":"p","reason":"repos",)" + at + R"(,"removed":false})", Reason::repos},
        {R"({"path":"p","reason":"repos",)" + at + R"(,"removed":null,"extra":[1]})", Reason::repos},
        {R"({"path":"p","reason":"repos",)" + at + R"(,"removed":"yes"})", std::nullopt},
        {R"({"path":"p","reason":null,)" + at + "}", std::nullopt},
        {R"({"path":"p","reason":7,)" + at + "}", std::nullopt},
        {R"({"path":"p","reason":"repos","recordedAt":"2026-03-01T12:00:05.123456Z"})", Reason::repos},
        {R"({"path":"p","reason":"repos","recordedAt":"2026-03-01T13:00:05+0100"})", Reason::repos},
        {R"({"path":"p","reason":"repos","recordedAt":"yesterday"})", std::nullopt},
        {R"({"path":"p","reason":"repos","recordedAt":12})", std::nullopt},
        {R"({"path":"p","reason":"repos"})", std::nullopt},
        {R"({"reason":"repos",)" + at + "}", std::nullopt},
        {R"({"path":"","reason":"repos",)" + at + "}", std::nullopt},
        {R"({"path":7,"reason":"repos",)" + at + "}", std::nullopt},
        {R"(["p","repos"])", std::nullopt},
        {R"({"path":"p","reason":"repos",)" + at, std::nullopt},
    };
    for (const Case& c : cases) {
        fs::create_directories(file.parent_path());
        writeFile(file, c.line + "\n");
        Exclusion reader(file);
        auto all = reader.all();
        if (c.reason) {
            ASSERT_EQ(all.size(), 1u) << c.line;
            EXPECT_EQ(all[0].reason, c.reason) << c.line;
            EXPECT_EQ(all[0].path, "p");
        } else {
            EXPECT_TRUE(all.empty()) << c.line;
        }
    }
    auto parsed = Exclusion::Record::parse(R"({"path":"p","reason":"repos","recordedAt":"2026-03-01T12:00:05.5Z"})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->recordedAt, kAt + std::chrono::milliseconds(500));

    // In sequence the last line for a path decides; a line without a reason removes too.
    writeFile(file, line("p", "stamped") + line("q", "repos") +
                        R"({"path":"p","recordedAt":"2026-03-01T12:00:05Z","removed":true})" "\n" +
                        line("p", "syncignore") + R"({"path":"q","recordedAt":"2026-03-01T12:00:05Z"})" "\n\n");
    Exclusion reader(file);
    auto all = reader.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].reason, Reason::syncignore);
}

TEST_F(ExclusionTest, OtherInstancesSeeChangesAndADeletedFileEmptiesTheTable) {
    Exclusion other(file);
    EXPECT_FALSE(other.covers("a"));
    exclusion.record("a", Reason::stamped, kAt);
    EXPECT_TRUE(other.covers("a/b"));
    other.remove("a", kAt);
    EXPECT_FALSE(exclusion.covers("a"));
    exclusion.record("b", Reason::stamped, kAt);
    EXPECT_TRUE(other.covers("b"));
    fs::remove(file);
    EXPECT_TRUE(other.all().empty());
    EXPECT_FALSE(exclusion.covers("b"));

    // A file replaced by another one is read from its start.
    fs::create_directories(file.parent_path());
    writeFile(file, line("c", "repos"));
    EXPECT_EQ(pathsOf(other.all()), std::vector<std::string>{"c"});
    writeFile(temp / "replacement", line("d", "repos") + line("e", "repos"));
    fs::rename(temp / "replacement", file);
    EXPECT_EQ(pathsOf(other.all()), (std::vector<std::string>{"d", "e"}));
}

TEST_F(ExclusionTest, AFailedWriteIsThrownAndLeavesTheTable) {
    fs::create_directories(file);  // a folder where the file should be
    EXPECT_THROW(exclusion.record("a", Reason::stamped, kAt), platform::files::FileError);
    EXPECT_FALSE(exclusion.covers("a"));
}

// A crash left half a UTF-8 character without a line feed at the end, and one line in the middle is not
// UTF-8: every other record stays, and the next record lands on a line of its own.
TEST_F(ExclusionTest, DamagedLinesCostOnlyThemselves) {
    fs::create_directories(file.parent_path());
    writeFile(file, line("credentials", "stamped") + "{\"path\":\"\xFF\xFE\",\"reason\":\"stamped\"}\n" +
                        line("repos", "repos") + "{\"path\":\"caf\xC3");
    EXPECT_EQ(pathsOf(exclusion.all()), (std::vector<std::string>{"credentials", "repos"}));
    exclusion.record("next", Reason::syncignore, kAt);
    const std::string text = readFile(file);
    EXPECT_TRUE(text.ends_with("{\"path\":\"caf\xC3\n" + line("next", "syncignore"))) << text;
    Exclusion fresh(file);
    EXPECT_EQ(pathsOf(fresh.all()), (std::vector<std::string>{"credentials", "next", "repos"}));
}

pid_t spawnWriter(const fs::path& file, const std::string& prefix, int count) {
    std::string exe = VL_EXCLUSION_WRITER, f = file.string(), n = std::to_string(count);
    char* argv[] = {exe.data(), f.data(), const_cast<char*>(prefix.c_str()), n.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
}

// Two processes append 5,000 records each at once while this process keeps reading: afterwards every path is
// covered, and every line is whole and parses.
TEST_F(ExclusionTest, TwoProcessesAppendingAtOnceLoseAndTearNothing) {
    constexpr int kCount = 5000;
    fs::create_directories(file.parent_path());
    writeFile(file, "");
    pid_t one = spawnWriter(file, "one-", kCount);
    pid_t two = spawnWriter(file, "two-", kCount);
    ASSERT_GT(one, 0);
    ASSERT_GT(two, 0);
    int status = 0, done = 0;
    std::size_t seen = 0;
    while (done < 2) {
        // The table only grows while the writers add distinct paths.
        auto all = exclusion.all();
        EXPECT_GE(all.size(), seen);
        seen = all.size();
        (void)exclusion.covers("one-" + std::to_string(seen % kCount) + "/x");
        for (pid_t* pid : {&one, &two}) {
            if (*pid > 0 && ::waitpid(*pid, &status, WNOHANG) == *pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
                *pid = -1;
                ++done;
            }
        }
    }
    for (const char* prefix : {"one-", "two-"}) {
        for (int i = 0; i < kCount; ++i) {
            std::string path = prefix + std::to_string(i);
            ASSERT_TRUE(exclusion.covers(path)) << path;
        }
    }
    const std::string text = readFile(file);
    ASSERT_TRUE(text.ends_with("\n"));
    std::istringstream lines(text);
    std::set<std::string> paths;
    for (std::string l; std::getline(lines, l);) {
        // A writer that saw another's line half written (a line across a page boundary is visible in parts)
        // starts its own with a line feed: an empty line, which readers skip.
        if (l.empty()) continue;
        auto record = Exclusion::Record::parse(l);
        ASSERT_TRUE(record) << "torn line: " << l;
        paths.insert(record->path);
    }
    EXPECT_EQ(paths.size(), 2u * kCount);
}

}  // namespace
