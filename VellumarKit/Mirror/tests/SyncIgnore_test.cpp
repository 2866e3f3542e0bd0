// Sync-ignore rules: the edge-case table, line clean-up, escapes, lines that give no rule, and the choices of
// the RE2 translation (line breaks in names, "$", classes RE2 can't read as written).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VellumarKit/Mirror/SyncIgnore.hpp"

using namespace vellumar::kit;

namespace {

struct Case {
    std::string text;  // the lines of the file, joined with "\n"
    std::string path;
    bool isDir;
    bool ignored;
};

void expectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(SyncIgnore(c.text).isIgnored(c.path, c.isDir), c.ignored)
            << "lines \"" << c.text << "\", path \"" << c.path << "\"" << (c.isDir ? " (folder)" : "");
    }
}

TEST(SyncIgnore, EdgeCaseTable) {
    expectCases({
        {"foo", "foo", false, true},
        {"foo", "a/foo", false, true},
        {"foo", "a/foo/bar.txt", false, true},
        {"foo/", "foo", false, false},
        {"foo/", "a/foo/x", false, true},
        {"/foo", "a/foo", false, false},
        {"/foo", "foo", false, true},
        {"a/*.log", "a/x.log", false, true},
        {"a/*.log", "a/b/x.log", false, false},
        {"**/x", "a/b/x", false, true},
        {"a/**", "a", true, false},
        {"a/**", "a/b/c", false, true},
        {"a/**/b", "a/x/y/b", false, true},
        {"*.txt\n!keep.txt", "keep.txt", false, false},
        {"*.txt\n!keep.txt", "other.txt", false, true},
        {"build/\n!build/keep.txt", "build/keep.txt", false, false},
        {"build/\n!build/keep.txt", "build/other.txt", false, true},
        {"!node_modules/", "node_modules/x.js", false, false},
        {"[!abc].txt", "d.txt", false, true},
        {"[!abc].txt", "a.txt", false, false},
        {"a[!x]b", "a/b", false, true},
        {"[abc", "[abc", false, true},
        {"Docs/", "docs", true, false},
        {"#x", "#x", false, false},
        {"", ".DS_Store", false, true},
        {"", "x/target", true, true},
    });
}

TEST(SyncIgnore, LineCleanUpEscapesAndLinesWithoutRules) {
    expectCases({
        {"foo   \r", "foo", false, true},
        {"foo \\ ", "foo  ", false, true},   // an escaped space stays, the one after it goes
        {"foo\\ ", "foo ", false, true},
        {"foo\\ ", "foo", false, false},
        {"\\#x", "#x", false, true},
        {"\\!x", "!x", false, true},
        {"*\n\\!x", "!x", false, true},      // not negated: the file's "*" is not undone
        {" lead", " lead", false, true},     // leading spaces belong to the pattern
        {"\tx", "x", false, false},
        {"a\\", "a", false, true},           // a trailing backslash gives nothing
        {"a\\*b", "a*b", false, true},
        {"a\\*b", "axb", false, false},
        {"a?c", "a/c", false, false},
        {"a?c", "a\xC3\xA9" "c", false, true},  // "?" is one character, not one byte
        {"[]x", "[]x", false, true},         // "[" right before "]" is literal
        {"[a-c]x", "bx", false, true},
        {"[^a]x", "ax", false, false},
        {"[\\]x", "\\x", false, true},       // a backslash in a class is itself
        {"a.b", "axb", false, false},        // other characters match only themselves
        {"(a|b)+", "(a|b)+", false, true},
        {"**", "any/thing", false, true},
        {"a/**/b", "a/b", false, true},
        {"x**y", "x/y", false, false},
    });
    for (const char* noRule : {"/", "!", "!/", "#comment", "   ", "", "\r"}) {
        EXPECT_EQ(SyncIgnore::translate(noRule), std::nullopt) << noRule;
    }
    EXPECT_EQ(SyncIgnore("").rules().size(), SyncIgnore::builtinLines.size());
    EXPECT_EQ(SyncIgnore("/\n!\n!/\n# c\n\n").rules().size(), SyncIgnore::builtinLines.size());
    EXPECT_FALSE(SyncIgnore("*").isIgnored("", true));
}

// RE2 in place of the platform's expressions: the differences are on purpose.
TEST(SyncIgnore, RE2TranslationChoices) {
    expectCases({
        {"*.log", "line\nbreak/x.log", false, true},       // "(?:.*/)?" crosses line breaks in names
        {"a*", "a\r\xE2\x80\xA8z", false, true},
        {"foo", "foo\n", false, false},                    // "$" is only the end of the path
        {"[[:alpha:]]x\nkeep", "ax", false, false},        // a class holding "[" gives no rule...
        {"[[:alpha:]]x\nkeep", "keep", false, true},       // ...and the other lines still apply
        {"[a&&b]", "a", false, false},
        {"[a--b]", "a", false, false},
        {"[z-a]\n*.o", "x.o", false, true},                // a line RE2 refuses is dropped
    });
    // Far beyond RE2's memory budget: no rule, and nothing else lost.
    std::string huge;
    for (int i = 0; i < 100000; ++i) huge += "[!a]";
    EXPECT_EQ(SyncIgnore(huge).rules().size(), SyncIgnore::builtinLines.size());
    auto big = SyncIgnore(huge + "\n*.o");
    EXPECT_TRUE(big.isIgnored("x.o", false));
    EXPECT_FALSE(big.isIgnored("abc", false));
}

}  // namespace
