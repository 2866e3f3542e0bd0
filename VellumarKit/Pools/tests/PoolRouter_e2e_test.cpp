// The socket client against vl-fake's router, a separate process on a socket under a temporary folder.

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <set>

#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Pools/PoolError.hpp"
#include "VellumarKit/Pools/PoolSocketClient.hpp"
#include "VellumarKit/Pools/tests/VlFakeFolder.hpp"

namespace {

using namespace vellumar::kit;
using nlohmann::json;
using Reply = PoolSocketClient::Reply;

// Used to compare the exact set of keys, so an optional argument without a value must leave its
// key out rather than send null.
std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

TEST(PoolRouter, EveryOpGoesAsOneCompactLineWithExactlyItsKeys) {
    vlfake::Folder folder;
    vlfake::Router router(folder);
    // The cases share one router and its state, so their order matters: acct-1 is removed last
    // because earlier cases use it, and the check after the loop picks the fifth request, the one
    // with a threshold of 0, by its index.
    const struct {
        PoolSocketClient::Request request;
        std::set<std::string> keys;
        // Looks into the snapshot that came with the reply, to show that the router applied the
        // request and did not merely accept it.
        std::function<bool(const PoolSnapshot&)> shows;
    } cases[] = {
        {PoolRequest::snapshot(), {"op"}, [](const PoolSnapshot& s) { return s.accounts.size() == 2; }},
        {PoolRequest::setAccountState("acct-1", PoolAccountState::draining),
         {"op", "accountId", "state"},
         [](const PoolSnapshot& s) { return s.account("acct-1")->state == PoolAccountState::draining; }},
        {PoolRequest::setUseForInference("hub", true), {"op", "accountId", "enabled"},
         [](const PoolSnapshot& s) { return s.account("hub")->useForInference; }},
        {PoolRequest::setPolicy(PoolRoutingPolicy::priority, std::nullopt), {"op", "policy"},
         [](const PoolSnapshot& s) { return s.policy == PoolRoutingPolicy::priority && s.softThreshold == 95; }},
        {PoolRequest::setPolicy(PoolRoutingPolicy::soonest, 0), {"op", "policy", "softThreshold"},
         [](const PoolSnapshot& s) { return s.policy == PoolRoutingPolicy::soonest && s.softThreshold == 0; }},
        {PoolRequest::switchSession("s-1", std::string("hub")), {"op", "sessionId", "accountId"},
         [](const PoolSnapshot& s) {
             return s.sessions[0].mode == PoolSessionRoutingMode::pinned && s.sessions[0].accountId == "hub";
         }},
        {PoolRequest::switchSession("s-1", std::nullopt), {"op", "sessionId"},
         [](const PoolSnapshot& s) { return s.sessions[0].mode == PoolSessionRoutingMode::automatic; }},
        {PoolRequest::renameAccount("acct-1", "Side project", "purple"), {"op", "accountId", "label", "color"},
         [](const PoolSnapshot& s) { return s.account("acct-1")->label == "Side project"; }},
        {PoolRequest::reorderAccounts({"acct-1", "hub"}), {"op", "order"},
         [](const PoolSnapshot& s) { return s.accounts[0].id == "acct-1"; }},
        {PoolRequest::setExposeLegacyEnvs(true), {"op", "enabled"},
         [](const PoolSnapshot& s) { return s.exposeLegacyEnvs; }},
        {PoolRequest::removeAccount("acct-1"), {"op", "accountId"},
         [](const PoolSnapshot& s) { return !s.account("acct-1"); }},
    };
    for (const auto& c : cases) {
        const std::string op = c.request.at("op");
        SCOPED_TRACE(op);
        // Counted before each send, so the check below also catches a request that was sent twice.
        const std::size_t before = folder.logged("request").size();
        std::optional<Reply> reply = PoolSocketClient::send(c.request, folder.socket());
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->ok) << reply->error.value_or("");
        ASSERT_TRUE(reply->snapshot);
        EXPECT_TRUE(c.shows(*reply->snapshot));

        std::vector<json> requests = folder.logged("request");
        ASSERT_EQ(requests.size(), before + 1);
        const std::string line = requests.back()["request"];
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        // The line feed ends the request, so a second one inside the body would cut it in two for
        // a reader that goes by lines.
        const std::string body = line.substr(0, line.size() - 1);
        EXPECT_EQ(body.find('\n'), std::string::npos);
        const json sent = json::parse(body);
        EXPECT_TRUE(sent.is_object());
        // dump() without an indent writes no spaces and, as this json type sorts its keys, parsing
        // and dumping again gives back the same text only if the client wrote it in that form.
        EXPECT_EQ(body, sent.dump()) << "not compact";
        EXPECT_EQ(keysOf(sent), c.keys);
        EXPECT_EQ(sent, json(c.request));
    }
    // A softThreshold is an integer on the wire; refusals come back as such.
    EXPECT_EQ(json::parse(std::string(folder.logged("request")[4]["request"]))["softThreshold"], 0);
    // One known op with an unknown account, and one op the router does not know. Both give a reply
    // with ok false and a text, not an exception or an empty result.
    for (const auto& request : {PoolRequest::removeAccount("nobody"), PoolSocketClient::Request{{"op", "fly"}}}) {
        std::optional<Reply> reply = PoolSocketClient::send(request, folder.socket());
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        EXPECT_FALSE(reply->snapshot);
        EXPECT_TRUE(reply->error && !reply->error->empty());
    }
}

TEST(PoolRouter, EveryScriptedReplyGivesItsResult) {
    vlfake::Folder folder;
    vlfake::Router router(folder);
    // absent is an empty result without an exception, undecodable is a PoolDecodingError, and the
    // two refusals are real replies with ok false, told apart by whether an error text came along.
    enum class Outcome { usable, refusedWithText, refusedBare, absent, undecodable };
    // The pairs mark the borders. A reply may end by a line feed or by the close, but bytes after
    // the line feed spoil it. An answer after 0.5 seconds is in time and one after 4 is not.
    // Silence gives no result, while a reply that began and never became whole is a decoding
    // error.
    const struct {
        const char* what;
        json fault;
        Outcome outcome;
    } cases[] = {
        {"a plain reply", json::object(), Outcome::usable},
        {"in chunks with pauses", {{"fault", "chunks"}, {"chunk", 100}, {"pauseMs", 10}}, Outcome::usable},
        {"no line feed, then closed", {{"fault", "noLineFeed"}}, Outcome::usable},
        {"over 8192 bytes", {{"fault", "large"}, {"bytes", 100000}}, Outcome::usable},
        {"bytes after the line feed", {{"fault", "trailing"}}, Outcome::undecodable},
        {"ok false with an error", {{"fault", "refuse"}, {"error", "pool is busy"}}, Outcome::refusedWithText},
        {"ok false without an error", {{"fault", "refuseBare"}}, Outcome::refusedBare},
        {"null snapshot without ok", {{"fault", "nullSnapshot"}}, Outcome::undecodable},
        {"garbage", {{"fault", "garbage"}}, Outcome::undecodable},
        {"never answers", {{"fault", "silent"}}, Outcome::absent},
        {"closes before reading", {{"fault", "closeFirst"}}, Outcome::absent},
        {"answers within the read time", {{"fault", "delay"}, {"seconds", 0.5}}, Outcome::usable},
        {"answers after the read time", {{"fault", "delay"}, {"seconds", 4}}, Outcome::absent},
        {"one byte a second without a line feed", {{"fault", "dribble"}}, Outcome::undecodable},
        {"5 MiB without a line feed", {{"fault", "flood"}, {"bytes", 5 << 20}}, Outcome::undecodable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the script while the router runs; it takes up the new fault without a restart,
        // so one router serves all the cases.
        folder.script({{"router", {{"*", c.fault}}}});
        std::optional<Reply> reply;
        bool undecodable = false;
        try {
            reply = PoolSocketClient::send(PoolRequest::snapshot(), folder.socket());
        } catch (const PoolDecodingError&) {
            undecodable = true;
        }
        switch (c.outcome) {
            case Outcome::usable:
                ASSERT_TRUE(reply);
                EXPECT_TRUE(reply->ok);
                EXPECT_TRUE(reply->snapshot && reply->snapshot->accounts.size() == 2);
                break;
            case Outcome::refusedWithText:
                ASSERT_TRUE(reply);
                // Compares the whole reply: the router's text comes through unchanged and no
                // snapshot is made up.
                EXPECT_EQ(*reply, (Reply{false, std::nullopt, "pool is busy"}));
                break;
            case Outcome::refusedBare:
                ASSERT_TRUE(reply);
                EXPECT_EQ(*reply, (Reply{false, std::nullopt, std::nullopt}));
                break;
            case Outcome::absent:
                // A throw would leave reply empty too, so the flag is needed to tell no answer
                // from a bad one.
                EXPECT_FALSE(undecodable);
                EXPECT_FALSE(reply);
                break;
            case Outcome::undecodable:
                EXPECT_TRUE(undecodable);
                break;
        }
    }
    // The flood stopped at the cap: the router could not hand over all of it.
    ASSERT_TRUE(vlfake::waitFor([&] { return !folder.logged("flood").empty(); }));
    const std::size_t sent = folder.logged("flood")[0]["flood"];
    // The count is what the router managed to hand over. The lower bound shows that the client
    // read on until close to its cap, and the upper one, 5242880, that it did not take the whole
    // flood.
    EXPECT_GE(sent, PoolSocketClient::maxReplyBytes - 65536);
    EXPECT_LT(sent, std::size_t{5} << 20);
}

// Three states of the path are tried: no file, a socket file that nobody serves, and a regular
// file. Each gives an empty result rather than an exception, so callers can treat them alike.
TEST(PoolRouter, AStaleOrMissingSocketIsNoRouter) {
    vlfake::Folder folder;
    std::filesystem::create_directories(folder.socket().parent_path());
    EXPECT_FALSE(PoolSocketClient::send(PoolRequest::snapshot(), folder.socket()));  // missing

    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, folder.socket().c_str());
    // bind() creates the socket file, and as no listen() follows, a connect to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // the file stays, with no listener
    // Makes sure the file is still there; otherwise the next send would only repeat the missing
    // case.
    ASSERT_TRUE(std::filesystem::is_socket(folder.socket()));
    EXPECT_FALSE(PoolSocketClient::send(PoolRequest::snapshot(), folder.socket()));

    std::filesystem::remove(folder.socket());
    std::ofstream(folder.socket()) << "not a socket";
    EXPECT_FALSE(PoolSocketClient::send(PoolRequest::snapshot(), folder.socket()));
}

TEST(PoolRouter, PathsOfUpTo107BytesAreTried) {
    // On Linux sun_path has 108 bytes. A path of 107 leaves room for the closing null byte, and
    // one of 108 does not.
    for (std::size_t length : {std::size_t{107}, std::size_t{108}}) {
        SCOPED_TRACE(length);
        // The state folder's name is padded so that <state>/pools/claude/control.sock has the length.
        vlfake::Folder probe;
        // Measures the path without a state folder and adds 1 for the slash that the folder's name
        // brings. If that makes 60, a name of 47 letters gives 107 and one of 48 gives 108.
        const std::size_t fixed = (probe.root() / "pools" / "claude" / "control.sock").string().size() + 1;
        ASSERT_LT(fixed, length);
        vlfake::Folder folder(std::string(length - fixed, 's'));
        // Holds only if both temporary roots have names of the same length, so it is checked
        // before the result is relied on.
        ASSERT_EQ(folder.socket().string().size(), length);
        vlfake::Router router(folder);
        std::optional<Reply> reply = PoolSocketClient::send(PoolRequest::snapshot(), folder.socket());
        if (length == 107) {
            ASSERT_TRUE(reply);
            EXPECT_TRUE(reply->ok);
            EXPECT_EQ(folder.logged("request").size(), 1u);
        } else {
            EXPECT_FALSE(reply);
            // Shows that nothing reached the router, which an empty reply alone would not prove.
            EXPECT_TRUE(folder.logged("request").empty()) << "connected";
        }
    }
}

TEST(PoolRouter, WritingToAPeerThatHasClosedFailsWithoutKillingTheProcess) {
    struct sigaction standard{}, previous{};
    // The default action for SIGPIPE ends the process. It is set here because a test runner may
    // have left the signal ignored, and then the test would pass whatever the client does.
    standard.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGPIPE, &standard, &previous), 0);
    int pair[2];
    // With one end of a pair closed, the write fails for certain and does not depend on when a
    // router closes.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    try {
        // exchange() works on a descriptor that is already connected, so no path or connect is
        // involved; the test closes the descriptor itself.
        PoolSocketClient::exchange(pair[0], PoolRequest::snapshot());
        ADD_FAILURE() << "no error";
    } catch (const PoolError& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_STREQ(e.what(), "Failed to write to pool router socket");
        EXPECT_EQ(PoolError::domain, "Vellumar.Pools");
    }
    ::close(pair[0]);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(PoolRouter, ARequestThatIsNoJSONTextFailsWithTheSerialisersError) {
    vlfake::Folder folder;
    vlfake::Router router(folder);
    // The byte 0xff cannot occur in UTF-8, so building the request works but turning it into text
    // throws. The exception reaches the caller as it is and is not turned into a PoolError or an
    // empty result.
    EXPECT_THROW(PoolSocketClient::send(PoolRequest::renameAccount("acct-1", "bad \xff", "red"), folder.socket()),
                 nlohmann::json::type_error);
    // The text has to be complete before any of it is sent, so the router sees not even part of a
    // line.
    EXPECT_TRUE(folder.logged("request").empty());
}

TEST(PoolRouter, AListenerOfAnotherUserIsNoRouter) {
    // Only a process with the needed privileges can give its child another uid.
    if (::geteuid() != 0) GTEST_SKIP() << "starting a router as uid 65534 needs root";
    vlfake::Folder folder;
    // Everything the router needs is open to it: the folders it works in and its copy of the fake.
    std::filesystem::permissions(folder.root(), std::filesystem::perms::all);
    for (const auto& dir : {folder.state(), folder.state() / "fake", folder.socket().parent_path()}) {
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::all);
    }
    // Kept in the parent's scope so that the strings outlive the pointers handed to execve().
    std::vector<std::string> env;
    for (const auto& [k, v] : folder.environment()) env.push_back(k + "=" + v);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves by execve or _exit, so it does not go on into the rest of the test or run
    // the parent's exit handlers.
    if (pid == 0) {
        const gid_t nobody = 65534;
        // The order matters: groups first, then the gid, and the uid last, because once the uid is
        // no longer root the process may not change the others.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(125);
        }
        // Holds pointers into env, and execve() needs the null entry to find the end.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string tool = folder.tool().string();
        char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>("router"),
                        const_cast<char*>("--provider"), const_cast<char*>("claude"), nullptr};
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    // A failed ASSERT returns from the test early, so the router is ended and reaped by a
    // destructor. Being declared after folder, it runs before the folder's own destructor.
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    // Without this wait the sends could come back empty because no router is there yet, which
    // would prove nothing about its user.
    ASSERT_TRUE(vlfake::waitFor([&] { return vlfake::listening(folder.socket()); }));
    struct stat st{};
    ASSERT_EQ(::stat(folder.socket().c_str(), &st), 0);
    // Confirms the setup: the socket file really belongs to the other user.
    ASSERT_EQ(st.st_uid, 65534u);

    platform::log::CaptureLogs logs;
    EXPECT_FALSE(PoolSocketClient::send(PoolRequest::snapshot(), folder.socket()));
    EXPECT_FALSE(PoolSocketClient::send(PoolRequest::snapshot(), folder.socket()));
    std::vector<std::string> lines = logs->messages("pools");
    // Two sends but one line: the second refusal adds nothing to the log, so repeated polling does
    // not fill it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("uid 65534"), std::string::npos) << lines[0];
    // The peer's user is checked before the request is written, so a stranger's router never sees
    // its content.
    EXPECT_TRUE(folder.logged("request").empty());
}

TEST(PoolRouter, TheSocketPathFollowsTheStateFolderOrTheRealHome) {
    // VL_STATE_DIR comes first and may be relative, while XDG_DATA_HOME counts only if it is
    // absolute: "data" falls back to the home folder. That home is the one passed in, not the HOME
    // variable, so /elsewhere does not appear in the path.
    const struct {
        platform::process::Environment environment;
        const char* path;
    } cases[] = {
        {{{"VL_STATE_DIR", "/srv/vl"}}, "/srv/vl/pools/claude/control.sock"},
        {{{"VL_STATE_DIR", "relative/state"}}, "relative/state/pools/claude/control.sock"},
        {{{"VL_STATE_DIR", ""}, {"HOME", "/elsewhere"}}, "/home/real/.local/share/Vellumar/pools/claude/control.sock"},
        {{{"XDG_DATA_HOME", "/data"}}, "/data/Vellumar/pools/claude/control.sock"},
        {{{"XDG_DATA_HOME", "data"}}, "/home/real/.local/share/Vellumar/pools/claude/control.sock"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PoolSocketClient::defaultSocketURL(PoolProvider::claude, c.environment, "/home/real").string(), c.path);
    }
    // The provider's name is a folder of its own in the path, so each provider's router has a
    // separate socket.
    EXPECT_EQ(PoolSocketClient::defaultSocketURL(PoolProvider::antigravity, {{"VL_STATE_DIR", "/s"}}, "/h").string(),
              "/s/pools/antigravity/control.sock");
}

}  // namespace
