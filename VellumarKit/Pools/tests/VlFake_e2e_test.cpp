// vl-fake as the vl tool: its accounts and daemon commands, on the same pools its router serves.

#include <gtest/gtest.h>

#include "VellumarKit/Pools/PoolSocketClient.hpp"
#include "VellumarKit/Pools/tests/VlFakeFolder.hpp"

namespace {

using namespace vellumar::kit;
using nlohmann::json;
using Check = std::function<bool(const PoolSnapshot&)>;

// The words go after the fixed options, so accounts({"drain", "acct-1"}) gives "accounts
// --provider claude --json drain acct-1". Folder::run adds the executable itself.
std::vector<std::string> accounts(std::vector<std::string> words) {
    std::vector<std::string> args{"accounts", "--provider", "claude", "--json"};
    args.insert(args.end(), words.begin(), words.end());
    return args;
}

// What the tool printed, decoded; fails the test when it did not succeed.
PoolSnapshot snapshotOf(const platform::process::Result& result) {
    // A non-fatal check, since gtest's ASSERT macros can't be used in a function that returns a
    // value. After a failed exit code the output is still decoded, and what isn't a pool then
    // throws out of the test.
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    return PoolSnapshot::decode(result.standardOutput);
}

TEST(VlFake, EveryAccountsCommandPrintsTheChangedPool) {
    vlfake::Folder folder;
    // Nothing has been set yet, so this first "ls" gives the fake's own starting pool. It is
    // changed in two places and written back: the first case below then shows that the tool reads
    // what setPool() wrote, and "setup" has an uninstalled pool to change.
    PoolSnapshot start = PoolSnapshot::decode(folder.run(accounts({"ls"})).standardOutput);
    start.accounts[1].authHealth = PoolAuthHealth::reauthNeeded;
    start.installed = false;
    folder.setPool(start);
    // The cases run from top to bottom on one folder, each on the pool the one before left. "add"
    // makes the third account, "reorder" and "remove" name it as acct-3, and "remove" brings the
    // count back to 2; "hub-inference off" and "switch auto" likewise undo the case above them.
    // Moving or dropping a case can break later ones.
    const struct {
        std::vector<std::string> words;
        Check shows;
    } cases[] = {
        {{"ls"}, [](const PoolSnapshot& s) { return s.accounts.size() == 2 && !s.installed; }},
        {{"drain", "acct-1"}, [](const PoolSnapshot& s) { return s.account("acct-1")->state == PoolAccountState::draining; }},
        {{"pause", "acct-1"}, [](const PoolSnapshot& s) { return s.account("acct-1")->state == PoolAccountState::paused; }},
        {{"enable", "acct-1"}, [](const PoolSnapshot& s) { return s.account("acct-1")->state == PoolAccountState::active; }},
        {{"hub-inference", "on"}, [](const PoolSnapshot& s) { return s.controlAccount()->useForInference; }},
        {{"hub-inference", "off"}, [](const PoolSnapshot& s) { return !s.controlAccount()->useForInference; }},
        {{"policy", "priority"}, [](const PoolSnapshot& s) { return s.policy == PoolRoutingPolicy::priority; }},
        {{"policy", "soonest", "--soft-threshold", "80"},
         [](const PoolSnapshot& s) { return s.policy == PoolRoutingPolicy::soonest && s.softThreshold == 80; }},
        {{"switch", "s-1", "hub"},
         [](const PoolSnapshot& s) { return s.sessions[0].mode == PoolSessionRoutingMode::pinned && s.sessions[0].accountId == "hub"; }},
        {{"switch", "s-1", "auto"}, [](const PoolSnapshot& s) { return s.sessions[0].mode == PoolSessionRoutingMode::automatic; }},
        {{"rename", "acct-1", "Side project", "--color", "purple"},
         [](const PoolSnapshot& s) { return s.account("acct-1")->label == "Side project" && s.account("acct-1")->color == "purple"; }},
        {{"reauth", "acct-1", "--incognito", "--browser", "chrome", "--print-url"},
         [](const PoolSnapshot& s) { return s.account("acct-1")->authHealth == PoolAuthHealth::valid; }},
        {{"add", "--color", "teal", "--name", "Spare", "--print-url"},
         [](const PoolSnapshot& s) { return s.accounts.size() == 3 && s.accounts[2].label == "Spare" && s.accounts[2].color == "teal"; }},
        {{"reorder", "acct-3", "acct-1", "hub"},
         [](const PoolSnapshot& s) { return s.accounts[0].id == "acct-3" && s.accounts[2].id == "hub"; }},
        {{"remove", "acct-3"}, [](const PoolSnapshot& s) { return s.accounts.size() == 2 && !s.account("acct-3"); }},
        {{"expose-legacy", "on"}, [](const PoolSnapshot& s) { return s.exposeLegacyEnvs; }},
        {{"setup", "--workspace", "/home/u/pool"},
         [](const PoolSnapshot& s) { return s.installed && s.workspace == "/home/u/pool"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0]);
        PoolSnapshot shown = snapshotOf(folder.run(accounts(c.words)));
        EXPECT_TRUE(c.shows(shown));
        // The second run is a new process, so an equal pool means the change was stored in the
        // state folder and not merely printed by the command that made it.
        EXPECT_EQ(shown, snapshotOf(folder.run(accounts({"ls"}))));  // kept
    }
    // "link" prints an object with a url instead of a pool, so its output is parsed as plain JSON
    // and not through snapshotOf().
    auto link = folder.run(accounts({"link", "--copy"}));
    EXPECT_EQ(link.exitCode, 0);
    EXPECT_TRUE(json::parse(link.standardOutput)["url"].is_string());
    // logged() reads the log from its beginning, so this is the total for the whole test. A
    // command added above that also logs a clipboard entry changes the number.
    EXPECT_EQ(folder.logged("clipboard").size(), 2u);

    // Every command line is logged with its HOME.
    std::vector<json> commands = folder.logged("argv");
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back()["argv"], json(std::vector<std::string>{folder.tool().string(), "accounts", "--provider",
                                                                      "claude", "--json", "link", "--copy"}));
    // The tool inherits this process's environment through Folder::environment(), so both see the
    // same HOME. When it is unset the entry is expected to hold null, which is what json() makes.
    EXPECT_EQ(commands.back()["home"], std::getenv("HOME") ? json(std::getenv("HOME")) : json());

    // Three ways to be wrong: a known command with an unknown account, an unknown command, and a
    // known command with a value it doesn't take. Only a nonzero exit code and some error text are
    // required, not their exact values.
    for (const auto& bad : {std::vector<std::string>{"drain", "nobody"}, {"fly"}, {"hub-inference", "maybe"}}) {
        auto result = folder.run(accounts(bad));
        EXPECT_NE(result.exitCode, 0) << bad[0];
        EXPECT_FALSE(result.standardError.empty());
    }
}

// Checks both directions: a change made through the socket shows in the tool, and one made by the
// tool shows through the socket. The router is declared after the folder, so it is destroyed first
// and its process is killed before its files are removed. Its constructor returns once the socket
// accepts connections, so the request can follow at once.
TEST(VlFake, TheRouterAndTheToolShareThePool) {
    vlfake::Folder folder;
    vlfake::Router router(folder);
    auto reply = PoolSocketClient::send(PoolRequest::setAccountState("acct-1", PoolAccountState::paused), folder.socket());
    // Fatal, since the snapshot is dereferenced below. The order matters too: the reply is tested
    // before its fields.
    ASSERT_TRUE(reply && reply->ok && reply->snapshot);
    PoolSnapshot listed = snapshotOf(folder.run(accounts({"ls"})));
    EXPECT_EQ(listed.account("acct-1")->state, PoolAccountState::paused);
    EXPECT_EQ(listed, *reply->snapshot);

    // Called for its exit code check alone; the printed pool isn't needed. The router was already
    // running, so the next reply has to include a change another process made after it started.
    snapshotOf(folder.run(accounts({"rename", "hub", "Main", "--color", "gold"})));
    reply = PoolSocketClient::send(PoolRequest::snapshot(), folder.socket());
    ASSERT_TRUE(reply && reply->snapshot);
    EXPECT_EQ(reply->snapshot->account("hub")->label, "Main");
}

TEST(VlFake, DaemonPoolsStatusPrintsWhatTheScriptSets) {
    vlfake::Folder folder;
    const struct {
        json status;
        bool installed, running;
        std::optional<bool> available;
    } cases[] = {
        {{{"installed", true}, {"running", false}, {"available", true}}, true, false, true},
        {{{"installed", false}, {"running", false}}, false, false, std::nullopt},
        {{{"installed", true}, {"running", true}, {"available", false}, {"extra", 1}}, true, true, false},
    };
    for (const auto& c : cases) {
        // The script is replaced before each run. The whole object is compared, so a key the
        // script leaves out, such as "available" in the second case, must not be filled in, and an
        // unknown one such as "extra" must be passed on.
        folder.script({{"status", c.status}});
        auto result = folder.run({"daemon", "pools", "status", "--json"});
        ASSERT_EQ(result.exitCode, 0) << result.standardError;
        EXPECT_EQ(json::parse(result.standardOutput), c.status);
    }
    // A string is printed as it stands, without JSON quotes or a newline, which lets a test
    // produce status output that isn't JSON.
    folder.script({{"status", "not a status"}});
    EXPECT_EQ(folder.run({"daemon", "pools", "status", "--json"}).standardOutput, "not a status");

    // Unscripted, "running" tells whether the router answers; "start" leaves one that does.
    folder.script(json::object());
    // Each call runs the tool anew, so it reports the router as it is at that moment: not running
    // before "start", running after it.
    auto status = [&] { return json::parse(folder.run({"daemon", "pools", "status", "--json"}).standardOutput); };
    EXPECT_EQ(status(), (json{{"installed", true}, {"running", false}, {"available", true}}));
    auto started = folder.run({"daemon", "pools", "start"});
    ASSERT_EQ(started.exitCode, 0) << started.standardError;
    EXPECT_EQ(status()["running"], true);
    auto reply = PoolSocketClient::send(PoolRequest::snapshot(), folder.socket());
    EXPECT_TRUE(reply && reply->ok);
    // The detached router stops once its socket is gone.
    std::filesystem::remove(folder.socket());
}

TEST(VlFake, TheToolsScriptedFailures) {
    vlfake::Folder folder;
    // Entries are chosen by the accounts command word, with "*" for those that have none of their
    // own, here "drain". An "exit" fault without a status exits with 1, as "add" shows, and the
    // error text gets a newline at its end.
    folder.script({{"tool",
                    {{"ls", {{"fault", "exit"}, {"status", 3}, {"stderr", "error: unrecognized subcommand 'accounts'"}}},
                     {"add", {{"fault", "exit"}, {"stderr", "account work@example.com is already connected"}}},
                     {"*", {{"fault", "garbage"}}}}}});
    auto ls = folder.run(accounts({"ls"}));
    EXPECT_EQ(ls.exitCode, 3);
    EXPECT_EQ(ls.standardError, "error: unrecognized subcommand 'accounts'\n");
    auto add = folder.run(accounts({"add", "--color", "red"}));
    EXPECT_EQ(add.exitCode, 1);
    EXPECT_NE(add.standardError.find("already connected"), std::string::npos);
    auto other = folder.run(accounts({"drain", "acct-1"}));
    EXPECT_EQ(other.exitCode, 0);
    // Exit code 0 doesn't prove that the output is a pool: garbage has to come out of decode() as
    // a PoolDecodingError.
    EXPECT_THROW(PoolSnapshot::decode(other.standardOutput), PoolDecodingError);
}

}  // namespace
