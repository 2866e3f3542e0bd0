/*
 * Checks the order and the conditions of the model's pool start with a scripted service in place
 * of real processes and sockets. The service notes each call as one line of text, so a test
 * compares the whole sequence: locate the tool, perhaps start the daemon, perhaps ask the router,
 * perhaps set up the accounts. The scripted answers and the accounts file decide which of these
 * steps happen. run builds a fresh model for each case, while the service and the log are shared
 * by the cases of a test.
 */
#include <gtest/gtest.h>

#include "Vellumar/AppModel.hpp"
#include "Vellumar/tests/AppFixture.hpp"
#include "VellumarKit/Setup/CLIDetector.hpp"

namespace {

using platform::dispatch::Task;

// A scripted pool service that records each call, with where it ran and what it was given.
class FakePools final : public kit::InstalledPools {
public:
    explicit FakePools(platform::dispatch::QueuePtr main) : main_(std::move(main)) {}

    Located locateStatus(const std::string& preferredTool) override {
        note("locate " + preferredTool);
        // An empty located stands for a machine where no tool answers, which the service reports
        // by throwing.
        if (!located) throw std::runtime_error("no vl answers");
        return *located;
    }
    std::string runDaemonPools(const std::string& tool, const std::vector<std::string>& arguments) override {
        std::string call = "daemon pools";
        for (const auto& a : arguments) call += " " + a;
        note(call + " via " + tool);
        if (startFails) throw std::runtime_error("exit 3: pools locked");
        return "started\n";
    }
    std::optional<Reply> send(const kit::PoolSocketClient::Request& request, kit::PoolProvider provider) override {
        // The request is written out as JSON, so the expected text pins what would be sent as well
        // as the provider.
        note("send " + nlohmann::json(request).dump() + (provider == kit::PoolProvider::claude ? " to claude" : " to ?"));
        if (sendThrows) throw std::runtime_error("broken pipe");
        // An empty reply means that no router socket is there. That differs from a reply that is
        // not ok, and from sendThrows, where the write fails.
        return reply;
    }
    std::string runAccounts(const std::vector<std::string>& args, const std::optional<std::string>& preferredCLI,
                            const std::optional<std::string>& bundledCLI, const std::vector<std::string>& fallbackPaths,
                            const platform::process::Environment& environment) override {
        std::string call = "accounts";
        for (const auto& a : args) call += " " + a;
        // The text keeps the order of the tools: the preferred one, then the bundled one, with a
        // dash for one that is absent.
        note(call + " via " + preferredCLI.value_or("-") + " then " + bundledCLI.value_or("-"));
        // Recorded before the possible throw, so the arguments can be checked even when the set-up
        // fails.
        accountsFallback = fallbackPaths;
        accountsEnvironment = environment;
        if (accountsFail) throw std::runtime_error("unknown command accounts");
        return "{}";
    }

    std::optional<Located> located;
    bool startFails = false;
    std::optional<Reply> reply;
    bool sendThrows = false;
    bool accountsFail = false;
    std::vector<std::string> calls;
    bool onMain = false;  // some call ran on the main queue
    std::vector<std::string> accountsFallback;
    platform::process::Environment accountsEnvironment;

private:
    // Called first in each service method, so a call that then throws is still in the list. onMain
    // stays true once set: a single call on the main queue is enough to fail the check.
    void note(std::string call) {
        onMain = onMain || main_->isCurrent();
        calls.push_back(std::move(call));
    }
    platform::dispatch::QueuePtr main_;
};

struct AppPoolsTest : AppFixture {
    std::shared_ptr<FakePools> pools = std::make_shared<FakePools>(dispatcher.main());
    std::filesystem::path accounts = home / ".vl" / "pools" / "claude" / "accounts.json";
    std::filesystem::path bundled = home / "Vellumar.app" / "Resources" / "cli" / "vl";
    const std::string given = "/opt/given/vl";
    const std::string found = "/usr/local/bin/vl";

    AppPoolsTest() {
        env.installedPools = pools;
        // HOME differs from the fixture's home on purpose. Otherwise a set-up that merely passed
        // the environment on would look right.
        env.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/somewhere/else"}};
        write(bundled, "#!/bin/sh\n");
    }

    kit::InstalledPools::Located answer(bool installed, bool running, std::optional<bool> available) const {
        return {found, {installed, running, available}};
    }

    // Runs the start to its end on a fresh model; the model's tool path afterwards.
    std::optional<std::string> run(bool force) {
        // The service is shared by the cases of a test, so the calls of the case before are
        // dropped.
        pools->calls.clear();
        app::AppModel model(env);
        auto done = platform::dispatch::spawn(dispatcher.main(), model.startInstalledPools(force, given));
        dispatcher.runUntilIdle();
        // An idle queue alone would not prove the end: a start that still waited for something
        // would also leave it idle.
        EXPECT_TRUE(done.isFinished());
        EXPECT_EQ(model.message.get(), std::nullopt);  // only ever logged
        return model.cliPath.get();
    }

    std::string send() const { return "send {\"op\":\"snapshot\"} to claude"; }
    // Here via is the tool the model prefers: the located one, or the given one when locating
    // failed. The bundled tool follows it in both cases.
    std::string setup(const std::string& via) const {
        return "accounts --provider claude --json setup via " + via + " then " + bundled.string();
    }
    bool loggedFailure() const {
        auto lines = logs->messages("app");
        return std::find(lines.begin(), lines.end(), "Could not start installed Claude pools") != lines.end();
    }
};

}  // namespace

// No accounts file is written here, so the sequence ends after the daemon step and only that
// decision varies. Unreported availability counts as not available.
TEST_F(AppPoolsTest, TheDaemonStartsOnlyInstalledAvailablePoolsThatAreNotRunning) {
    const struct {
        const char* what;
        bool installed, running;
        std::optional<bool> available;
        bool starts;
    } cases[] = {
        {"installed, available, stopped", true, false, true, true},
        {"already running", true, true, true, false},
        {"not installed", false, false, true, false},
        {"availability not reported", true, false, std::nullopt, false},
        {"not available", true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pools->located = answer(c.installed, c.running, c.available);
        // The located path is published even when nothing is started, in place of the path that
        // was given.
        EXPECT_EQ(run(false), found);
        std::vector<std::string> expected{"locate " + given};
        if (c.starts) expected.push_back("daemon pools start via " + found);
        EXPECT_EQ(pools->calls, expected);
    }
    // Leaving the pools alone is a normal outcome and must not be logged as a failure.
    EXPECT_FALSE(loggedFailure());
}

TEST_F(AppPoolsTest, TheStepsRunOneAfterAnotherOffTheMainQueue) {
    pools->located = answer(true, false, true);
    // The presence of this file is what lets the start go on to the router and the accounts.
    write(accounts, "[]");
    // No router socket: the set-up runs, with the tool the first step found.
    EXPECT_EQ(run(false), found);
    EXPECT_EQ(pools->calls, (std::vector<std::string>{"locate " + given, "daemon pools start via " + found, send(),
                                                      setup(found)}));
    EXPECT_FALSE(pools->onMain);
    // Only HOME is replaced, by the fixture's home. PATH passes through unchanged.
    EXPECT_EQ(pools->accountsEnvironment.at("HOME"), home.path().string());
    EXPECT_EQ(pools->accountsEnvironment.at("PATH"), "/usr/bin:/bin");
    EXPECT_EQ(pools->accountsFallback, kit::CLIDetector::candidatePaths(env.environment, home.path().string()));
}

// A failed step does not end the start. When no tool is located the set-up falls back to the given
// path; when only the daemon start fails, it keeps the located one.
TEST_F(AppPoolsTest, FailuresAreLoggedAndTheAccountsStepStillRuns) {
    write(accounts, "[]");
    const struct {
        const char* what;
        bool locates, startFails;
        std::vector<std::string> calls;
    } cases[] = {
        {"no tool answers", false, false, {"locate " + given, send(), setup(given)}},
        {"the start fails", true, true, {"locate " + given, "daemon pools start via " + found, send(), setup(found)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the failure logged by the first case would satisfy the check of the
        // second.
        logs->clear();
        pools->located = c.locates ? std::optional(answer(true, false, true)) : std::nullopt;
        pools->startFails = c.startFails;
        pools->accountsFail = true;  // dropped silently
        run(false);
        EXPECT_EQ(pools->calls, c.calls);
        EXPECT_TRUE(loggedFailure());
    }
}

// The pools are already running, so no case starts the daemon and each sequence begins with the
// locate call alone. Force never replaces the router request: with a healthy router it adds the
// set-up after it, and without an accounts file it has no effect.
TEST_F(AppPoolsTest, TheAccountsAreSetUpWhenTheRouterDoesNotAnswerOrTheToolWasUpdated) {
    pools->located = answer(true, true, true);
    const kit::InstalledPools::Reply healthy{true, kit::PoolSnapshot::empty(kit::PoolProvider::claude), std::nullopt};
    const kit::InstalledPools::Reply unhealthy{false, std::nullopt, "no accounts"};
    const struct {
        const char* what;
        bool accountsFile, force;
        std::optional<kit::InstalledPools::Reply> reply;
        bool sendThrows;
        std::vector<std::string> after;  // the calls after the status
    } cases[] = {
        {"no accounts file", false, false, std::nullopt, false, {}},
        {"no accounts file, forced", false, true, healthy, false, {}},
        {"healthy router", true, false, healthy, false, {send()}},
        {"healthy router, tool updated", true, true, healthy, false, {send(), setup(found)}},
        {"router not ok", true, false, unhealthy, false, {send(), setup(found)}},
        {"no router socket", true, false, std::nullopt, false, {send(), setup(found)}},
        {"the socket write fails", true, false, healthy, true, {send(), setup(found)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file from an earlier case would otherwise remain and turn a case without accounts
        // into one with them.
        std::filesystem::remove(accounts);
        if (c.accountsFile) write(accounts, "[]");
        pools->reply = c.reply;
        pools->sendThrows = c.sendThrows;
        run(c.force);
        std::vector<std::string> expected{"locate " + given};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(pools->calls, expected);
    }
}

TEST_F(AppPoolsTest, TheStartHandsItsToolToTheServiceOrSaysItHasNone) {
    const std::filesystem::path tool = home / "bin" / "vl";
    write(tool, "#!/bin/sh\n");
    // The start reads its tool path from this file and hands it to the service as the preferred
    // tool.
    write(data() / "cli.json", nlohmann::json{{"path", tool.string()}}.dump());
    // With nothing installed and no accounts file, locating is the only call, which isolates the
    // path that was handed over.
    pools->located = answer(false, false, std::nullopt);
    {
        app::AppModel model(env);
        model.start({"vellumar", "--disable-finder"});
        settle();
        EXPECT_EQ(pools->calls, std::vector<std::string>{"locate " + tool.string()});
        // The service answered with another path than the stored one, and the service's answer
        // wins.
        EXPECT_EQ(model.cliPath.get(), found);
    }
    // The first model is gone by now, so the second is built from an env without a pool service.
    // It must log that and make no call.
    env.installedPools = nullptr;
    pools->calls.clear();
    logs->clear();
    app::AppModel model(env);
    model.start({"vellumar", "--disable-finder"});
    settle();
    EXPECT_TRUE(pools->calls.empty());
    auto lines = logs->messages("app");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "no pool service in this build: installed pools are not started"),
              lines.end());
}
