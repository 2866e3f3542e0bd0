/*
 * Writes a small info file into a temporary folder, loads it with Bundle::load, and checks that a
 * typed lookup answers only for a value of that JSON type. The second case covers an absent and a
 * malformed file, then swaps the process-wide main bundle.
 */
#include <gtest/gtest.h>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "TempFolder.hpp"

using platform::bundle::Bundle;

TEST(Bundle, ReadsTheInfoFileBesideTheExecutableWithTypedLookups) {
    TempFolder tmp;
    platform::files::writeAtomically(tmp / Bundle::infoFileName, R"({
        "CFBundleIdentifier": "com.example.vellumar", "CFBundleShortVersionString": "1.4.0",
        "VLAppGroup": "$(TEAM).group", "VLUpdatesEnabled": "YES", "SUEnableAutomaticChecks": true,
        "SUScheduledCheckInterval": 86400, "Half": 1.5, "Text": "86400"})");
    std::filesystem::create_directories(tmp / "Resources/cli");
    platform::files::writeAtomically(tmp / "Resources/cli/vl", "#!/bin/sh\n");
    Bundle b = Bundle::load(tmp.path());
    EXPECT_EQ(b.identifier(), "com.example.vellumar");
    EXPECT_EQ(b.string("VLAppGroup"), "$(TEAM).group");
    EXPECT_EQ(b.string("SUEnableAutomaticChecks"), std::nullopt);
    EXPECT_EQ(b.boolean("SUEnableAutomaticChecks"), true);
    // The string "YES" is not a JSON boolean, so the lookup gives nullopt instead of converting
    // it; the integer lookup treats the string "86400" the same way.
    EXPECT_EQ(b.boolean("VLUpdatesEnabled"), std::nullopt);
    EXPECT_EQ(b.integer("SUScheduledCheckInterval"), 86400);
    EXPECT_EQ(b.integer("Half"), std::nullopt);
    EXPECT_EQ(b.integer("Text"), std::nullopt);
    EXPECT_EQ(b.object("Missing"), std::nullopt);
    EXPECT_EQ(b.resource("vl", "cli"), tmp / "Resources/cli/vl");
    // The file lies in the cli subfolder, and a lookup without that subfolder does not search for
    // it there.
    EXPECT_EQ(b.resource("vl"), std::nullopt);
}

TEST(Bundle, AMissingOrMalformedInfoFileIsAnEmptyDictionaryAndMainCanBeReplaced) {
    TempFolder tmp;
    EXPECT_TRUE(Bundle::load(tmp.path()).infoDictionary().empty());
    platform::files::writeAtomically(tmp / Bundle::infoFileName, "[1, 2");
    EXPECT_TRUE(Bundle::load(tmp.path()).infoDictionary().is_object());
    EXPECT_EQ(Bundle::load(tmp.path()).identifier(), "");
    // Has to come before overrideMain, because nothing here puts the default main bundle back.
    EXPECT_EQ(Bundle::main().bundlePath(), Bundle::executableFolder());
    Bundle::overrideMain(Bundle(tmp.path(), {{"CFBundleIdentifier", "test.id"}}));
    EXPECT_EQ(Bundle::main().identifier(), "test.id");
}
