/*
 * Checks the hint files through which the application tells the extension about changes: one file
 * per namespace and a poll counter, all below a temporary folder. Tests write through PushHints
 * and compare the raw bytes, or plant bytes and other kinds of file and see what the reader
 * accepts. The last test runs writer and reader in separate processes, to show that a reader meets
 * only whole records while files are being replaced.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>

#include "Platform/Files/Iso8601.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Push/PushHints.hpp"

using namespace vellumar::kit;

namespace {

// The text must be a valid date, since the parsed result is dereferenced unchecked.
PushHint::Date at(const char* iso) { return *platform::files::parseIso8601(iso); }

void put(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << bytes;
}

std::string bytesOf(const std::filesystem::path& path) { return platform::files::readFile(path).value_or("<none>"); }

class PushHintsTest : public ::testing::Test {
protected:
    TempFolder temp;
    PushHints hints{AppGroupLayout(temp.path())};
};

}  // namespace

TEST_F(PushHintsTest, TheFirstPollCreatesTheFolderAndCountsFromOne) {
    EXPECT_EQ(hints.readPoll(), std::nullopt);
    hints.poll(at("2026-03-01T12:00:05Z"));
    EXPECT_EQ(bytesOf(temp.path() / "fileprovider/hints/_poll.json"), R"({"at":"2026-03-01T12:00:05Z","seq":1})");
    hints.poll(at("2026-03-01T12:00:06Z"));
    EXPECT_EQ(hints.readPoll(), (PushHint{2, at("2026-03-01T12:00:06Z")}));
}

TEST_F(PushHintsTest, AnUnreadableOrExhaustedPollTokenRestartsAtOne) {
    // The second record holds the largest 64-bit value, 2^64 - 1. Adding one would wrap to 0, so
    // the counter starts again at 1, just as it does after text that is not JSON.
    for (std::string old : {"not json", R"({"at":"2026-03-01T12:00:05Z","seq":18446744073709551615})"}) {
        put(AppGroupLayout(temp.path()).hint("_poll"), old);
        hints.poll(at("2026-03-01T12:00:07Z"));
        EXPECT_EQ(hints.readPoll(), (PushHint{1, at("2026-03-01T12:00:07Z")})) << old;
    }
}

TEST_F(PushHintsTest, AWriteReplacesEvenAHigherSeqAndKeepsWholeSeconds) {
    hints.write("acme", 40, at("2026-03-01T12:00:05Z"));
    // The last write wins whatever its number, so 7 replaces 40. The fraction is cut off, not
    // rounded: 09.750 is stored as 09.
    hints.write("acme", 7, at("2026-03-01T12:00:09.750Z"));
    EXPECT_EQ(bytesOf(AppGroupLayout(temp.path()).hint("acme")), R"({"at":"2026-03-01T12:00:09Z","seq":7})");
    EXPECT_EQ(hints.read("acme"), (PushHint{7, at("2026-03-01T12:00:09Z")}));
    EXPECT_EQ(hints.read("me"), std::nullopt);
}

TEST_F(PushHintsTest, ReadersTakeOnlyTheWrittenForm) {
    struct Case {
        const char* bytes;
        bool decodes;
    };
    // Key order is free, but the date must be whole seconds ending in "Z": 13:00:05+01:00 is the
    // same instant as 12:00:05Z and is still refused. The number must be an unsigned integer, and
    // both fields must be there.
    const Case cases[] = {
        {R"({"at":"2026-03-01T12:00:05Z","seq":3})", true},
        {R"({"seq":3,"at":"2026-03-01T12:00:05Z"})", true},
        {R"({"at":"2026-03-01T12:00:05.500Z","seq":3})", false},
        {R"({"at":"2026-03-01T13:00:05+01:00","seq":3})", false},
        {R"({"at":"2026-03-01T12:00:05Z","seq":-3})", false},
        {R"({"at":"2026-03-01T12:00:05Z","seq":3.5})", false},
        {R"({"at":"2026-03-01T12:00:05Z","seq":"3"})", false},
        {R"({"at":"2026-03-01T12:00:05Z"})", false},
        {R"({"seq":3})", false},
        {R"([3])", false},
        {R"({"at":"2026-03-01T12:00:05Z","seq":3)", false},
    };
    for (const Case& c : cases) {
        put(AppGroupLayout(temp.path()).hint("me"), c.bytes);
        EXPECT_EQ(hints.read("me").has_value(), c.decodes) << c.bytes;
    }
}

// Only a regular file of hint size is read: the read neither waits on a FIFO nor follows a link, and a large
// file is not read whole.
TEST_F(PushHintsTest, OnlyASmallRegularFileIsAHint) {
    const auto file = AppGroupLayout(temp.path()).hint("me");
    const std::string valid = R"({"at":"2026-03-01T12:00:05Z","seq":3})";
    put(temp.path() / "elsewhere.json", valid);
    struct Case {
        const char* what;
        std::function<void()> make;
        bool decodes;
    };
    // The first case pads the record with spaces to exactly the limit and still decodes. The
    // second adds a full limit's worth of spaces, so it is too large by the record's own 37 bytes.
    const Case cases[] = {
        {"at the size limit", [&] { put(file, valid + std::string(PushHints::maxHintBytes - valid.size(), ' ')); }, true},
        {"over the size limit", [&] { put(file, valid + std::string(PushHints::maxHintBytes, ' ')); }, false},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false},
        {"a link to a hint", [&] { std::filesystem::create_symlink(temp.path() / "elsewhere.json", file); }, false},
        {"a folder", [&] { std::filesystem::create_directory(file); }, false},
    };
    for (const Case& c : cases) {
        // mkfifo and create_symlink fail on a path that exists, so the previous case's entry has
        // to go first. For a link this removes the link and leaves its target.
        std::filesystem::remove_all(file);
        std::filesystem::create_directories(file.parent_path());
        c.make();
        EXPECT_EQ(hints.read("me").has_value(), c.decodes) << c.what;
    }
}

TEST_F(PushHintsTest, WriteRefusesNamesThatAreNotNamespacesAndWritesNothing) {
    for (const char* name : {"", "../escape", "a/b", "Acme", "_other", "hints", "me.json", ".", "x\n"}) {
        EXPECT_THROW(hints.write(name, 1, at("2026-03-01T12:00:05Z")), PushHintNameError) << name;
    }
    // Shows that the name is checked before any folder is created.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "fileprovider"));
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "escape.json"));
}

TEST_F(PushHintsTest, AFolderThatCannotBeMadeIsThrown) {
    put(temp.path() / "fileprovider/hints", "a file where the folder belongs");
    EXPECT_THROW(hints.write("me", 1, at("2026-03-01T12:00:05Z")), platform::files::FileError);
    EXPECT_THROW(hints.poll(at("2026-03-01T12:00:05Z")), platform::files::FileError);
}

TEST_F(PushHintsTest, AReaderInAnotherProcessSeesWholeRecordsAndAPollCounterThatNeverGoesBack) {
    constexpr std::uint64_t writes = 300;
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int status = 0;
        try {
            for (std::uint64_t i = 1; i <= writes; ++i) {
                // The number rises by one with each write, so the reader can tell an older record
                // from a newer one.
                hints.write("me", i, at("2026-03-01T12:00:05Z") + std::chrono::seconds(i));
                hints.poll(at("2026-03-01T12:00:05Z"));
            }
        } catch (...) {
            status = 1;
        }
        // Ends the child here; returning would carry it on into the parent's test run and tear
        // down the fixture a second time.
        _exit(status);
    }
    std::uint64_t lastHint = 0, lastPoll = 0, reads = 0;
    bool seen = false, torn = false, wentBack = false, vanished = false;
    for (;;) {
        int status = 0;
        // Asked before the files are read, so the round that finds the writer finished still reads
        // its final records. That makes the exact comparison with 300 below reliable.
        bool done = waitpid(writer, &status, WNOHANG) == writer;
        auto bytes = platform::files::readFile(AppGroupLayout(temp.path()).hint("me"));
        if (bytes) {
            auto hint = PushHint::decode(*bytes);
            // Bytes that are there but do not decode mean a half-written record was visible.
            torn |= !hint;
            if (hint) {
                wentBack |= hint->seq < lastHint;
                lastHint = hint->seq;
                seen = true;
            }
        } else {
            // A missing file is normal until the first write; after that, a gap would mean that
            // replacing a record removes the old one first.
            vanished |= seen;
        }
        if (auto poll = hints.readPoll()) {
            wentBack |= poll->seq < lastPoll;
            lastPoll = poll->seq;
        }
        ++reads;
        if (done) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
            break;
        }
    }
    EXPECT_FALSE(torn);
    EXPECT_FALSE(vanished);
    EXPECT_FALSE(wentBack);
    EXPECT_EQ(lastHint, writes);
    EXPECT_EQ(lastPoll, writes);
    RecordProperty("reads", static_cast<int>(reads));
}
