// The File Provider vocabulary: content types from the real shared-mime-info database and from small globs
// files, and the recording observer's finishing rule.
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/FileProvider/ContentType.hpp"
#include "Platform/FileProvider/Item.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/FileProvider/RecordingObserver.hpp"

using namespace platform::fileprovider;

TEST(ContentType, FromTheSystemDatabase) {
    // The expected types come from the installed database, so a machine without one skips the test
    // instead of failing it.
    if (!std::filesystem::exists("/usr/share/mime/globs2")) GTEST_SKIP() << "no shared-mime-info database";
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"a.pdf", "application/pdf"},
        {"a.PDF", "application/pdf"},
        {"report.final.pdf", "application/pdf"},
        {"photo.png", "image/png"},
        {"x", "application/octet-stream"},
        {"a.", "application/octet-stream"},
        {"a.no-such-extension", "application/octet-stream"},
        {"main.c", "text/x-csrc"},
        {"main.C", "text/x-c++src"},  // case-sensitive globs
    };
    // Only the part after the last dot counts: report.final.pdf is looked up as pdf. A name with
    // no dot, an empty extension or an unknown one falls back to application/octet-stream.
    for (const auto& c : cases) EXPECT_EQ(ContentType::forFilename(c.name).identifier(), c.type) << c.name;
}

// Each line reads weight:type:glob, with an optional cs flag that makes the glob case-sensitive.
// For dup, weight 60 beats 40, and of the two lines at 60 the earlier one holds, giving text/high
// and not text/later. For c, the flagged *.c wins over the unflagged *.C, though both weigh 50 and
// the latter comes first.
TEST(ContentType, GlobsFollowTheirFlagsAndWeights) {
    auto globs = MimeGlobs::parse(
        "# comment\n"
        "80:text/html:*.html\n"
        "50:text/x-c++src:*.C\n"
        "50:text/x-csrc:*.c:cs\n"
        "50:text/x-c++src:*.C:cs\n"
        "40:text/low:*.dup\n"
        "60:text/high:*.dup\n"
        "60:text/later:*.dup\n"
        "50:application/x-compressed-tar:*.tar.gz\n"
        "50:text/x-makefile:Makefile\n"
        "60:application/x-sharedlib:*.so.[0-9]*\n"
        "bad line\n"
        "x:text/bad-weight:*.w\n");
    // Only globs of the form *.extension answer here, so *.tar.gz gives nothing for gz, and
    // neither the literal Makefile nor *.so.[0-9]* gives a type. A line with a weight that isn't a
    // number is skipped without spoiling the lines around it.
    struct Case {
        const char* extension;
        std::optional<std::string> type;
    } cases[] = {
        {"html", "text/html"},  {"HTML", "text/html"},        {"c", "text/x-csrc"},
        {"C", "text/x-c++src"}, {"dup", "text/high"},         {"gz", std::nullopt},
        {"w", std::nullopt},    {"Makefile", std::nullopt},   {"so", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(globs.typeForExtension(c.extension), c.type) << c.extension;
}

TEST(ContentType, FoldersLinksAndData) {
    EXPECT_EQ(ContentType::folder().identifier(), "inode/directory");
    EXPECT_EQ(ContentType::symbolicLink().identifier(), "inode/symlink");
    EXPECT_EQ(ContentType::data().identifier(), "application/octet-stream");
}

TEST(ItemCapabilities, AreTheSystemsBits) {
    auto all = ItemCapabilities::allowsReading | ItemCapabilities::allowsWriting | ItemCapabilities::allowsReparenting |
               ItemCapabilities::allowsRenaming | ItemCapabilities::allowsTrashing | ItemCapabilities::allowsDeleting |
               ItemCapabilities::allowsEvicting | ItemCapabilities::allowsExcludingFromSync;
    // Eight flags fill the low eight bits with no gap: 255 is 2^8 - 1.
    EXPECT_EQ(all.rawValue, 255u);
    EXPECT_TRUE(all.contains(ItemCapabilities::allowsEvicting));
    EXPECT_FALSE(ItemCapabilities::allowsReading.contains(ItemCapabilities::allowsWriting));
}

// An enumeration must finish exactly once, with an anchor or an error, and report nothing
// afterwards.
TEST(RecordingObserver, NotesEveryBreachOfTheFinishingRule) {
    RecordingObserver unfinished;
    EXPECT_EQ(unfinished.faults(), std::vector<std::string>{"no finish"});

    // The first finish stands. The later error is noted as a fault but not stored, so error()
    // stays empty and the anchor is still "a".
    RecordingObserver twice;
    twice.finish(SyncAnchor{"a"}, false);
    twice.didDelete({"x"});
    twice.finishWithError(std::make_exception_ptr(ProviderError::fileProvider(ProviderError::noSuchItem, "gone")));
    EXPECT_EQ(twice.faults(), (std::vector<std::string>{"didDelete after the finish", "a second finish"}));
    EXPECT_EQ(twice.finished()->anchor, SyncAnchor{"a"});
    EXPECT_FALSE(twice.error());

    // Finishing with an error counts as the one finish, so it leaves no fault and no finished()
    // value.
    RecordingObserver failed;
    failed.finishWithError(
        std::make_exception_ptr(ProviderError::fileProvider(ProviderError::syncAnchorExpired, "expired")));
    EXPECT_TRUE(failed.faults().empty());
    EXPECT_EQ(failed.errorCode(), ProviderError::syncAnchorExpired);
    EXPECT_EQ(failed.errorMessage(), "expired");
    EXPECT_FALSE(failed.finished());
}
