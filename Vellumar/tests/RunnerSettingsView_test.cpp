// The "GitHub Actions" pane on the node tree, over the real model in a temporary home with an allowed account
// and a recording coordinator.

#include <gtest/gtest.h>

#include "Platform/UI/Host.hpp"
#include "Platform/UI/Query.hpp"
#include "Vellumar/AppModel.hpp"
#include "Vellumar/GitHubRunnerSettingsView.hpp"
#include "Vellumar/tests/AppFixture.hpp"
#include "Vellumar/tests/DumpFragments.hpp"
#include "Vellumar/tests/RecordingCoordinator.hpp"

namespace {

using namespace platform;

// The tests share one order: set `host` if needed, then configure(), launch() and show(). The
// model reads the settings file when it starts, so a configure() after launch() does not reach the
// running model.
struct RunnerPane : AppFixture {
    std::shared_ptr<RecordingCoordinator> coordinator = std::make_shared<RecordingCoordinator>();
    ui::RecordingApplication application;
    ui::PlatformActions platform{*workspace, application};
    kit::HostResources host{8, 16, kit::RunnerArch::x64, "macos"};  // one that serves both platforms
    std::unique_ptr<app::AppModel> model;
    // Each build of the pane gets this by reference, so the draft and the initialized flag outlive
    // both the pane and the model. A test that launches more than once resets it, or the next pane
    // would start as one already shown.
    app::RunnerPaneState state = app::initialRunnerPaneState();
    // Declared after the model, so it is destroyed first: the host holds a pointer to the model's
    // observable, and its builder dereferences the model.
    std::unique_ptr<ui::Host> pane;

    RunnerPane() {
        env.runnerAllowedEmails = {"dev@example.com"};
        // Reads the member at the time of the call, so a test can replace `host` after
        // construction and the next model sees the new machine.
        env.hostResources = [this] { return host; };
        env.runnerFactory = [this](const kit::RunnerFactoryInputs& inputs) {
            coordinator->publish = inputs.onStateChange;
            return kit::RunnerParts{coordinator, nullptr};
        };
        // The email is the one entry of runnerAllowedEmails above; the two have to agree for this
        // account to count as allowed.
        write(data() / "credentials.json",
              R"({"token": "vlc_t", "apiUrl": "http://127.0.0.1:9", "uid": "u1", "email": "dev@example.com"})");
    }

    // The settings file the model starts with: the defaults for the host with the change.
    void configure(const std::function<void(kit::GitHubRunnerConfig&)>& change = [](kit::GitHubRunnerConfig&) {}) {
        // The defaults are derived from `host` as it is now, so a test with another machine
        // assigns it before calling this.
        kit::GitHubRunnerConfig config = kit::GitHubRunnerConfig::defaults(host, "box");
        config.repo = "acme/widget";
        change(config);
        nlohmann::json json = config;
        write(data() / "runners" / "config.json", json.dump());
    }

    // The model started, the pane built over it (not yet shown), the coordinator's calls so far forgotten.
    void launch() {
        // The old pane goes before the old model, because assigning a new model destroys the one
        // the pane still observes.
        pane.reset();
        model = std::make_unique<app::AppModel>(env);
        model->start({"vellumar", "--disable-finder"});
        settle();
        pane = std::make_unique<ui::Host>(dispatcher.main(), std::vector<ui::Observable*>{&model->observable},
                                          ui::Environment{}, [this](ui::BuildContext& context) {
                                              return app::GitHubRunnerSettingsView(*model, state, platform, context);
                                          });
        // Starting the model may already have reached the coordinator. With both records emptied
        // here, front() and back() in the tests refer to what the pane caused from its showing on.
        coordinator->calls.clear();
        coordinator->applied.clear();
    }
    // May be called again on the same pane; that counts as another showing, not as a new pane.
    void show() {
        pane->appear();
        settle();
    }
    const ui::Node& tree() const { return pane->tree(); }
    // Throws instead of returning null, so a missing control fails the test with the whole tree in
    // the message. The tests look a node up again after each change rather than keep the reference
    // across a settle().
    const ui::Node& node(ui::Kind kind, const std::string& title) const {
        const ui::Node* found = ui::find(tree(), kind, title);
        if (!found) throw std::logic_error(std::string(ui::kindName(kind)) + " \"" + title + "\" not in\n" + ui::dump(tree()));
        return *found;
    }
    // Sets the model's published state directly, past the coordinator. It starts from a copy of
    // the current state, so fields that the change leaves alone carry over from one call to the
    // next.
    void publish(const std::function<void(kit::GitHubRunnersState&)>& change) {
        kit::GitHubRunnersState runners = model->runnersState.get();
        change(runners);
        model->runnersState = runners;
        settle();
    }
    // Unapplied edits of the prefix and the Linux CPUs.
    void editPrefixAndCPUs() {
        ui::type(node(ui::Kind::textField, "Runner name prefix"), "lab-box");
        ui::step(node(ui::Kind::stepper, "CPU limit"), true);
        settle();
    }
    // Keeps the order and drops the other calls, such as "broker acme/widget". The entries read
    // "apply enabled" or "apply disabled", with " restart" added when the runners are to restart.
    std::vector<std::string> applies() const {
        std::vector<std::string> out;
        for (const auto& call : coordinator->calls)
            if (call.starts_with("apply")) out.push_back(call);
        return out;
    }
};

// The broker itself is enabled in each case; only the stored credentials and the webhook vary.
kit::GitHubRunnerBrokerConfig brokerStatus(bool configured, bool webhook = false) {
    kit::GitHubRunnerBrokerConfig broker;
    broker.enabled = true;
    broker.configured = configured;
    broker.webhookConfigured = webhook;
    return broker;
}

kit::RunnerSnapshot snapshot(kit::RunnerPlatform platform, kit::RunnerPhase phase, std::vector<std::string> logs = {}) {
    return {platform, std::move(phase), std::nullopt, std::move(logs)};
}

}  // namespace

// Both cases copy the stored configuration into the draft, but only the enabled one leads to an
// apply. The stored labels vellumar and gpu show as "gpu" in the field, since the base label is
// left out there, and come back in full in the applied configuration.
TEST_F(RunnerPane, TheFirstShowingTakesThePublishedConfigurationOnceAndAppliesOnlyAChangedEnabled) {
    const struct {
        const char* name;
        bool enabled;
        std::vector<std::string> extraLabels;
        const char* field;
        std::vector<std::string> applied;
    } cases[] = {
        {"enabled, with the base label and another", true, {"vellumar", "gpu"}, "gpu", {"apply enabled"}},
        {"disabled and paused on battery, like the defaults", false, {}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a fresh state the second case would begin as initialized and keep the first
        // case's draft instead of taking the new file.
        state = app::initialRunnerPaneState();
        configure([&](kit::GitHubRunnerConfig& config) {
            config.enabled = c.enabled;
            config.extraLabels = c.extraLabels;
        });
        launch();
        show();
        EXPECT_TRUE(state.initialized);
        EXPECT_EQ(node(ui::Kind::textField, "Extra labels (comma-separated, optional)").value, c.field);
        EXPECT_EQ(applies(), c.applied);
        EXPECT_EQ(coordinator->calls.front(), "broker acme/widget");  // the refresh of every showing
        // The applied list is empty in the disabled case, and back() on an empty vector is
        // undefined.
        if (!c.applied.empty()) {
            EXPECT_EQ(coordinator->applied.back().extraLabels, (std::vector<std::string>{"vellumar", "gpu"}));
            EXPECT_EQ(coordinator->applied.back(), model->runnerConfig.get());
        }
        // A second round gives an echo time to appear: the apply publishes a configuration, which
        // the pane observes and must not answer with another apply.
        settle();
        EXPECT_EQ(applies(), c.applied);  // the published normalised configuration changes nothing further
    }
}

TEST_F(RunnerPane, AnotherShowingKeepsUnappliedEditsAndOnlyAsksForARefresh) {
    configure();
    launch();
    show();
    editPrefixAndCPUs();
    // Copied before the second showing, so the comparison covers every field of the draft and not
    // just the two edited ones.
    const kit::GitHubRunnerConfig edited = state.draft;
    coordinator->calls.clear();
    show();
    EXPECT_EQ(state.draft, edited);
    EXPECT_EQ(state.draft.runnerNamePrefix, "lab-box");
    EXPECT_EQ(coordinator->calls, std::vector<std::string>{"broker acme/widget"});
    EXPECT_EQ(model->runnerConfig.get().runnerNamePrefix, "box");  // nothing saved
}

// The text is split at commas; each part is trimmed and lower-cased, and empty parts and repeats
// are dropped. So " gpu , Big-Disk ,arm " gives vellumar, gpu, big-disk, arm, while "vellumar,
// gpu, GPU" gives just vellumar and gpu, because the repeat is judged after lower-casing.
TEST_F(RunnerPane, TheExtraLabelsAreParsedAfterTheBaseLabel) {
    const struct {
        const char* text;
        std::vector<std::string> labels;
    } cases[] = {
        {"", {"vellumar"}},
        {" ,, \n ,\t, ", {"vellumar"}},
        {" gpu , Big-Disk ,arm ", {"vellumar", "gpu", "big-disk", "arm"}},
        {"vellumar, gpu, GPU", {"vellumar", "gpu"}},
    };
    for (const auto& c : cases) EXPECT_EQ(app::parsedExtraLabels(c.text), c.labels) << c.text;

    configure();
    launch();
    show();
    ui::type(node(ui::Kind::textField, "Extra labels (comma-separated, optional)"), " gpu , Big-Disk ,arm ");
    settle();
    // The preview follows the field before anything is applied.
    EXPECT_NE(ui::findText(tree(), "Labels: self-hosted, linux, x64, vellumar, vellumar-linux, gpu, big-disk, arm"), nullptr)
        << ui::dump(tree());
    EXPECT_TRUE(applies().empty());
    ui::setToggle(node(ui::Kind::toggle, "Allow this Mac to run GitHub Actions"), true);
    settle();
    // An ASSERT, since the next line reads the last applied configuration and needs one to exist.
    ASSERT_EQ(applies(), std::vector<std::string>{"apply enabled"});
    EXPECT_EQ(coordinator->applied.back().extraLabels, (std::vector<std::string>{"vellumar", "gpu", "big-disk", "arm"}));
}

// The two toggles meant are the one that allows runners and the one that pauses on battery. Every
// other control here only edits the draft, which either toggle then saves and applies as a whole.
TEST_F(RunnerPane, EitherToggleSavesAndAppliesEveryPendingEditWithoutRestart) {
    configure();
    launch();
    show();
    editPrefixAndCPUs();
    ui::step(node(ui::Kind::stepper, "Cache budget"), true);
    settle();
    // A toggle too, but one that belongs to the draft: it must not apply anything by itself.
    ui::setToggle(node(ui::Kind::toggle, "Enable Linux runner"), false);
    settle();
    ui::pick(node(ui::Kind::picker, "CPU priority"), "utility");
    settle();
    EXPECT_TRUE(applies().empty());  // edits only change the draft
    ui::setToggle(node(ui::Kind::toggle, "Allow this Mac to run GitHub Actions"), true);
    settle();
    ASSERT_EQ(applies(), std::vector<std::string>{"apply enabled"});
    const kit::GitHubRunnerConfig applied = coordinator->applied.back();
    EXPECT_EQ(applied.runnerNamePrefix, "lab-box");
    // One step up adds one CPU. The expectation is computed from the same host's defaults, so it
    // does not rest on what the default happens to be.
    EXPECT_EQ(applied.linuxCPUs, kit::GitHubRunnerConfig::defaults(host, "box").linuxCPUs + 1);
    EXPECT_FALSE(applied.linuxEnabled);
    EXPECT_EQ(applied.macOSPriority, kit::RunnerPriority::utility);
    // Read back from disk through a new store, which shows that the apply also saved. The name "x"
    // differs from the stored prefix "lab-box", so falling back to defaults could not pass for the
    // saved file.
    EXPECT_EQ(kit::GitHubRunnerConfigStore(data() / "runners").load(host, "x"), applied);

    EXPECT_EQ(applied.linuxDiskLimitGB, 50);

    // Pausing on battery either way applies the draft again, without restart.
    for (bool pause : {false, true}) {
        // False comes first because the default is to pause: each of the two passes is then a real
        // change and causes an apply.
        ui::setToggle(node(ui::Kind::toggle, "Pause automatically on battery"), pause);
        settle();
        EXPECT_EQ(coordinator->applied.back().pauseOnBattery, pause);
        EXPECT_EQ(coordinator->applied.back().linuxDiskLimitGB, 50);
    }
    // One apply from the allow toggle and one from each pass of the loop, none of them with a
    // restart.
    EXPECT_EQ(applies(), (std::vector<std::string>{"apply enabled", "apply enabled", "apply enabled"}));

    // Only this button asks for the restart; the toggles above applied the same draft without it.
    ui::click(node(ui::Kind::button, "Apply & Restart Runners"));
    settle();
    EXPECT_EQ(applies().back(), "apply enabled restart");
}

TEST_F(RunnerPane, EnabledTurnedOffElsewhereIsFollowedAndAppliedOnce) {
    configure([](kit::GitHubRunnerConfig& config) { config.enabled = true; });
    launch();
    show();
    ui::type(node(ui::Kind::textField, "Runner name prefix"), "lab-box");
    settle();
    // From here the calls come from the model being changed by something other than the pane, so
    // each apply can be traced to its source.
    coordinator->calls.clear();
    kit::GitHubRunnerConfig other = model->runnerConfig.get();
    other.linuxCPUs = 2;  // another published field: the draft keeps its own
    model->applyRunnerSettings(other, false);
    settle();
    EXPECT_EQ(applies(), std::vector<std::string>{"apply enabled"});  // the model's own apply, nothing from the pane
    EXPECT_EQ(state.draft.runnerNamePrefix, "lab-box");

    coordinator->calls.clear();
    other.enabled = false;
    model->applyRunnerSettings(other, false);
    settle();
    EXPECT_FALSE(node(ui::Kind::toggle, "Allow this Mac to run GitHub Actions").isOn);
    // The published "disabled" turns the draft's own flag off, and that change makes the pane
    // apply its draft. The two applies differ: the model's carries the published prefix "box", the
    // pane's the unapplied "lab-box", which is why the last one is checked below.
    EXPECT_EQ(applies(), (std::vector<std::string>{"apply disabled", "apply disabled"}));  // the model's, then the pane's
    EXPECT_EQ(coordinator->applied.back().runnerNamePrefix, "lab-box");
    // The pane's apply publishes again. The count must stay at 2, or the pane and the model would
    // keep answering each other.
    settle();
    EXPECT_EQ(applies().size(), 2u);
}

// In the three rows the highest CPU count is the number of cores less two, but at least 1: 2 cores
// give 1, 4 give 2 and 8 give 6. Memory starts at 2 GB, and its upper end also follows the host.
TEST_F(RunnerPane, SteppersKeepTheHostsRangesAndNeverChangeAValueNotStepped) {
    const struct {
        kit::HostResources host;
        std::string cpuRange, memoryRange;
    } hosts[] = {
        {{2, 4, kit::RunnerArch::x64, "macos"}, "1...1", "2...2"},
        {{4, 6, kit::RunnerArch::arm64, "macos"}, "1...2", "2...3"},
        {{8, 16, kit::RunnerArch::x64, "macos"}, "1...6", "2...12"},
    };
    for (const auto& h : hosts) {
        SCOPED_TRACE(h.cpuRange + " " + h.memoryRange);
        // Has to come before configure() and launch(), which both take their numbers from it.
        host = h.host;
        state = app::initialRunnerPaneState();
        configure();
        launch();
        show();
        for (const char* title : {"CPU limit", "Max parallel build jobs"})
            EXPECT_EQ(*node(ui::Kind::stepper, title).property("range"), h.cpuRange);
        for (const char* title : {"RAM limit", "Soft RAM hint"}) {
            EXPECT_EQ(*node(ui::Kind::stepper, title).property("range"), h.memoryRange);
            EXPECT_EQ(*node(ui::Kind::stepper, title).property("step"), "2");
        }
        // The same on each host: the cache budget does not depend on cores or memory.
        EXPECT_EQ(*node(ui::Kind::stepper, "Cache budget").property("range"), "10...200");
    }
    // On 2 cores and 4 GB no step is possible.
    host = {2, 4, kit::RunnerArch::x64, "macos"};
    state = app::initialRunnerPaneState();
    // Twice the stepper's upper end of 200, for the checks of an out-of-range value further down.
    configure([](kit::GitHubRunnerConfig& config) { config.linuxDiskLimitGB = 400; });
    launch();
    show();
    // With the ranges 1...1 and 2...2 a step either way has nowhere to go, so the draft must still
    // hold 1 and 2 afterwards.
    for (bool up : {true, false}) {
        ui::step(node(ui::Kind::stepper, "CPU limit"), up);
        ui::step(node(ui::Kind::stepper, "RAM limit"), up);
    }
    settle();
    EXPECT_EQ(state.draft.linuxCPUs, 1);
    EXPECT_EQ(state.draft.linuxMemoryGB, 2);
    // The value text is the last child of the stepper's first child, its label.
    EXPECT_EQ(node(ui::Kind::stepper, "CPU limit").children.front().children.back().title, "1 of 2 cores");

    // A stored cache budget above the stepper's range is shown and kept through an unrelated toggle; the first
    // step brings it into the range.
    EXPECT_EQ(node(ui::Kind::stepper, "Cache budget").number, 400);
    EXPECT_NE(ui::findText(tree(), "400 GB"), nullptr);
    ui::setToggle(node(ui::Kind::toggle, "Pause automatically on battery"), false);
    settle();
    EXPECT_EQ(coordinator->applied.back().linuxDiskLimitGB, 400);
    ui::step(node(ui::Kind::stepper, "Cache budget"), false);
    settle();
    // One step down from 400 lands on 200, the top of the range, and not one step below 400.
    EXPECT_EQ(state.draft.linuxDiskLimitGB, 200);

    // The steppers and the picker follow their platform's toggle; text fields and toggles never depend on it.
    ui::setToggle(node(ui::Kind::toggle, "Enable Linux runner"), false);
    settle();
    // The steppers stay in the tree and are only disabled; node() would throw if the toggle
    // removed them.
    for (const char* title : {"CPU limit", "RAM limit", "Cache budget"}) EXPECT_TRUE(node(ui::Kind::stepper, title).disabled);
}

TEST_F(RunnerPane, TheBrokerLineAndTheTargetsHeaderFollowTheState) {
    configure();
    launch();
    show();
    // This test has published no broker status yet, so the line says that the server is still
    // being checked.
    EXPECT_NE(ui::findText(tree(), "Checking server\u2026"), nullptr);
    auto targets = [](int n) {
        std::vector<kit::GitHubRunnerTarget> out;
        for (int i = 0; i < n; ++i) out.emplace_back("acme/repo" + std::to_string(i));
        return out;
    };
    // The rows sit on both sides of each limit: the list gets a maximum height from 7 targets on
    // but not at 6, and the cap to the primary repo shows at 11 without a webhook but not at 10. A
    // webhook lifts the cap, and an error hides the connected line even when a configuration is
    // there. A fragment that ends in a newline also checks that no further attribute follows.
    const struct {
        const char* name;
        std::optional<kit::GitHubRunnerBrokerConfig> broker;
        std::optional<std::string> error;
        int targets;
        std::vector<std::string> shown, absent;
    } cases[] = {
        {"an error beside a configuration", brokerStatus(true), "Broker unreachable", 1,
         {"text \"Broker unreachable\" font=caption foreground=red"}, {"Connected ("}},
        {"not configured", brokerStatus(false), std::nullopt, 0,
         {"label \"GitHub App credentials not configured on server yet\" symbol=exclamationmark.triangle.fill",
          "text \"No repositories discovered yet. Click Sync Repos or add repositories to your GitHub App installation.\""},
         {"scrollView"}},
        {"6 targets", brokerStatus(true), std::nullopt, 6,
         {"label \"Connected (6 repos/orgs \u00b7 persistent)\" symbol=checkmark.circle.fill font=caption foreground=green",
          "scrollView indicators=true\n"},
         {"maxHeight"}},
        {"7 targets", brokerStatus(true), std::nullopt, 7,
         {"scrollView indicators=true maxHeight=150\n"}, {}},
        {"10 without webhook", brokerStatus(true), std::nullopt, 10,
         {"text \"Auto-registered from your GitHub App installation (syncs every 5 min).\""}, {"Webhook not configured"}},
        {"11 without webhook", brokerStatus(true), std::nullopt, 11,
         {"label \"Webhook not configured \u00b7 capped to primary repo (11 discovered)\" "
          "symbol=exclamationmark.triangle.fill font=caption foreground=orange"},
         {"Auto-registered"}},
        {"11 with webhook", brokerStatus(true, true), std::nullopt, 11,
         {"label \"On-demand via webhook \u00b7 11 ready \u00b7 0 idle listeners\" symbol=bolt.circle.fill",
          "Connected (11 repos/orgs \u00b7 on-demand)"},
         {"Webhook not configured"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row sets all three fields, since publish() starts from the state the row before it
        // left behind.
        publish([&](kit::GitHubRunnersState& runners) {
            runners.brokerConfig = c.broker;
            runners.brokerError = c.error;
            runners.activeTargets = targets(c.targets);
        });
        expectFragments(ui::dump(tree()), c.shown, c.absent);
    }
}

TEST_F(RunnerPane, TargetRowsShowTheirKindAndTheirRunners) {
    configure();
    launch();
    show();
    publish([](kit::GitHubRunnersState& runners) {
        runners.brokerConfig = brokerStatus(true);
        // The last argument tells whether the repository is private: true shows a lock, false a
        // globe and the "Public" warning. The first target is passed as "repo" on purpose, to show
        // that its "org:" prefix decides.
        runners.activeTargets = {kit::GitHubRunnerTarget("org:acme", "repo"), kit::GitHubRunnerTarget("acme/secret", "repo", std::nullopt, true),
                                 kit::GitHubRunnerTarget("acme/open", "repo", std::nullopt, false)};
        // Keyed by the target's name. The three runners cover the three marks: online and busy is
        // a filled orange dot, offline a hollow one, online and idle a filled green one. The last
        // has another prefix than this machine's "box" and is listed all the same.
        runners.remoteRunnersByTarget["acme/secret"] = {{1, "box-linux", "Linux", "online", true, {}},
                                                        {2, "box-macos", "macOS", "offline", false, {}},
                                                        {3, "lab-linux", "Linux", "online", false, {}}};
    });
    expectFragments(ui::dump(tree()),
                    {// "org:" counts as an organisation whatever the kind says
                     "image symbol=building.2.fill font=caption foreground=secondary\n",
                     "text \"acme (org)\" font=callout weight=medium\n", "text \"Org-wide\" font=caption2 foreground=secondary\n",
                     "image symbol=lock.fill font=caption foreground=secondary\n",
                     "image symbol=globe font=caption foreground=orange\n",
                     "label \"Public\" symbol=exclamationmark.triangle.fill font=caption2 foreground=orange\n",
                     // an online busy runner, an offline one, an online idle one
                     "image symbol=circle.fill font=system fontSize=7 foreground=orange\n",
                     "text \"box-linux\" font=caption\n", "text \"(Linux)\" font=caption foreground=secondary\n",
                     "text \"busy\" font=caption foreground=secondary\n",
                     "image symbol=circle font=system fontSize=7 foreground=secondary\n",
                     "text \"offline\" font=caption foreground=secondary\n",
                     "image symbol=circle.fill font=system fontSize=7 foreground=green\n",
                     "text \"online\" font=caption foreground=secondary\n"},
                    {});
}

TEST_F(RunnerPane, StatusBlocksAndLogsShowEachPlatform) {
    // The last field makes this a computer that cannot serve macOS, so the macOS toggle is
    // disabled with a reason and the macOS build-jobs stepper is missing.
    host = {8, 16, kit::RunnerArch::x64, "linux"};
    configure();
    launch();
    show();
    std::vector<std::string> sixty;
    for (int i = 1; i <= 60; ++i) sixty.push_back("line " + std::to_string(i));
    publish([&](kit::GitHubRunnersState& runners) {
        runners.linux = snapshot(kit::RunnerPlatform::linux, {kit::RunnerPhase::Idle{}}, sixty);
        runners.linux.lastJob = kit::CompletedRunnerJob{"build", "Succeeded", {}};
        runners.onACPower = false;
    });
    // "Linux" alone is the heading above that platform's log, so its absence shows that the group
    // starts closed.
    EXPECT_EQ(ui::find(tree(), ui::Kind::text, "Linux"), nullptr);  // the logs are collapsed
    ui::setExpanded(node(ui::Kind::disclosureGroup, "Recent Runner Logs"), true);
    settle();
    std::string last25;
    // Only the last 25 of the 60 lines are shown, so the text runs from 60 - 25 + 1 = 36 to 60,
    // joined by newlines with none at the end. It has to match a single text node exactly.
    for (int i = 36; i <= 60; ++i) last25 += (i > 36 ? "\n" : "") + std::string("line ") + std::to_string(i);
    const ui::Node* logs = ui::find(tree(), ui::Kind::text, last25);
    ASSERT_NE(logs, nullptr) << ui::dump(tree());
    EXPECT_EQ(*logs->property("font"), "monospaced");
    EXPECT_EQ(*logs->property("fontSize"), "10");
    expectFragments(ui::dump(tree()),
                    {"label \"On Battery\" symbol=battery.50 foreground=secondary\n",
                     "label \"Idle\" symbol=checkmark.circle.fill font=callout foreground=green\n",
                     "text \"Last job: build (Succeeded)\" font=caption foreground=secondary\n",
                     "text \"Labels: self-hosted, linux, x64, vellumar, vellumar-linux\" font=caption2 foreground=tertiary selectable=true\n",
                     "scrollView indicators=true height=90 padding=6 background=textBackground cornerRadius=6\n",
                     "text \"macOS\" font=caption bold=true\n",
                     "text \"No output yet.\" font=caption foreground=secondary\n",
                     // this computer cannot serve macOS
                     "toggle \"Enable macOS runner\" on disabled\n",
                     "text \"macOS runners need a Mac; this computer runs Linux.\" font=caption foreground=secondary\n"},
                    {"line 35\n", "Max parallel build jobs"});
}

TEST_F(RunnerPane, ControlsCallTheModelAndOnlyTheFiveBusyButtonsWaitForItsWork) {
    configure([](kit::GitHubRunnerConfig& config) { config.enabled = true; });
    coordinator->summary = std::nullopt;
    launch();
    show();
    // These start or would disturb a longer action, so they are disabled while one is in flight;
    // the toggles, fields, steppers and the GitHub link stay usable.
    const char* busyButtons[] = {"Sync Repos", "Rebuild Image", "Prune Cache", "Apply & Restart Runners",
                                 "Unregister All from GitHub"};
    ui::click(node(ui::Kind::button, "Manage on GitHub\u2026"));
    EXPECT_EQ(workspace->opened(), std::vector<std::string>{"https://github.com/settings/installations"});

    coordinator->calls.clear();
    ui::click(node(ui::Kind::button, "Sync Repos"));
    // Runs what is due without moving the virtual clock, so the sync is caught halfway. The
    // settle(2s) further down lets its second pass.
    dispatcher.runUntilIdle();  // the sync takes a second of virtual time
    EXPECT_TRUE(model->runnerActionInFlight.get());
    for (const char* title : busyButtons) EXPECT_TRUE(node(ui::Kind::button, title).disabled) << title;
    EXPECT_FALSE(node(ui::Kind::button, "Manage on GitHub\u2026").disabled);
    for (const char* title : {"Allow this Mac to run GitHub Actions", "Pause automatically on battery", "Enable Linux runner"})
        EXPECT_FALSE(node(ui::Kind::toggle, title).disabled) << title;
    EXPECT_FALSE(node(ui::Kind::textField, "Runner name prefix").disabled);
    EXPECT_FALSE(node(ui::Kind::stepper, "CPU limit").disabled);
    settle(2s);
    EXPECT_EQ(coordinator->calls.front(), "sync");
    for (const char* title : busyButtons) EXPECT_FALSE(node(ui::Kind::button, title).disabled) << title;
    EXPECT_NE(ui::findText(tree(), "Synced 0 GitHub targets."), nullptr);

    coordinator->calls.clear();
    coordinator->unregistering = 1s;  // the removal outlasts the pane's apply of the disabled draft
    ui::click(node(ui::Kind::button, "Unregister All from GitHub"));
    // Longer than the one-second removal, so both the removal and the pane's apply have finished
    // before the checks.
    settle(2s);
    EXPECT_EQ(coordinator->calls.front(), "unregister");
    EXPECT_EQ(applies(), std::vector<std::string>{"apply disabled"});  // the disabled draft, applied once
    EXPECT_FALSE(node(ui::Kind::toggle, "Allow this Mac to run GitHub Actions").isOn);
    EXPECT_NE(ui::findText(tree(), "Runners unregistered."), nullptr);
    // The disabled flag must reach the file as well, or the runners would be enabled again at the
    // next start.
    EXPECT_FALSE(kit::GitHubRunnerConfigStore(data() / "runners").load(host, "x").enabled);
}

// Compares the whole pane with a stored text dump, so a change to any node or attribute shows up
// here. The state is chosen to fill many parts at once: both platforms, a private repository and
// an organisation, a running job, a failed runner and a last job of each outcome.
TEST_F(RunnerPane, AFullPaneDumpsAsStored) {
    host = {8, 16, kit::RunnerArch::arm64, "macos"};
    configure([](kit::GitHubRunnerConfig& config) {
        config.enabled = true;
        config.runnerNamePrefix = "box";
        config.extraLabels = {"vellumar", "gpu"};
    });
    launch();
    show();
    publish([](kit::GitHubRunnersState& runners) {
        runners.brokerConfig = brokerStatus(true);
        runners.activeTargets = {kit::GitHubRunnerTarget("acme/widget", "repo", std::nullopt, true),
                                 kit::GitHubRunnerTarget("org:acme")};
        runners.remoteRunnersByTarget["acme/widget"] = {{7, "box-linux", "Linux", "online", true, {}},
                                                        {8, "box-macos", "macOS", "offline", false, {}},
                                                        {9, "lab-linux", "Linux", "online", false, {}}};
        runners.linux = snapshot(kit::RunnerPlatform::linux, {kit::RunnerPhase::RunningJob{"test", {}}}, {"a", "b"});
        runners.linux.lastJob = kit::CompletedRunnerJob{"build", "Succeeded", {}};
        runners.macos = snapshot(kit::RunnerPlatform::macos, {kit::RunnerPhase::Failed{"no disk"}}, {"c"});
        runners.macos.lastJob = kit::CompletedRunnerJob{"lint", "Failed", {}};
    });
    // Set on the model directly, so the message appears without running a sync or waiting for one.
    model->runnerActionMessage = std::string("Synced 2 GitHub targets.");
    settle();
    // The log texts are only in the tree while this group is open, and the dump is meant to
    // include them.
    ui::setExpanded(node(ui::Kind::disclosureGroup, "Recent Runner Logs"), true);
    settle();
    // VL_UPDATE_DUMPS=1 rewrites the stored dump after an intended change of the pane.
    const std::filesystem::path stored = std::filesystem::path(VL_SOURCE_DIR) / "Vellumar/tests/RunnerSettingsView.dump";
    const std::string dump = ui::dump(tree());
    // The presence of the variable counts, not its value, so "0" rewrites the file too. The write
    // comes before the comparison, which then reads back what was just written.
    if (std::getenv("VL_UPDATE_DUMPS")) write(stored, dump);
    EXPECT_EQ(dump, slurp(stored));
}
