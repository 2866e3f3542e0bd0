// Finding and running the tool among vl-fake copies in temporary folders.

#include <gtest/gtest.h>

#include "VellumarKit/Pools/PoolCLI.hpp"
#include "VellumarKit/Pools/PoolError.hpp"
#include "VellumarKit/Pools/tests/VlFakeFolder.hpp"

namespace {

using namespace vellumar::kit;
using nlohmann::json;
namespace fs = std::filesystem;

const std::vector<std::string> ls{"--provider", "claude", "--json", "ls"};

// Strips white space at the end only, so line breaks inside a message stay. The cast is needed
// because isspace is undefined for a negative char.
std::string failureTrimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// Builds the script for a copy that exits with the given status and writes the text to its
// standard error. The nested braces become JSON objects because each inner list is a pair that
// starts with a string.
json failing(int status, const std::string& text) {
    return {{"tool", {{"*", {{"fault", "exit"}, {"status", status}, {"stderr", text}}}}}};
}

// The executables that ran, in order.
std::vector<std::string> ran(const vlfake::Folder& folder) {
    std::vector<std::string> tools;
    // The first argument is the path the copy was started by, so it can be compared with what
    // copy() returned.
    for (const json& e : folder.logged("argv")) tools.push_back(e["argv"][0]);
    return tools;
}

TEST(PoolCLIResolver, CandidatesAreExecutableFilesEachKeptOnce) {
    vlfake::Folder folder;
    const std::string a = folder.copy("a", json::object()), b = folder.copy("b", json::object());
    const fs::path plain = folder.root() / "plain" / "vl";
    fs::create_directories(plain.parent_path());
    // A new file gets no execute permission from ofstream, which is what rules it out here; its
    // first line plays no part.
    std::ofstream(plain) << "#!/bin/sh\n";
    const fs::path dir = folder.root() / "dir" / "vl";
    fs::create_directories(dir);
    // With all permissions set, a check of the execute bit alone would accept the folder, so the
    // candidate must also be tested for being a file.
    fs::permissions(dir, fs::perms::all);
    const fs::path dangling = folder.root() / "dangling";
    fs::create_symlink(folder.root() / "nowhere", dangling);
    const fs::path link = folder.root() / "link";
    fs::create_symlink(a, link);
    // Candidates come in the order preferred, bundled, fallback. A repeated path keeps its first
    // place: a, a and then b, a, b give a, b. The link to a tool stays under its own path and is
    // not resolved.
    const struct {
        const char* what;
        std::optional<std::string> preferred, bundled;
        std::vector<std::string> fallback;
        std::vector<std::string> candidates;
    } cases[] = {
        {"all three", a, b, {folder.tool().string()}, {a, b, folder.tool().string()}},
        {"the same path twice", a, a, {b, a, b}, {a, b}},
        {"an empty preferred path", std::string(), b, {}, {b}},
        {"none given", std::nullopt, std::nullopt, {}, {}},
        {"a file that is not executable", plain.string(), std::nullopt, {b}, {b}},
        {"a folder named vl", dir.string(), b, {}, {b}},
        {"a dangling link, then a link to a tool", dangling.string(), std::nullopt, {link.string()}, {link.string()}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PoolCLIResolver::candidatePaths(c.preferred, c.bundled, c.fallback), c.candidates) << c.what;
    }
}

TEST(PoolCLIResolver, OldToolsAreSkippedAndFailuresReported) {
    // The texts differ in case, quotes and wording, and an old tool has to be recognised in all
    // three.
    const char* oldTexts[] = {"error: Unrecognized Subcommand 'ACCOUNTS'\n\nUsage: vl <COMMAND>",
                              "vl 0.9: UNRECOGNIZED SUBCOMMAND \"accounts\" (try --help)",
                              "Error: Unknown command 'Accounts' for \"vl\""};
    for (const char* text : oldTexts) {
        SCOPED_TRACE(text);
        vlfake::Folder folder;
        const std::string old = folder.copy("old", failing(2, text));
        // Two old copies in a row show that the walk goes on past more than one.
        const std::string older = folder.copy("older", failing(2, text));
        std::string out = PoolCLIResolver::runAccounts(ls, old, older, {folder.tool().string()}, folder.environment(), nullptr);
        // The two accounts come from the last candidate, whose output is returned as it stands for
        // the caller to decode.
        EXPECT_EQ(PoolSnapshot::decode(out).accounts.size(), 2u);
        EXPECT_EQ(ran(folder), (std::vector<std::string>{old, older, folder.tool().string()}));
        // As the last candidate, an old tool's failure is the result.
        try {
            // With a single candidate there is nothing left to skip to, so its status and its
            // trimmed standard error become the PoolError.
            PoolCLIResolver::runAccounts(ls, old, std::nullopt, {}, folder.environment(), nullptr);
            ADD_FAILURE() << "no error";
        } catch (const PoolError& e) {
            EXPECT_EQ(e.code(), 2);
            EXPECT_EQ(std::string(e.what()), failureTrimmed(text));
        }
    }
}

TEST(PoolCLIResolver, FailuresEndTheWalk) {
    vlfake::Folder folder;
    // White space alone counts as no message, so the general text takes its place while the exit
    // status 4 is kept.
    const std::string quiet = folder.copy("quiet", failing(4, " \n\t "));
    const std::string taken = folder.copy("taken", failing(1, "account work@example.com is already connected\n"));
    const fs::path broken = folder.root() / "broken" / "vl";  // executable, but no program
    fs::create_directories(broken.parent_path());
    std::ofstream(broken) << "not a program";
    fs::permissions(broken, fs::perms::owner_all);
    // In the first two cases a working tool comes second, so a walk that went on after the failure
    // would return a list and reach ADD_FAILURE. When no candidate exists, the code is 127.
    const struct {
        const char* what;
        std::vector<std::string> candidates;
        int code;
        std::string text;
    } cases[] = {
        {"empty standard error", {quiet, folder.tool().string()}, 4, "vl accounts failed"},
        {"a failure that is no old tool", {taken, folder.tool().string()}, 1, "account work@example.com is already connected"},
        {"no candidate", {(folder.root() / "none").string()}, 127, "vl CLI not found; run Vellumar setup first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            PoolCLIResolver::runAccounts(ls, std::nullopt, std::nullopt, c.candidates, folder.environment(), nullptr);
            ADD_FAILURE() << "no error";
        } catch (const PoolError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    // A candidate that cannot be started also ends the walk, although a working tool follows. The
    // LaunchError comes through as it is and is not turned into a PoolError.
    EXPECT_THROW(PoolCLIResolver::runAccounts(ls, broken.string(), std::nullopt, {folder.tool().string()},
                                              folder.environment(), nullptr),
                 platform::process::LaunchError);
    EXPECT_EQ(ran(folder), (std::vector<std::string>{quiet, taken}));  // nothing after a failure
}

TEST(PoolCLIResolver, AGivenEnvironmentReplacesTheInheritedOne) {
    vlfake::Folder folder;
    // The state folder has to be part of the given environment, because the child gets nothing
    // else to find it by.
    const platform::process::Environment given{{"VL_STATE_DIR", folder.state().string()}, {"HOME", "/home/given"}};
    PoolCLIResolver::runAccounts(ls, folder.tool().string(), std::nullopt, {}, given, nullptr);
    // Comparing the whole object shows that no variable of the test process slipped in beside the
    // two given ones.
    EXPECT_EQ(folder.logged("argv").back()["env"], json(given));
    EXPECT_EQ(folder.logged("argv").back()["home"], "/home/given");

    // Absent: the child inherits this process's environment.
    ::setenv("VL_STATE_DIR", folder.state().c_str(), 1);
    ::setenv("VL_POOLS_TEST_MARK", "inherited", 1);
    PoolCLIResolver::runAccounts(ls, folder.tool().string(), std::nullopt, {}, std::nullopt, nullptr);
    ::unsetenv("VL_POOLS_TEST_MARK");
    ::unsetenv("VL_STATE_DIR");
    // Looks at the mark alone, since the inherited environment holds whatever else the test
    // process was started with.
    EXPECT_EQ(folder.logged("argv").back()["env"]["VL_POOLS_TEST_MARK"], "inherited");
}

TEST(PoolControl, TheStatusOfTheFirstToolThatAnswers) {
    vlfake::Folder folder;
    const json status{{"installed", true}, {"running", false}, {"available", true}};
    const std::string refusing = folder.copy("refusing", failing(3, "  \n"));
    const std::string answering = folder.copy("answering", {{"status", status}});
    // Leaves out available, which is optional and comes back as an empty value. The next copy
    // lacks running, which is required, so its status fails to decode.
    const std::string partial = folder.copy("partial", {{"status", {{"installed", true}, {"running", true}}}});
    const std::string broken = folder.copy("broken", {{"status", {{"installed", true}}}});
    // The search folders come from PATH: the refusing copy's, then the answering one's (twice).
    const platform::process::Environment env{
        {"PATH", (folder.root() / "refusing").string() + ":" + (folder.root() / "answering").string() + ":" +
                     (folder.root() / "answering").string()}};
    ::setenv("VL_STATE_DIR", folder.state().c_str(), 1);  // the tools inherit it

    // The first path given answers, so the folders of PATH are not tried, as the log with its
    // single entry shows.
    auto [tool, found] = PoolControl::locateStatus(answering, env, folder.root().string());
    EXPECT_EQ(tool, answering);
    EXPECT_EQ(found, (PoolControl::Status{true, false, true}));
    EXPECT_EQ(ran(folder), std::vector<std::string>{answering});

    // The first path does not exist, so the search moves on to PATH. The refusing copy runs and
    // fails there, and that does not end the search, unlike a failure in runAccounts.
    auto [second, again] = PoolControl::locateStatus((folder.root() / "missing").string(), env, folder.root().string());
    EXPECT_EQ(second, answering);
    // The log keeps growing over the test: the first entry is from the call before, the other two
    // are from this one.
    EXPECT_EQ(ran(folder), (std::vector<std::string>{answering, refusing, answering}));  // each path once

    try {
        // Asked directly, the same copy's failure is thrown. Its blank standard error is replaced
        // by a general text, and the status 3 is kept.
        PoolControl::status(refusing);
        ADD_FAILURE() << "no error";
    } catch (const PoolError& e) {
        EXPECT_EQ(e.code(), 3);
        EXPECT_STREQ(e.what(), "vl daemon pools failed");
    }
    EXPECT_EQ(PoolControl::status(partial), (PoolControl::Status{true, true, std::nullopt}));
    EXPECT_THROW(PoolControl::status(broken), PoolDecodingError);

    EXPECT_EQ(PoolControl::runDaemonPools({"start"}, answering), "pools started\n");
    // The caller passes start alone; runDaemonPools puts daemon and pools in front of it.
    const json start = json(std::vector<std::string>{answering, "daemon", "pools", "start"});
    std::vector<json> commands = folder.logged("argv");
    // Searches the whole log, so the check does not depend on the place of the command among the
    // others.
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [&](const json& e) { return e["argv"] == start; }));
    ::unsetenv("VL_STATE_DIR");
    std::filesystem::remove(folder.socket());  // the router it left stops
}

TEST(PoolControl, AStartWhoseRouterKeepsThePipesReturnsSoonAfterTheToolExits) {
    vlfake::Folder folder;
    // The router started by the tool holds on to the output pipes. A pipe reports its end only
    // when the last writer has closed it, so a reader waiting for that would wait as long as the
    // router lives.
    folder.script({{"tool", {{"daemon start", {{"fault", "holdPipes"}}}}}});
    ::setenv("VL_STATE_DIR", folder.state().c_str(), 1);
    EXPECT_EQ(PoolControl::runDaemonPools({"start"}, folder.tool().string(), PoolControl::startLimit), "pools started\n");
    ::unsetenv("VL_STATE_DIR");
    // The router is still there after the call, so the return did not come from its exit. The
    // socket may be removed only after this check, as that stops the router.
    EXPECT_TRUE(vlfake::listening(folder.socket()));
    std::filesystem::remove(folder.socket());
}

}  // namespace
