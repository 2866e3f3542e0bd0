/*
 * Builds the menu panel as one column of nodes from the values the model, updater and pool store
 * hold at that moment. Small builders each make one block, and an empty Group stands for a block
 * or button with nothing to show. MenuContent decides which blocks appear and in what order. Data
 * flows one way into the nodes; the button and toggle callbacks act later, through references to
 * the model and services, which therefore have to outlive the nodes.
 */
#include "Vellumar/MenuContent.hpp"

#include "Vellumar/ApprovalRequest.hpp"
#include "VellumarKit/Runners/GitHubRunnerGate.hpp"
#include "VellumarKit/Setup/CLIDetector.hpp"
#include "VellumarKit/Setup/MenuStatus.hpp"

namespace vellumar::app {

using namespace platform::ui;

namespace {

constexpr int panelWidth = 340;
constexpr int standardPadding = 16;
constexpr int defaultSpacing = 8;

// An account without an email address is shown by its uid.
Node SignedInLine(const kit::Credentials& account) {
    return Text("Signed in as " + (account.email.empty() ? account.uid : account.email))
        .font(Font::caption)
        .foreground(Color::secondary);
}

// The sign-in URL is worked out while building and captured by value. The code itself is a
// reference into the model's sign-in state, which Cancel replaces, so a callback must not hold on
// to it. When there is no URL, the copy button does nothing.
Node DeviceCodeBlock(AppModel& model, const kit::DeviceCode& code, PlatformActions& platform) {
    return Group({Divider(), Text("Confirm the code " + code.userCode + " in your browser…").font(Font::caption),
                  Button("Copy sign-in URL",
                         [&platform, url = code.browserURL()] {
                             if (url) platform.copy(*url);
                         }),
                  Button("Cancel", [&model] {
                      // The running task is cancelled first, then the state goes back to a default
                      // SignIn, which drops the code on display.
                      model.signInTask.cancel();
                      model.signIn = AppModel::SignIn{};
                  })});
}

Node WelcomeBlock(AppModel& model, PlatformActions& platform) {
    return Group({Divider(), Text("Welcome to Vellumar").font(Font::title3).bold(),
                  Text("Sign in or create an account to set up Vellumar on this computer.")
                      .font(Font::caption)
                      .foreground(Color::secondary),
                  Button("Sign in…", [&model] { model.beginSignIn(); }), CreateAccountButton(platform)});
}

// Shown while the model's onboardingPrompt is set. The button starts the same runOnboarding as
// "Retry setup" and the settings pane.
Node FinishSetupBlock(AppModel& model) {
    return Group({Divider(), Text("Finish setting up Vellumar").font(Font::headline),
                  Text("Vellumar.app will add its bundled vl command to ~/.local/bin, prepare ~/vl, then set up "
                       "sync. Last, it turns on the Vellumar folder ~/CloudStorage/Vellumar-Vellumar, where you sync "
                       "files in the file manager.")
                      .font(Font::caption)
                      .foreground(Color::secondary)
                      .wrapping(),
                  Button("Install vl and finish setup", [&model] { model.runOnboarding(); })});
}

// One step as a row: a spinner while running, a symbol with the result text once complete or
// failed, and a grey circle otherwise. The result text goes through abbreviate with the home
// folder to suit the narrow panel.
Node StepRow(kit::OnboardingStep step, const kit::OnboardingResults& results, const std::string& home) {
    const std::string title(kit::title(step));
    auto entry = results.find(step);
    // A step with no entry in the results is treated as pending, so the list can be drawn before a
    // step has reported.
    const auto status = entry == results.end() ? kit::OnboardingStepStatus::pending() : entry->second;
    using K = kit::OnboardingStepStatus::Kind;
    switch (status.kind) {
    case K::running:
        return HStack(Alignment::center, defaultSpacing, {ProgressView(), Text(title).font(Font::caption)});
    case K::complete:
        return Label(title + " · " + kit::MenuStatus::abbreviate(status.text, home), "checkmark.circle.fill")
            .font(Font::caption)
            .wrapping();
    case K::failed:
        return Label(title + " · " + kit::MenuStatus::abbreviate(status.text, home), "exclamationmark.triangle.fill")
            .font(Font::caption)
            .foreground(Color::red)
            .wrapping();
    case K::pending: break;
    }
    return Label(title, "circle").font(Font::caption).foreground(Color::secondary);
}

// MenuStatus::setup picks one of four displays from the running, complete and approval flags and
// the step results; this function only draws the choice. Hidden returns an empty Group, so the
// caller can add the block unconditionally.
Node SetupBlock(AppModel& model) {
    using Setup = kit::MenuStatus::Setup;
    const auto& results = model.onboardingResults.get();
    switch (kit::MenuStatus::setup(model.onboardingRunning, model.onboardingComplete, model.needsUserApproval, results)) {
    case Setup::hidden: return Group();
    case Setup::steps: {
        // Looked up once for the whole list. The row builder below borrows it and the results by
        // reference, so ForEach has to call that builder before this function returns.
        const std::string home = kit::CLIDetector::realHome();
        Node steps = ForEach(
            kit::allOnboardingSteps, [](kit::OnboardingStep step) { return std::string(kit::rawValue(step)); },
            [&](kit::OnboardingStep step) { return StepRow(step, results, home); });
        // Left out while a run is in progress, so a second run can't be started from here.
        Node retry = model.onboardingRunning ? Group() : Button("Retry setup", [&model] { model.runOnboarding(); });
        return Group({Divider(), std::move(steps), std::move(retry)});
    }
    case Setup::done:
        return Group({Divider(), Label("Setup complete", "checkmark.circle.fill").font(Font::caption)});
    case Setup::needsApproval:
        return Group({Divider(), Label("One step left: turn on the Vellumar folder ~/CloudStorage/Vellumar-Vellumar", "exclamationmark.circle.fill")
                                     .font(Font::caption)
                                     .wrapping()});
    }
    return Group();
}

// One platform's runner: phase symbol and label on the left, resources pushed to the right by the
// spacer. The symbol takes its colour from runnerPhaseColor, while the text keeps the default one.
Node PlatformLine(const std::string& platform, const kit::RunnerSnapshot& snapshot, std::string resources) {
    return HStack(Alignment::center, 4,
                  {Image(snapshot.phase.symbolName()).font(Font::caption2).foreground(runnerPhaseColor(snapshot.phase)),
                   Text(platform + " · " + snapshot.phase.shortLabel()).font(Font::caption2).lineLimit(1), Spacer(),
                   Text(std::move(resources)).font(Font::caption2).foreground(Color::secondary)});
}

// The heading row with its summary and switch is present even when runners are off, so they can be
// turned on from here. Platform lines and the broker error are added only while the configuration
// is enabled.
Node RunnerBlock(AppModel& model) {
    const auto& config = model.runnerConfig.get();
    const auto& state = model.runnersState.get();
    std::vector<Node> rows;
    rows.push_back(HStack(
        Alignment::center, defaultSpacing,
        {Label("GitHub Actions", "cpu").font(Font::caption).bold(), Spacer(),
         Text(state.summary(config)).font(Font::caption2).foreground(Color::secondary),
         // Follows the published value; a flip asks the model to apply a changed copy.
         Toggle("", config.enabled,
                [&model](bool on) {
                    // The copy is taken at the moment of the flip, not when the panel was built,
                    // so settings changed in between are kept and only `enabled` differs.
                    kit::GitHubRunnerConfig changed = model.runnerConfig.get();
                    changed.enabled = on;
                    model.applyRunnerSettings(changed, false);
                })
             .switchStyle()
             .mini()
             .labelHidden()}));
    if (config.enabled) {
        // Each platform has its own switch beneath the general one. With 4 CPUs and 8 GB the Linux
        // line ends in "4 CPU · 8 GB"; the macOS line gives its priority in place of memory.
        if (config.linuxEnabled)
            rows.push_back(PlatformLine("Linux", state.linux,
                                        std::to_string(config.linuxCPUs) + " CPU · " +
                                            std::to_string(config.linuxMemoryGB) + " GB"));
        if (config.macOSEnabled)
            rows.push_back(PlatformLine("macOS", state.macos,
                                        std::to_string(config.macOSCPUs) + " CPU · " +
                                            std::string(kit::rawValue(config.macOSPriority))));
        if (state.brokerError)
            rows.push_back(Text(*state.brokerError).font(Font::caption2).foreground(Color::red).lineLimit(2));
    }
    return Group({Divider(), VStack(Alignment::leading, 4, std::move(rows))});
}

// The left button has three cases: none while a sign-in is waiting, "Sign out" with credentials,
// and "Sign in…" without. The waiting test comes first, so it wins even when credentials exist.
Node BottomRow(AppModel& model, BuildContext& context, PlatformActions& platform) {
    Node sign = model.signIn->waiting() ? Group()
                : model.credentials->has_value() ? Button("Sign out", [&model] { model.signOut(); })
                                                 : Button("Sign in…", [&model] { model.beginSignIn(); });
    return HStack(Alignment::center, defaultSpacing,
                  {std::move(sign), Spacer(), Button("Settings…", [&context] {
                       // The host may leave this function unset, and calling an empty
                       // std::function would throw.
                       if (context.environment.openSettings) context.environment.openSettings();
                   }),
                   // Command-Q on the Mac.
                   Button("Quit", [&platform] { platform.terminate(); }).shortcut("Ctrl+Q")});
}

}  // namespace

// Blocks are appended from top to bottom, so the order of the statements is the order on screen.
Node MenuContent(AppModel& model, const MenuServices& services, BuildContext& context) {
    PlatformActions& platform = services.platform;
    const auto& credentials = model.credentials.get();
    std::vector<Node> items;
    items.push_back(Text("Vellumar").font(Font::headline));
    if (credentials) items.push_back(SignedInLine(*credentials));
    if (const auto& code = model.signIn->code) items.push_back(DeviceCodeBlock(model, *code, platform));
    // Stays while a code waits, beside the device-code block.
    if (!credentials && !model.onboardingPrompt) items.push_back(WelcomeBlock(model, platform));
    // The finish-setup prompt takes the place of the welcome block; the two conditions exclude
    // each other.
    if (model.onboardingPrompt) items.push_back(FinishSetupBlock(model));
    items.push_back(SetupBlock(model));
    items.push_back(Divider());
    items.push_back(PoolSection(services.poolSection, services.poolStore, context, platform));
    items.push_back(Divider());
    // The settings pane asks the same function with the same four values, so both places agree on
    // when to show the request.
    if (kit::MenuStatus::asksForApproval(model.needsUserApproval, model.onboardingPrompt, model.onboardingRunning,
                                         model.onboardingResults))
        items.push_back(ApprovalRequest(model, platform));
    items.push_back(StatusLines(model));
    // The gate looks at the account and the allow-list, not at whether runners are enabled;
    // RunnerBlock deals with that.
    if (kit::GitHubRunnerGate::isEnabled(credentials, services.runnerAllowedEmails)) items.push_back(RunnerBlock(model));
    items.push_back(Divider());
    items.push_back(LoginItemRow(model, platform));
    items.push_back(Divider());
    items.push_back(UpdateBlock(services.updater, platform));
    items.push_back(Divider());
    items.push_back(BottomRow(model, context, platform));
    // The callback below outlives this call, so it binds to the store itself and not to the
    // `services` parameter.
    kit::PoolStore& pools = services.poolStore;
    return VStack(Alignment::leading, defaultSpacing, std::move(items))
        .padding(standardPadding)
        .width(panelWidth)
        .whenAppearing([&model, &pools] {
            model.loadCredentials();
            pools.refresh();
        });
}

}  // namespace vellumar::app
