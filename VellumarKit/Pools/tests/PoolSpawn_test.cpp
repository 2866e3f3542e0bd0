/*
 * Checks the functions below the spawn server one at a time, with real files but no tmux started.
 * A request is a JSON file that serve() moves from x.request to x.claimed, decodes, checks with
 * rejection(), hands to a run function and answers in x.result. The announcement half covers who
 * may write app.json and when an existing one gives way. The run, liveness and announce steps are
 * passed in as functions, so the tests can count calls, force failures and pretend that a process
 * is alive.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "Platform/Defaults/UserDefaults.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/tests/Forked.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Pools/tests/SpawnFolder.hpp"

namespace {

using namespace spawntest;
using vellumar::kit::PoolDecodingError;
using vellumar::kit::PoolSpawnRequest;
using Kind = PoolSpawn::Announcement::Kind;

// A run function that records what reaches it and starts nothing.
struct Recorder {
    // The function that run() returns keeps a pointer to this object, so the Recorder must outlive
    // it and must not be moved meanwhile. status is read at each call, so a value set after run()
    // still counts.
    std::vector<PoolSpawnRequest> runs;
    std::int32_t status = 0;
    PoolSpawn::Run run() {
        return [this](const PoolSpawnRequest& request) {
            runs.push_back(request);
            return status;
        };
    }
};

// The fixed part fills args[0] to args[3], and more begins at args[4]. With the default, args is
// -S, socket, new-session, -d, -s, main, which puts the session name at args[5].
PoolSpawnRequest tmuxRequest(const std::string& socket, std::vector<std::string> more = {"-s", "main"},
                             std::map<std::string, std::string> env = {}, std::string program = "/usr/bin/tmux") {
    std::vector<std::string> args{"-S", socket, "new-session", "-d"};
    args.insert(args.end(), more.begin(), more.end());
    return PoolSpawnRequest{std::move(program), std::move(args), std::move(env)};
}

TEST(PoolSpawnRecords, RequestsDecodeStrictlyAndOutcomesLeaveOutWhatIsAbsent) {
    // The unknown member "more" is ignored, and an equals sign is fine in an environment value,
    // though not in a name.
    EXPECT_EQ(PoolSpawnRequest::decode(R"({"program":"/usr/bin/tmux","args":["-S","x"],"env":{"A":"b=c"},"more":1})"),
              (PoolSpawnRequest{"/usr/bin/tmux", {"-S", "x"}, {{"A", "b=c"}}}));
    struct Case {
        std::string text;
        std::string error;
    };
    // Strict means that a missing member, a repeated key and a wrong type are errors which name
    // the place. A NUL is refused in the program, the arguments, and the names and values of the
    // environment: C strings end at a NUL, so exec would get a shorter text than the one that was
    // checked.
    const std::vector<Case> cases{
        {R"({"program":"/usr/bin/tmux","args":[]})", "missing field \"env\""},
        {R"({"program":"/usr/bin/tmux","args":[],"env":{"A":"1","A":"2"}})", "env: duplicate field \"A\""},
        {R"({"program":"/usr/bin/tmux","args":[1],"env":{}})", "args[0]: invalid type: integer, expected a string"},
        {R"({"program":"/usr/bin/tmux\u0000x","args":[],"env":{}})", "request holds a NUL character"},
        {R"({"program":"/usr/bin/tmux","args":["a\u0000"],"env":{}})", "request holds a NUL character"},
        {R"({"program":"/usr/bin/tmux","args":[],"env":{"A\u0000B":"x"}})", "request holds a NUL character"},
        {R"({"program":"/usr/bin/tmux","args":[],"env":{"A":"x\u0000"}})", "request holds a NUL character"},
    };
    for (const Case& c : cases) {
        try {
            PoolSpawnRequest::decode(c.text);
            ADD_FAILURE() << c.text << " decoded";
        } catch (const PoolDecodingError& error) {
            EXPECT_EQ(error.what(), c.error) << c.text;
        }
    }

    // Absent members are left out rather than written as null. A refusal differs from a failure in
    // two ways: the error gets the prefix "rejected: ", and the member "rejected" is there.
    EXPECT_EQ(started(1).encode(), R"({"ok":true,"status":1})");
    EXPECT_EQ(refused("x").encode(), R"({"ok":false,"error":"rejected: x","rejected":true})");
    EXPECT_EQ(failed("y").encode(), R"({"ok":false,"error":"y"})");
    for (const PoolSpawnOutcome& outcome : {started(-3), refused("x"), failed("y")})
        EXPECT_EQ(PoolSpawnOutcome::decode(outcome.encode()), outcome);
    // Only "ok" is required. The other three may be absent and then decode to nullopt, while the
    // text below without "ok" throws.
    EXPECT_EQ(PoolSpawnOutcome::decode(R"({"ok":false})"), (PoolSpawnOutcome{false, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_THROW(PoolSpawnOutcome::decode(R"({"status":0})"), PoolDecodingError);
}

TEST(PoolSpawnChecks, SocketNamesAndTheTmuxSetting) {
    // Accepted are tmux- followed by main, b, c or d, and s- followed by exactly twelve lowercase
    // hexadecimal digits, both with the ending .sock.
    for (const char* name : {"tmux-main.sock", "tmux-b.sock", "tmux-c.sock", "tmux-d.sock", "s-0123456789ab.sock"})
        EXPECT_TRUE(PoolSpawn::isPoolSocketName(name)) << name;
    // Near misses: uppercase digits, eleven digits, thirteen digits, a letter after d, a longer
    // ending and another prefix.
    for (const char* name : {"s-0123456789AB.sock", "s-0123456789a.sock", "s-0123456789abc.sock", "tmux-e.sock",
                             "s-0123456789ab.socket", "x-0123456789ab.sock", ""})
        EXPECT_FALSE(PoolSpawn::isPoolSocketName(name)) << name;

    TempFolder tmp;
    platform::defaults::UserDefaults defaults(tmp / "defaults.json");
    EXPECT_EQ(PoolSpawn::allowedTmux(defaults), PoolSpawn::fixedTmux);
    EXPECT_TRUE(PoolSpawn::fixedTmux.contains("/usr/bin/tmux"));
    // A setting counts only as an absolute path without a ".." component. Anything else leaves the
    // fixed set as it is instead of raising an error.
    for (const char* ignored : {"tools/tmux", "/opt/../bin/tmux", "/opt/tools/..", ""}) {
        defaults.set(PoolSpawn::tmuxSettingKey, ignored);
        EXPECT_EQ(PoolSpawn::allowedTmux(defaults), PoolSpawn::fixedTmux) << ignored;
    }
    // A value of another type is ignored in the same way as an unusable path.
    defaults.set(PoolSpawn::tmuxSettingKey, 7);
    EXPECT_EQ(PoolSpawn::allowedTmux(defaults), PoolSpawn::fixedTmux);
    defaults.set(PoolSpawn::tmuxSettingKey, "/opt/tools/tmux");
    // The setting adds one path to the fixed ones; it does not replace them.
    std::set<std::string> expected = PoolSpawn::fixedTmux;
    expected.insert("/opt/tools/tmux");
    EXPECT_EQ(PoolSpawn::allowedTmux(defaults), expected);

    EXPECT_EQ(PoolSpawn::poolsDirectory(vellumar::kit::AppGroupLayout(tmp / "data")), tmp / "data" / "claude-pools");
    EXPECT_EQ(PoolSpawn::directory(tmp / "p"), tmp / "p" / "app-spawn");
}

TEST(PoolSpawnChecks, TheTestsRunInOrderAndTheFirstRefusalIsTheText) {
    TempFolder tmp;
    const fs::path pools = tmp / "claude-pools";
    // The folder exists, so the request for a socket inside it is refused for its place and not
    // because the path is missing.
    fs::create_directories(pools / "sub");
    fs::create_directories(tmp / "bin");
    writeFile(tmp / "bin" / "tmux", "", 0755);
    fs::create_symlink(tmp / "bin" / "tmux", tmp / "link-to-tmux");
    // Holds the target of link-to-tmux but not the link. The request that names the link passes
    // only because the program's path is resolved before it is looked up.
    const std::set<std::string> allowed{"/usr/bin/tmux", (tmp / "bin" / "tmux").string()};
    const std::string socket = (pools / "tmux-main.sock").string();
    const std::string shape = "not a detached tmux new-session";
    const std::string outside = "socket outside the pools directory";
    const std::string name = "socket name is not a pools server's";

    struct Case {
        PoolSpawnRequest request;
        std::optional<std::string> refusal;
    };
    // The order of the tests is program, shape, socket folder, socket name, environment. The
    // request for /bin/sh with "-c", "id" and a bad environment name breaks several of them and
    // gets the program's text. For the socket, "/./" and "//" are tolerated, but a ".." is refused
    // even where it would lead back to the pools folder. A trailing ";" is refused because tmux
    // reads it as the end of one command and the start of another.
    const std::vector<Case> cases{
        {tmuxRequest(socket), std::nullopt},
        {tmuxRequest(socket, {}), std::nullopt},
        {tmuxRequest(pools.string() + "/./tmux-main.sock"), std::nullopt},
        {tmuxRequest(pools.string() + "//s-0123456789ab.sock"), std::nullopt},
        {tmuxRequest(socket, {"-s", "main"}, {{"A", "b=c"}, {"PATH", ""}}), std::nullopt},
        {tmuxRequest(socket, {}, {}, (tmp / "link-to-tmux").string()), std::nullopt},
        {tmuxRequest(socket, {}, {}, (tmp / "bin" / "." / "tmux").string()), std::nullopt},
        {tmuxRequest(socket, {}, {}, "/bin/sh"), "program /bin/sh is not an allowed tmux"},
        {tmuxRequest(socket, {}, {}, "usr/bin/tmux"), "program usr/bin/tmux is not an allowed tmux"},
        {PoolSpawnRequest{"/bin/sh", {"-c", "id"}, {{"", ""}}}, "program /bin/sh is not an allowed tmux"},
        {PoolSpawnRequest{"/usr/bin/tmux", {"-S", socket, "new-session"}, {}}, shape},
        {PoolSpawnRequest{"/usr/bin/tmux", {"-S", socket, "new-session", "-D"}, {}}, shape},
        {PoolSpawnRequest{"/usr/bin/tmux", {"-s", socket, "new-session", "-d"}, {}}, shape},
        {PoolSpawnRequest{"/usr/bin/tmux", {"-S", socket, "kill-server", "-d"}, {}}, shape},
        {tmuxRequest(socket, {"-s", "x;"}), shape},
        {tmuxRequest(socket, {";", "run-shell", "touch /tmp/x"}), shape},
        {tmuxRequest("tmux-main.sock"), outside},
        {tmuxRequest((pools / "app-spawn" / ".." / "tmux-main.sock").string()), outside},
        {tmuxRequest((pools / "sub" / "tmux-main.sock").string()), outside},
        {tmuxRequest((tmp / "tmux-main.sock").string()), outside},
        {tmuxRequest((pools / "s-0123456789AB.sock").string()), name},
        {tmuxRequest((pools / "s-0123456789a.sock").string()), name},
        {tmuxRequest((pools / "tmux-e.sock").string()), name},
        {tmuxRequest(socket, {}, {{"", "x"}}), "invalid environment name"},
        {tmuxRequest(socket, {}, {{"A=B", "x"}}), "invalid environment name"},
    };
    for (const Case& c : cases) {
        // The second argument tells the cases apart in a failure message; the size test keeps a
        // request with fewer arguments from being read past its end.
        EXPECT_EQ(PoolSpawn::rejection(c.request, pools, allowed), c.refusal)
            << c.request.program << " " << (c.request.args.size() > 1 ? c.request.args[1] : "");
    }
}

// Each waiting request of a fresh folder is claimed and answered; nothing unsafe reaches the run function.
TEST(PoolSpawnServe, UnsafeRequestsAreAnsweredAndNothingRuns) {
    // Two kinds of answer are expected below. A file that is not private or does not decode gives
    // failed(), while a request that decodes but breaks a rule of rejection() gives refused().
    const std::string notPrivate(PoolSpawn::Unsafe::notPrivate);
    // make puts a single x.request into a fresh folder, and outcome is what x.result must then
    // hold.
    struct Case {
        std::string what;
        std::function<void(const SpawnFolder&)> make;
        PoolSpawnOutcome outcome;
    };
    auto plain = [](const SpawnFolder& f) { return f.tmux(f.socket().string()); };
    // body is captured by value, because the returned function is stored in the table and called
    // long after with() has returned.
    auto with = [](std::function<json(const SpawnFolder&)> body) {
        return [body](const SpawnFolder& f) { f.request("x", body(f)); };
    };
    // The first four cases fail on the file itself, before its content matters. For the FIFO this
    // also means that serve() must not wait on it: a plain blocking open for reading would hang
    // until a writer came.
    std::vector<Case> cases{
        {"mode 0640", [&](const SpawnFolder& f) { f.request("x", plain(f).dump(), 0640); }, failed(notPrivate)},
        {"a symbolic link to a private file",
         [&](const SpawnFolder& f) {
             // The link's target holds an otherwise acceptable request, so the link alone is what
             // makes the answer a failure.
             writeFile(f.tmp / "private.json", plain(f).dump());
             fs::create_symlink(f.tmp / "private.json", f.spawn / "x.request");
         },
         failed(notPrivate)},
        {"a FIFO", [](const SpawnFolder& f) { ASSERT_EQ(::mkfifo((f.spawn / "x.request").c_str(), 0600), 0); },
         failed(notPrivate)},
        {"a folder", [](const SpawnFolder& f) { fs::create_directory(f.spawn / "x.request"); }, failed(notPrivate)},
        {"/bin/sh", with([](const SpawnFolder& f) { return f.tmux(f.socket().string(), {}, "/bin/sh"); }),
         refused("program /bin/sh is not an allowed tmux")},
        {"three arguments",
         with([](const SpawnFolder& f) {
             // Only three arguments, so the check has to look at the count before it reads the
             // fourth.
             return json{{"program", "/usr/bin/tmux"}, {"args", {"-S", f.socket().string(), "new-session"}}, {"env", json::object()}};
         }),
         refused("not a detached tmux new-session")},
        {"-D",
         with([](const SpawnFolder& f) {
             return json{{"program", "/usr/bin/tmux"},
                         {"args", {"-S", f.socket().string(), "new-session", "-D"}},
                         {"env", json::object()}};
         }),
         refused("not a detached tmux new-session")},
        {"x;", with([](const SpawnFolder& f) { return f.tmux(f.socket().string(), {"-s", "x;", "run-shell", "id"}); }),
         refused("not a detached tmux new-session")},
        {";", with([](const SpawnFolder& f) { return f.tmux(f.socket().string(), {";", "kill-server"}); }),
         refused("not a detached tmux new-session")},
        {"a relative socket", with([](const SpawnFolder& f) { return f.tmux("tmux-main.sock"); }),
         refused("socket outside the pools directory")},
        {"app-spawn/..",
         with([](const SpawnFolder& f) { return f.tmux((f.spawn / ".." / "tmux-main.sock").string()); }),
         refused("socket outside the pools directory")},
        {"a subfolder", with([](const SpawnFolder& f) { return f.tmux((f.spawn / "tmux-main.sock").string()); }),
         refused("socket outside the pools directory")},
        {"s-0123456789AB.sock", with([](const SpawnFolder& f) { return f.tmux(f.socket("s-0123456789AB.sock").string()); }),
         refused("socket name is not a pools server's")},
        {"s-0123456789a.sock", with([](const SpawnFolder& f) { return f.tmux(f.socket("s-0123456789a.sock").string()); }),
         refused("socket name is not a pools server's")},
        {"tmux-e.sock", with([](const SpawnFolder& f) { return f.tmux(f.socket("tmux-e.sock").string()); }),
         refused("socket name is not a pools server's")},
        {"env key \"\"",
         with([&](const SpawnFolder& f) {
             json body = plain(f);
             // The nested braces build a JSON object with one member, whose name is empty, and not
             // an array.
             body["env"] = {{"", "x"}};
             return body;
         }),
         refused("invalid environment name")},
        {"env key A=B",
         with([&](const SpawnFolder& f) {
             json body = plain(f);
             body["env"] = {{"A=B", "x"}};
             return body;
         }),
         refused("invalid environment name")},
        {"a NUL",
         with([&](const SpawnFolder& f) {
             json body = plain(f);
             // The explicit length is needed: 4 characters of "main", the NUL and the 4 characters
             // of "; id" make 9. Without it the string would end at "main" and hold no NUL at all.
             body["args"][5] = std::string("main\0; id", 9);
             return body;
         }),
         failed("request holds a NUL character")},
        {"no env member",
         with([&](const SpawnFolder& f) {
             json body = plain(f);
             body.erase("env");
             return body;
         }),
         failed("missing field \"env\"")},
        {"not JSON", [](const SpawnFolder& f) { f.request("x", std::string("{\"program\":")); },
         failed("invalid JSON: parse error at line 1, column 12: syntax error while parsing value - unexpected end "
                "of input; expected '[', '{', or a literal")},
    };
    // Only root may give a file to another user, so this case joins the table only then; other
    // runs print a note instead.
    if (::geteuid() == 0) {
        cases.push_back({"owned by uid 65534",
                         [&](const SpawnFolder& f) {
                             f.request("x", plain(f));
                             // A failed ASSERT leaves this lambda but not the test, so the checks
                             // in the loop below would still run on the case.
                             ASSERT_EQ(::lchown((f.spawn / "x.request").c_str(), 65534, 65534), 0);
                         },
                         failed(notPrivate)});
    } else {
        std::cout << "the case of a request owned by another user needs root to chown\n";
    }

    platform::log::CaptureLogs logs;
    for (const Case& c : cases) {
        // A new folder for each case, since the claimed and result files of x stay behind and
        // would block the next x.
        SpawnFolder folder;
        c.make(folder);
        Recorder recorder;
        // The return value counts the requests that were claimed and answered, so one that was
        // refused or could not be read still counts as 1.
        EXPECT_EQ(PoolSpawn::serve(folder.spawn, folder.pools, PoolSpawn::fixedTmux, recorder.run()), 1) << c.what;
        EXPECT_TRUE(recorder.runs.empty()) << c.what;
        EXPECT_EQ(folder.result("x"), c.outcome) << c.what;
        // symlink_status looks at the entry itself. In the link case a plain exists() would follow
        // the link and tell about its target instead.
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder.spawn / "x.request"))) << c.what;
        EXPECT_TRUE(fs::exists(fs::symlink_status(folder.spawn / "x.claimed"))) << c.what;
        EXPECT_EQ(modeOf(folder.spawn / "x.result"), 0600) << c.what;
    }
    const std::vector<std::string> lines = logs->messages("pool-spawn");
    // The log line carries the bare reason, without the "rejected: " prefix that the result file
    // has.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "refused pool tmux start: invalid environment name"), lines.end());
}

TEST(PoolSpawnServe, ClaimsEachWaitingRequestOnceAndStartsTheAllowedPath) {
    SpawnFolder folder;
    fs::create_directories(folder.tmp / "bin");
    writeFile(folder.tmp / "bin" / "tmux", "", 0755);
    fs::create_symlink(folder.tmp / "bin" / "tmux", folder.tmp / "tmux-link");
    const std::set<std::string> allowed{(folder.tmp / "bin" / "tmux").string()};

    // Names the program through a link, while the runs below must show the resolved path: what
    // starts is the path that was compared with the allowed set.
    folder.request("a", folder.tmux(folder.socket().string(), {"-s", "a"}, (folder.tmp / "tmux-link").string()));
    folder.request("b", folder.tmux(folder.socket("tmux-b.sock").string(), {}, (folder.tmp / "bin" / "tmux").string()));
    // A name that starts with a dot is passed over, although the content would be accepted.
    writeFile(folder.spawn / ".x.request", folder.tmux(folder.socket().string()).dump());
    // A request whose claimed name is taken: never replaced, not counted, not answered.
    folder.request("c", folder.tmux(folder.socket().string()));
    writeFile(folder.spawn / "c.claimed", "someone else's claim");

    platform::log::CaptureLogs logs;
    Recorder recorder;
    // A status other than zero is still a started outcome; the number is passed on to the result
    // as it is.
    recorder.status = 1;
    // Four request files lie in the folder, but the hidden one and c, whose claim is taken, do not
    // count: 2 remain, a and b.
    EXPECT_EQ(PoolSpawn::serve(folder.spawn, folder.pools, allowed, recorder.run()), 2);
    ASSERT_EQ(recorder.runs.size(), 2u);
    for (const PoolSpawnRequest& run : recorder.runs) EXPECT_EQ(run.program, (folder.tmp / "bin" / "tmux").string());
    EXPECT_EQ(folder.result("a"), started(1));
    EXPECT_EQ(folder.result("b"), started(1));
    EXPECT_EQ(slurp(folder.spawn / "a.result"), R"({"ok":true,"status":1})");
    EXPECT_TRUE(fs::exists(folder.spawn / ".x.request"));
    EXPECT_FALSE(fs::exists(folder.spawn / ".x.claimed"));
    EXPECT_TRUE(fs::exists(folder.spawn / "c.request"));
    EXPECT_EQ(slurp(folder.spawn / "c.claimed"), "someone else's claim");
    EXPECT_FALSE(fs::exists(folder.spawn / "c.result"));
    const std::vector<std::string> lines = logs->messages("pool-spawn");
    // The value after the colon is the exit status. The name of the server is masked in the log,
    // so both lines read the same and are counted together.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "started pool tmux server for <private>: 1"), 2);

    // The next pass finds nothing new; claimed and result files stay.
    EXPECT_EQ(PoolSpawn::serve(folder.spawn, folder.pools, allowed, recorder.run()), 0);
    // c.request is still waiting in the folder, yet it starts nothing, because its claimed name is
    // still taken.
    EXPECT_EQ(recorder.runs.size(), 2u);
    EXPECT_TRUE(fs::exists(folder.spawn / "a.claimed"));

    // A failing run is a failed outcome with its description.
    folder.request("d", folder.tmux(folder.socket().string(), {}, (folder.tmp / "bin" / "tmux").string()));
    // The return type must be written out: the body only throws, so it would be deduced as void,
    // which does not fit a run function that gives a status.
    EXPECT_EQ(PoolSpawn::serve(folder.spawn, folder.pools, allowed,
                               [](const PoolSpawnRequest&) -> std::int32_t { throw std::runtime_error("no tmux today"); }),
              1);
    EXPECT_EQ(folder.result("d"), failed("no tmux today"));

    // No folder, or a link in its place: nothing to list.
    EXPECT_EQ(PoolSpawn::serve(folder.tmp / "missing", folder.pools, allowed, recorder.run()), 0);
    // The link leads to a real spawn folder, but serve() does not go through it.
    fs::create_directory_symlink(folder.spawn, folder.tmp / "spawn-link");
    EXPECT_EQ(PoolSpawn::serve(folder.tmp / "spawn-link", folder.pools, allowed, recorder.run()), 0);
}

TEST(PoolSpawnServe, TwoProcessesOnOneFolderAnswerAndRunEachRequestOnce) {
    SpawnFolder folder;
    constexpr int count = 200;
    for (int k = 0; k < count; ++k) folder.request("r" + std::to_string(k), folder.tmux(folder.socket().string(), {"-s", "r" + std::to_string(k)}));

    platform::log::CaptureLogs logs;
    // The lambda runs in two forked processes that race for the same 200 requests. Memory is not
    // shared between them, so each writes its runs to a file of its own, which the parent reads
    // afterwards.
    const std::vector<int> statuses = forked::runTogether(2, [&](int index) {
        const fs::path log = folder.tmp / ("runs-" + std::to_string(index));
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return 1;
        auto run = [fd](const PoolSpawnRequest& request) {
            // args[5] is the session name, here the same as the request's name, so a line in the
            // log identifies the request.
            const std::string line = request.args[5] + "\n";
            // A short write returns 1, which would show up as started(1) in the result instead of
            // going unnoticed.
            return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
        };
        // Keeps making passes until no request file is left. A request claimed by the other
        // process has already lost its .request name, so neither process waits for the other's
        // work.
        for (;;) {
            PoolSpawn::serve(folder.spawn, folder.pools, PoolSpawn::fixedTmux, run);
            bool waiting = false;
            for (const auto& entry : fs::directory_iterator(folder.spawn))
                waiting = waiting || entry.path().extension() == ".request";
            if (!waiting) return 0;
        }
    });
    EXPECT_EQ(statuses, (std::vector<int>{0, 0}));

    std::map<std::string, int> runs;
    for (const char* log : {"runs-0", "runs-1"}) {
        std::istringstream lines(slurp(folder.tmp / log));
        // Both logs go into one map, so a request that ran in both processes would have the count
        // 2.
        for (std::string line; std::getline(lines, line);) ++runs[line];
    }
    // Must come before the loop: runs[name] inserts a zero for a missing name, which would bring
    // the size up to 200 by itself.
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        const std::string name = "r" + std::to_string(k);
        EXPECT_EQ(runs[name], 1) << name;
        EXPECT_EQ(folder.result(name), started(0)) << name;
    }
}

TEST(PoolSpawnAnnouncement, AnnouncesWithdrawsAndDefersToARunningInstance) {
    SpawnFolder folder;
    fs::remove_all(folder.spawn);
    fs::path appJson = folder.spawn / "app.json";
    int announcements = 0;
    // Counts the calls, so the test can tell that a path left app.json alone rather than rewrote
    // the same text. It announces 812 whatever pid the caller passes to ensureAnnounced().
    auto announce = [&](const fs::path& directory) {
        ++announcements;
        PoolSpawn::announce(directory, 812);
    };
    // Stands in for the liveness check: with it, any other pid found in app.json is taken for
    // dead.
    auto noneRunning = [](pid_t) { return false; };

    // No pools folder: nothing is written.
    TempFolder other;
    EXPECT_EQ(PoolSpawn::ensureAnnounced(other / "claude-pools" / "app-spawn", other / "claude-pools", 812, noneRunning, announce).kind,
              Kind::notInstalled);
    EXPECT_TRUE(fs::is_empty(other.path()));
    // A plain file in place of the pools folder counts as not installed, just like no folder at
    // all.
    writeFile(other / "claude-pools", "a file");
    EXPECT_EQ(PoolSpawn::ensureAnnounced(other / "claude-pools" / "app-spawn", other / "claude-pools", 812, noneRunning, announce).kind,
              Kind::notInstalled);
    EXPECT_EQ(announcements, 0);

    // Announced: exactly {"pid":812}, the folder 0700 even when it was made wider.
    fs::create_directory(folder.spawn);
    fs::permissions(folder.spawn, fs::perms(0755));
    EXPECT_EQ(PoolSpawn::ensureAnnounced(folder.spawn, folder.pools, 812, noneRunning, announce).kind, Kind::announced);
    EXPECT_EQ(slurp(appJson), R"({"pid":812})");
    EXPECT_EQ(modeOf(folder.spawn), 0700);
    EXPECT_EQ(modeOf(appJson), 0600);
    EXPECT_EQ(PoolSpawn::announcedPid(folder.spawn), 812);

    // Already announced: untouched.
    EXPECT_EQ(PoolSpawn::ensureAnnounced(folder.spawn, folder.pools, 812, noneRunning, announce).kind, Kind::alreadyAnnounced);
    // Still 1 after two calls: the second found its own pid and did not write.
    EXPECT_EQ(announcements, 1);
    // Another instance that runs: left alone; one that does not: replaced.
    EXPECT_EQ(PoolSpawn::ensureAnnounced(folder.spawn, folder.pools, 900, [](pid_t p) { return p == 812; }, announce).kind,
              Kind::otherApp);
    EXPECT_EQ(announcements, 1);
    // Further members beside "pid" are tolerated when reading. 77 is neither the caller nor alive,
    // so it is replaced.
    writeFile(appJson, R"({"pid":77,"host":"x"})");
    EXPECT_EQ(PoolSpawn::announcedPid(folder.spawn), 77);
    EXPECT_EQ(PoolSpawn::ensureAnnounced(folder.spawn, folder.pools, 812, noneRunning, announce).kind, Kind::announced);
    EXPECT_EQ(slurp(appJson), R"({"pid":812})");

    // Garbage, a pid out of range and a FIFO count as no announcement.
    for (const char* garbage : {"garbage", R"({"pid":"812"})", R"({"pid":4294967296})", R"({"pid":1.5})"}) {
        // 4294967296 is 2 to the power of 32, which cut to 32 bits would become 0; it must be
        // turned down and not narrowed. A pid given as a string or a fraction is no pid either.
        writeFile(appJson, garbage);
        EXPECT_EQ(PoolSpawn::announcedPid(folder.spawn), std::nullopt) << garbage;
        EXPECT_EQ(PoolSpawn::ensureAnnounced(folder.spawn, folder.pools, 812, noneRunning, announce).kind, Kind::announced);
        EXPECT_EQ(slurp(appJson), R"({"pid":812})");
    }
    fs::remove(appJson);
    ASSERT_EQ(::mkfifo(appJson.c_str(), 0600), 0);
    // Returning here at all is part of the test, since a blocking open of a FIFO without a writer
    // would not come back.
    EXPECT_EQ(PoolSpawn::announcedPid(folder.spawn), std::nullopt);
    fs::remove(appJson);

    // A failed announcement is its error while the pools folder exists, else the folder vanished.
    auto failing = [](const fs::path&) { throw std::runtime_error("disk on fire"); };
    // app.json was removed just above, so ensureAnnounced() has to call the announce function, and
    // its exception becomes the result instead of leaving the call.
    EXPECT_EQ(PoolSpawn::ensureAnnounced(folder.spawn, folder.pools, 812, noneRunning, failing),
              PoolSpawn::Announcement::failed("disk on fire"));
    // Removes the pools folder before it throws. The same kind of exception then means that the
    // folder vanished, because the folder is looked at again after the failure.
    auto vanishing = [&](const fs::path&) {
        fs::remove_all(folder.pools);
        throw std::runtime_error("gone");
    };
    EXPECT_EQ(PoolSpawn::ensureAnnounced(folder.spawn, folder.pools, 812, noneRunning, vanishing).kind, Kind::vanished);

    // Withdrawing removes only this pid's announcement.
    fs::create_directory(folder.pools);
    // The pools folder had to be put back first: announcing makes app-spawn itself, but no
    // parents.
    PoolSpawn::announce(folder.spawn, 900);
    // withdraw() compares the pid in the file with its argument, so 812 cannot remove the
    // announcement of 900.
    PoolSpawn::withdraw(folder.spawn, 812);
    EXPECT_EQ(PoolSpawn::announcedPid(folder.spawn), 900);
    PoolSpawn::withdraw(folder.spawn, 900);
    EXPECT_FALSE(fs::exists(appJson));
    PoolSpawn::withdraw(folder.spawn, 900);  // nothing there: no error
}

TEST(PoolSpawnAnnouncement, LivenessIsAnAppBundleExecutableOfALiveProcess) {
    // Zero and negative numbers name no single process; kill(2), for one, takes them for groups of
    // processes.
    EXPECT_FALSE(PoolSpawn::isRunningApp(0));
    EXPECT_FALSE(PoolSpawn::isRunningApp(-1));
    // The rule is about the last two path components: a folder that ends in .app, and directly in
    // it a file called exactly vellumar.
    for (const char* path : {"/opt/Vellumar.app/vellumar", "/x/VL.app/vellumar"})
        EXPECT_TRUE(PoolSpawn::isAppExecutable(path)) << path;
    for (const char* path : {"/opt/Vellumar.app/vellumar-fileprovider", "/usr/bin/vellumar", "/x/app/vellumar",
                             "/x/Vellumar.app/Contents/MacOS/Vellumar"})
        EXPECT_FALSE(PoolSpawn::isAppExecutable(path)) << path;

    TempFolder tmp;
    fs::create_directory(tmp / "Vellumar.app");
    // A copy of sleep gives a process that stays alive and whose executable has the path of an
    // application.
    fs::copy_file("/bin/sleep", tmp / "Vellumar.app" / "vellumar");
    fs::permissions(tmp / "Vellumar.app" / "vellumar", fs::perms(0755));
    auto sleeper = [](const fs::path& program) {
        platform::process::Options options;
        options.executable = program.string();
        options.arguments = {"600"};
        options.discardOutput = true;
        return platform::process::Child::spawn(options);
    };
    {
        platform::process::Child app = sleeper(tmp / "Vellumar.app" / "vellumar");
        platform::process::Child other = sleeper("/bin/sleep");
        EXPECT_TRUE(PoolSpawn::isRunningApp(app.pid()));
        // Alive and running the same program, but from /bin, so it is the path that decides.
        EXPECT_FALSE(PoolSpawn::isRunningApp(other.pid()));
        // Replaced by an update while it runs: still this application.
        fs::remove(tmp / "Vellumar.app" / "vellumar");
        // On Linux /proc/<pid>/exe shows a removed executable with " (deleted)" after its path;
        // the answer must not change because of that.
        EXPECT_TRUE(PoolSpawn::isRunningApp(app.pid()));
    }
    // true ignores the argument 600 and exits at once, which gives a process with the right path
    // that has already ended.
    fs::copy_file("/bin/true", tmp / "Vellumar.app" / "vellumar");
    fs::permissions(tmp / "Vellumar.app" / "vellumar", fs::perms(0755));
    platform::process::Child done = sleeper(tmp / "Vellumar.app" / "vellumar");
    // Taken before wait(), which reaps the child; from then on the number is only a former pid.
    const pid_t pid = done.pid();
    done.wait();
    EXPECT_FALSE(PoolSpawn::isRunningApp(pid));
}

TEST(PoolSpawnFolder, ThePrivateFolderIsNeverReachedThroughALinkAndWritesNeverFollowOne) {
    TempFolder tmp;
    fs::create_directory(tmp / "pools");
    fs::create_directory(tmp / "elsewhere");
    fs::permissions(tmp / "elsewhere", fs::perms(0755));
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "pools" / "app-spawn");
    EXPECT_THROW(PoolSpawn::ensurePrivateDirectory(tmp / "pools" / "app-spawn"), platform::files::FileError);
    EXPECT_THROW(PoolSpawn::announce(tmp / "pools" / "app-spawn", 812), platform::files::FileError);
    // The mode and the emptiness together show that neither the narrowing to 0700 nor the write of
    // app.json went through the link.
    EXPECT_EQ(modeOf(tmp / "elsewhere"), 0755);
    EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));

    // No parents are made.
    EXPECT_THROW(PoolSpawn::ensurePrivateDirectory(tmp / "missing" / "app-spawn"), platform::files::FileError);
    // Only the last folder may be created. Making the parents too would bring back a pools folder
    // that somebody had removed.
    EXPECT_FALSE(fs::exists(tmp / "missing"));

    if (::geteuid() == 0) {
        fs::create_directory(tmp / "theirs");
        // The folder has to exist with a foreign owner beforehand, as one made by
        // ensurePrivateDirectory() would belong to the caller. Only root can set this up.
        ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
        try {
            PoolSpawn::ensurePrivateDirectory(tmp / "theirs");
            ADD_FAILURE() << "another user's folder was taken";
        } catch (const PoolSpawn::Unsafe& error) {
            EXPECT_STREQ(error.what(), "spawn folder is not owned by the user");
        }
    } else {
        std::cout << "the case of a folder owned by another user needs root to chown\n";
    }

    // A link planted at the temporary name is replaced, not written through; the target gets 0600.
    fs::create_directory(tmp / "out");
    // Has to match the name that writePrivately() builds, for example .x.json.812.tmp for pid 812.
    // If that scheme changes without this line, the planted link is never met and the check of
    // victim proves nothing.
    const std::string temporary = ".x.json." + std::to_string(::getpid()) + ".tmp";
    writeFile(tmp / "victim", "keep");
    fs::create_symlink(tmp / "victim", tmp / "out" / temporary);
    PoolSpawn::writePrivately("{}", tmp / "out" / "x.json");
    EXPECT_EQ(slurp(tmp / "victim"), "keep");
    EXPECT_EQ(slurp(tmp / "out" / "x.json"), "{}");
    EXPECT_EQ(modeOf(tmp / "out" / "x.json"), 0600);
    // Checks the entry itself, so a link left behind at the temporary name would be noticed as
    // well.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "out" / temporary)));

    // A folder at the final name makes the write fail at its last step, since a file cannot be
    // renamed over a folder.
    fs::create_directory(tmp / "out" / "busy.json");
    try {
        PoolSpawn::writePrivately("{}", tmp / "out" / "busy.json");
        ADD_FAILURE() << "wrote over a folder";
    } catch (const PoolSpawn::Unsafe& error) {
        // The message holds the file's name without its path.
        EXPECT_STREQ(error.what(), "cannot write busy.json");
    }
    // The temporary file must be gone after a failure too, or each failed write would leave one
    // behind.
    EXPECT_FALSE(fs::exists(tmp / "out" / (".busy.json." + std::to_string(::getpid()) + ".tmp")));
}

}  // namespace
