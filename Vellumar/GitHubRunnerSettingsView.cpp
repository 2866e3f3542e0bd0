/*
 * Builds the runner settings form from the model's published state and an editable draft, and
 * turns the user's actions into model calls. Controls write to the draft and ask for a redraw. The
 * draft reaches the model through one function, which the Apply button calls with a restart and
 * the changes of two switches call without one. In the other direction, a changed published
 * configuration brings back just its on/off state, so unsaved edits survive. Status, targets and
 * logs are read from the model at each build.
 */
#include "Vellumar/GitHubRunnerSettingsView.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Vellumar/MenuRows.hpp"
#include "VellumarKit/Runners/CodeHost.hpp"
#include "VellumarKit/Runners/GitHubRunnerCoordinator.hpp"

namespace vellumar::app {

using namespace platform::ui;

namespace {

constexpr int spacing = 8;
// The extra labels carry this one in front of whatever the user types. The text field hides it:
// appear() filters it out and parsedExtraLabels() puts it back, so both must use the same
// constant.
const std::string baseLabel = "vellumar";

// The separator is added once there is text before it: "gpu" and "fast" with ", " give "gpu,
// fast", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : separator) + part;
    return out;
}

// A fixed list of ASCII characters, so the result depends on no locale and the bytes of a
// multi-byte UTF-8 character are never taken for blanks, even where char is signed.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// What the view's actions share: the model, the view state and the way to ask for a redraw.
struct Pane {
    // These four are references, so a stored Pane is valid just as long as the objects it was
    // built from. The handlers below capture `this`, which means the Pane must also stay at one
    // address while the nodes that hold them can still fire.
    AppModel& model;
    RunnerPaneState& state;
    PlatformActions& platform;
    BuildContext& context;

    kit::GitHubRunnerConfig& draft() { return state.draft; }
    const kit::HostResources& host() const { return model.hostResources(); }
    bool busy() const { return model.runnerActionInFlight.get(); }

    // The label text is parsed here and not on each keystroke. Clamping to the host comes before
    // the result is stored, so the redrawn form shows the same values that the model receives. The
    // whole draft is sent, including edits of other fields the user has not applied yet, whichever
    // control led here.
    void applyDraft(bool restart) {
        kit::GitHubRunnerConfig copy = state.draft;
        copy.extraLabels = parsedExtraLabels(state.extraLabelsText);
        state.draft = copy.clamped(host());
        context.stateChanged();
        model.applyRunnerSettings(state.draft, restart);
    }

    // The first showing takes the published configuration; every showing asks for a broker refresh.
    void appear() {
        // Without this flag, showing the pane again would overwrite edits that were not applied.
        // The broker refresh below stands outside the condition because its answer can change
        // between showings.
        if (!state.initialized) {
            state.draft = model.runnerConfig.get();
            std::vector<std::string> extra;
            for (const auto& label : state.draft.extraLabels)
                if (label != baseLabel) extra.push_back(label);
            // Labels "vellumar", "gpu" and "fast" appear in the field as "gpu, fast".
            state.extraLabelsText = joined(extra, ", ");
            state.initialized = true;
            context.stateChanged();
        }
        model.refreshRunnerState();
    }

    // A changed published configuration brings only its `enabled` into the draft.
    void followPublished() {
        const bool enabled = model.runnerConfig.get().enabled;
        // When the change came from this pane, the draft already holds the same value, and
        // returning here saves a redraw. When it came from elsewhere, copying more than `enabled`
        // would throw away what the user is editing in the other fields.
        if (state.draft.enabled == enabled) return;
        state.draft.enabled = enabled;
        context.stateChanged();
    }

    // The member pointer tells which setting the switch edits, so one helper serves all boolean
    // fields. It is captured by value because the handler runs after this call has returned. The
    // handler changes the draft alone; saving is left to applyDraft().
    Node toggle(const std::string& title, bool kit::GitHubRunnerConfig::*field) {
        return Toggle(title, state.draft.*field, [this, field](bool on) {
            state.draft.*field = on;
            context.stateChanged();
        });
    }

    Node stepper(const std::string& title, std::int64_t kit::GitHubRunnerConfig::*field, std::int64_t lower,
                 std::int64_t upper, std::int64_t step, const std::string& shown, bool enabled) {
        const std::int64_t value = state.draft.*field;
        Node label = HStack(Alignment::center, spacing,
                            {Text(title), Spacer(), Text(shown).foreground(Color::secondary)});
        // The upper bound is raised to the lower one when a host allows less than the minimum, so
        // the range is never reversed: a lower bound of 2 with a host share of 1 gives the range 2
        // to 2.
        return Stepper(title, std::move(label), value, lower, std::max(lower, upper), step,
                       [this, field](std::int64_t next) {
                           // The new number goes into the draft as it comes; the limits of the
                           // host are applied again by clamped() in applyDraft().
                           state.draft.*field = next;
                           context.stateChanged();
                       })
            .disabledIf(!enabled);
    }

    // The processor and memory steppers both platforms share: up to the host's runner shares.
    Node cpuStepper(const std::string& title, std::int64_t kit::GitHubRunnerConfig::*field, bool enabled) {
        // The text names all cores of the host, while the stepper stops at maxRunnerCPUs(), so the
        // highest value that can be picked may be lower than the total shown.
        return stepper(title, field, 1, host().maxRunnerCPUs(), 1,
                       std::to_string(state.draft.*field) + " of " + std::to_string(host().cpuCores) + " cores", enabled);
    }
    Node memoryStepper(const std::string& title, std::int64_t kit::GitHubRunnerConfig::*field, bool enabled) {
        // Memory starts at 2 GB and moves in steps of 2. With a draft of 8 on a host with 32 GB
        // the text reads "8 GB of 32 GB", though the stepper is bounded by maxRunnerMemoryGB().
        return stepper(title, field, 2, host().maxRunnerMemoryGB(), 2,
                       std::to_string(state.draft.*field) + " GB of " + std::to_string(host().memoryGB) + " GB",
                       enabled);
    }

    // The order of the tests matters. An error is shown even if an earlier configuration is still
    // present, and the missing configuration must be handled before it is dereferenced below. What
    // remains is an answer from the broker, with or without GitHub credentials.
    Node brokerLine() const {
        const auto& runners = model.runnersState.get();
        if (runners.brokerError) return Text(*runners.brokerError).font(Font::caption).foreground(Color::red);
        if (!runners.brokerConfig) return Text("Checking server\u2026").font(Font::caption).foreground(Color::secondary);
        if (runners.brokerConfig->configured)
            return Label("Connected (" + std::to_string(runners.activeTargets.size()) + " repos/orgs \u00b7 " +
                             (runners.brokerConfig->webhookConfigured ? "on-demand" : "persistent") + ")",
                         "checkmark.circle.fill")
                .font(Font::caption)
                .foreground(Color::green);
        return Label("GitHub App credentials not configured on server yet", "exclamationmark.triangle.fill")
            .font(Font::caption)
            .foreground(Color::orange);
    }

    Node computeSection() {
        const auto& runners = model.runnersState.get();
        Node power = runners.onACPower ? Label("AC Power", "bolt.fill") : Label("On Battery", "battery.50");
        return Section(
            "GitHub Actions Compute",
            {toggle("Allow this Mac to run GitHub Actions", &kit::GitHubRunnerConfig::enabled),
             toggle("Pause automatically on battery", &kit::GitHubRunnerConfig::pauseOnBattery),
             HStack(Alignment::center, spacing, {Text("Power"), Spacer(), std::move(power).foreground(Color::secondary)}),
             TextField("Runner name prefix", state.draft.runnerNamePrefix,
                       [this](const std::string& text) {
                           // Kept as typed; a change of the prefix alone does not reach the
                           // runners until the draft is applied.
                           state.draft.runnerNamePrefix = text;
                           context.stateChanged();
                       })
                 .bordered(),
             TextField("Extra labels (comma-separated, optional)", state.extraLabelsText,
                       [this](const std::string& text) {
                           // The raw text is kept apart from the draft's label list. Writing
                           // parsed labels back on every keystroke would remove a comma or space
                           // the user has just typed before the next label.
                           state.extraLabelsText = text;
                           context.stateChanged();
                       })
                 .bordered(),
             HStack(Alignment::center, spacing,
                    {VStack(Alignment::leading, 2,
                            {Text("Server GitHub App broker").font(Font::callout), brokerLine()}),
                     Spacer(), Button("Sync Repos", [this] { model.syncRunnerRepos(); }).disabledIf(busy())})});
    }

    Node targetsHeader() const {
        const auto& runners = model.runnersState.get();
        // A broker configuration that has not arrived counts as no webhook, so the header then
        // falls to one of the two persistent texts.
        const bool webhook = runners.brokerConfig && runners.brokerConfig->webhookConfigured;
        const auto n = static_cast<std::int64_t>(runners.activeTargets.size());
        // With a webhook the number of targets does not matter. Without one, exactly
        // maxPersistentTargets still gets the plain text, and one more brings the warning about
        // the cap.
        Node mode = webhook ? Label("On-demand via webhook \u00b7 " + std::to_string(n) + " ready \u00b7 0 idle listeners",
                                    "bolt.circle.fill")
                                  .font(Font::caption)
                                  .foreground(Color::green)
                    : n <= kit::GitHubRunnerCoordinator::maxPersistentTargets
                        ? Text("Auto-registered from your GitHub App installation (syncs every 5 min).")
                              .font(Font::caption)
                              .foreground(Color::secondary)
                        : Label("Webhook not configured \u00b7 capped to primary repo (" + std::to_string(n) +
                                    " discovered)",
                                "exclamationmark.triangle.fill")
                              .font(Font::caption)
                              .foreground(Color::orange);
        return HStack(Alignment::center, spacing,
                      {std::move(mode), Spacer(),
                       Button("Manage on GitHub\u2026", [this] { platform.openURL(runnerInstallationsURL()); }).small()});
    }

    static Node runnerRow(const kit::RemoteGitHubRunner& runner) {
        const bool online = runner.status == "online";
        // Being offline is tested first, so a runner that is not online gets a grey dot even if
        // its busy flag is set. An online runner is orange while busy and green when free.
        const Color dot = !online ? Color::secondary : runner.busy ? Color::orange : Color::green;
        return HStack(Alignment::center, 6,
                      {Image(online ? "circle.fill" : "circle").font(Font::system, 7).foreground(dot),
                       Text(runner.name).font(Font::caption),
                       Text("(" + runner.os + ")").font(Font::caption).foreground(Color::secondary), Spacer(),
                       Text(runner.busy ? "busy" : runner.status).font(Font::caption).foreground(Color::secondary)})
            .paddingLeading(18);
    }

    Node targetRow(const kit::GitHubRunnerTarget& target) const {
        const auto& runners = model.runnersState.get();
        // Either sign is enough to treat the target as an organisation: its kind, or the "org:"
        // prefix of the target string.
        const bool org = target.kind == "org" || target.target.starts_with("org:");
        Node icon = Image(org ? "building.2.fill" : target.isPrivate ? "lock.fill" : "globe")
                        .font(Font::caption)
                        .foreground(org || target.isPrivate ? Color::secondary : Color::orange);
        // The organisation test precedes the privacy test, here as in the icon above, so an
        // organisation is never marked "Public", whatever its isPrivate says. A private repository
        // gets an empty group, which keeps the row's structure the same in all three cases.
        Node badge = org ? Text("Org-wide").font(Font::caption2).foreground(Color::secondary)
                     : !target.isPrivate
                         ? Label("Public", "exclamationmark.triangle.fill").font(Font::caption2).foreground(Color::orange)
                         : Group();
        std::vector<Node> rows{HStack(Alignment::center, 6,
                                      {std::move(icon), Text(target.displayName()).font(Font::callout).medium(),
                                       std::move(badge), Spacer()})};
        // The runners are looked up by the `target` string, not by the id() that identifies the
        // row in the list. A target with no entry, or with an empty one, shows its heading row
        // alone.
        if (auto listed = runners.remoteRunnersByTarget.find(target.target);
            listed != runners.remoteRunnersByTarget.end() && !listed->second.empty())
            rows.push_back(ForEach(
                listed->second, [](const kit::RemoteGitHubRunner& r) { return std::to_string(r.id); }, runnerRow));
        return VStack(Alignment::leading, 3, std::move(rows)).paddingVertical(2);
    }

    Node targetsSection() const {
        const auto& targets = model.runnersState.get().activeTargets;
        // This hint stays when there are no targets; otherwise it is replaced by the list. The
        // header with its link to GitHub is shown in both cases, so the user can add repositories
        // from an empty pane.
        Node list = Text("No repositories discovered yet. Click Sync Repos or add repositories to your GitHub App "
                         "installation.")
                        .font(Font::caption)
                        .foreground(Color::secondary);
        if (!targets.empty()) {
            Node scroll = ScrollView(VStack(Alignment::leading, 4,
                                            {ForEach(
                                                targets, [](const kit::GitHubRunnerTarget& t) { return t.id(); },
                                                [this](const kit::GitHubRunnerTarget& t) { return targetRow(t); })}))
                              .showsIndicators();
            // Grows freely up to six targets; from seven on it scrolls within 150 points.
            list = targets.size() >= 7 ? std::move(scroll).maxHeight(150) : std::move(scroll);
        }
        return Section("Connected GitHub Repositories & Orgs", {targetsHeader(), std::move(list)});
    }

    Node statusBlock(kit::RunnerPlatform platform, const kit::RunnerSnapshot& snapshot) const {
        std::vector<Node> rows{HStack(Alignment::center, spacing,
                                      {Text("Status"), Spacer(),
                                       Label(snapshot.phase.shortLabel(), snapshot.phase.symbolName())
                                           .font(Font::callout)
                                           .foreground(runnerPhaseColor(snapshot.phase))})};
        // The line is left out until the snapshot has a last job.
        if (snapshot.lastJob)
            rows.push_back(Text("Last job: " + snapshot.lastJob->name + " (" + snapshot.lastJob->result + ")")
                               .font(Font::caption)
                               .foreground(Color::secondary));
        // What a runner of the platform will carry, following the labels field as it is typed.
        kit::GitHubRunnerConfig preview = state.draft;
        // The labels are set on a copy, so drawing the pane leaves the draft untouched. The line
        // therefore shows what the typed text would lead to, which can differ from the labels of
        // runners already registered until the draft is applied.
        preview.extraLabels = parsedExtraLabels(state.extraLabelsText);
        rows.push_back(Text("Labels: " + joined(preview.effectiveLabels(platform, host().architecture), ", "))
                           .font(Font::caption2)
                           .foreground(Color::tertiary)
                           .selectable());
        return VStack(Alignment::leading, 3, std::move(rows));
    }

    // The limits are disabled while the Linux runner is off in the draft, so they follow the
    // switch at once, before anything is applied. The two buttons at the end depend on busy()
    // instead and stay usable with the runner off.
    Node linuxSection() {
        const auto& draft = state.draft;
        const auto& linux = model.runnersState.get().linux;
        return Section(
            "Linux Runner (Shared Docker Container)",
            {toggle("Enable Linux runner", &kit::GitHubRunnerConfig::linuxEnabled),
             cpuStepper("CPU limit", &kit::GitHubRunnerConfig::linuxCPUs, draft.linuxEnabled),
             memoryStepper("RAM limit", &kit::GitHubRunnerConfig::linuxMemoryGB, draft.linuxEnabled),
             stepper("Cache budget", &kit::GitHubRunnerConfig::linuxDiskLimitGB, 10, 200, 10,
                     std::to_string(draft.linuxDiskLimitGB) + " GB", draft.linuxEnabled),
             statusBlock(kit::RunnerPlatform::linux, linux),
             HStack(Alignment::center, spacing,
                    {Button("Rebuild Image", [this] { model.rebuildLinuxRunnerImage(); }).disabledIf(busy()),
                     Button("Prune Cache", [this] { model.pruneLinuxRunnerCaches(); }).disabledIf(busy())})});
    }

    Node macOSSection() {
        const auto& draft = state.draft;
        // On a host that cannot run this platform the switch remains visible but disabled, with
        // the reason below it, and the limits, priority and status are left out.
        if (!kit::isAvailable(kit::RunnerPlatform::macos, host()))
            return Section("macOS Runner (Native Host)",
                           {toggle("Enable macOS runner", &kit::GitHubRunnerConfig::macOSEnabled).disabledIf(true),
                            Text("macOS runners need a Mac; this computer runs Linux.")
                                .font(Font::caption)
                                .foreground(Color::secondary)});
        // Each pair is the raw value, which serves as the picker's tag, and the title the user
        // reads. The handler below finds the priority again by that raw value, so the raw values
        // must differ from each other.
        std::vector<std::pair<std::string, std::string>> priorities;
        for (auto priority : kit::allRunnerPriorities)
            priorities.emplace_back(std::string(kit::rawValue(priority)), std::string(kit::title(priority)));
        return Section(
            "macOS Runner (Native Host)",
            {toggle("Enable macOS runner", &kit::GitHubRunnerConfig::macOSEnabled),
             cpuStepper("Max parallel build jobs", &kit::GitHubRunnerConfig::macOSCPUs, draft.macOSEnabled),
             memoryStepper("Soft RAM hint", &kit::GitHubRunnerConfig::macOSMemorySoftLimitGB, draft.macOSEnabled),
             Picker("CPU priority", std::string(kit::rawValue(draft.macOSPriority)), std::move(priorities),
                    [this](const std::string& tag) {
                        // A tag that matches no known priority leaves the draft's priority as it
                        // was.
                        for (auto priority : kit::allRunnerPriorities)
                            if (kit::rawValue(priority) == tag) state.draft.macOSPriority = priority;
                        context.stateChanged();
                    })
                 .disabledIf(!draft.macOSEnabled),
             statusBlock(kit::RunnerPlatform::macos, model.runnersState.get().macos)});
    }

    static Node logBlock(const std::string& title, const std::vector<std::string>& logs) {
        Node shown = Text("No output yet.").font(Font::caption).foreground(Color::secondary);
        if (!logs.empty()) {
            // Only the last 25 lines are shown. With 40 lines this starts at index 15 and shows 15
            // to 39; with 25 or fewer it starts at 0. The comparison comes before the subtraction
            // because the size is unsigned and would wrap around.
            const std::size_t from = logs.size() > 25 ? logs.size() - 25 : 0;
            shown = ScrollView(Text(joined({logs.begin() + static_cast<std::ptrdiff_t>(from), logs.end()}, "\n"))
                                   .font(Font::monospaced, 10)
                                   .selectable())
                        .showsIndicators()
                        .height(90)
                        .padding(6)
                        .textBackground(6);
        }
        return VStack(Alignment::leading, 2, {Text(title).font(Font::caption).bold(), std::move(shown)});
    }

    Node actionsSection() {
        const auto& message = model.runnerActionMessage.get();
        const auto& runners = model.runnersState.get();
        // An absent message becomes an empty group, so the list of children has the same length
        // with and without one.
        return Section(
            "Actions & Logs",
            {message ? Text(*message).font(Font::caption).foreground(Color::secondary).selectable() : Group(),
             HStack(Alignment::center, spacing,
                    {Button("Apply & Restart Runners", [this] { applyDraft(true); }).disabledIf(busy()),
                     Button("Unregister All from GitHub",
                            [this] {
                                // The draft is switched off before the model is called. Otherwise
                                // it would still say "on", and a later apply could send that back
                                // and turn the runners on again.
                                state.draft.enabled = false;
                                context.stateChanged();
                                model.unregisterAllRunners();
                            })
                         .destructive()
                         .disabledIf(busy()),
                     Spacer()}),
             DisclosureGroup("Recent Runner Logs", state.showLogs,
                             [this](bool expanded) {
                                 // Whether the logs are open is kept in the view state, so it
                                 // survives the redraws that new log lines and edits cause.
                                 state.showLogs = expanded;
                                 context.stateChanged();
                             },
                             VStack(Alignment::leading, 8,
                                    {logBlock("Linux", runners.linux.recentLogs),
                                     logBlock("macOS", runners.macos.recentLogs)})
                                 .paddingTop(4))});
    }
};

}  // namespace

// Splits at commas, trims each piece and drops the blank ones: "gpu, , fast" gives "vellumar",
// "gpu" and "fast", which then pass through normalizeLabels(). An empty text gives just the base
// label as input to it.
std::vector<std::string> parsedExtraLabels(const std::string& text) {
    std::vector<std::string> labels{baseLabel};
    std::size_t start = 0;
    // The comparison includes the size itself. Empty text then takes one harmless pass, and after
    // a trailing comma `start` equals the size, where substr() is still valid and returns an empty
    // piece.
    while (start <= text.size()) {
        // At the last piece find() returns npos, which is cut down to the size. Left as npos, `end
        // + 1` would wrap to 0 and the loop would start over without end.
        std::size_t end = std::min(text.find(',', start), text.size());
        std::string piece = text.substr(start, end - start);
        auto first = std::find_if_not(piece.begin(), piece.end(), isBlank);
        auto last = std::find_if_not(piece.rbegin(), piece.rend(), isBlank).base();
        // For a piece of blanks alone, `first` is the end and `last` the beginning, and for an
        // empty piece they are equal. The strict comparison rejects both before a string is built
        // from the range.
        if (first < last) labels.emplace_back(first, last);
        start = end + 1;
    }
    return kit::GitHubRunnerConfig::normalizeLabels(labels);
}

// Only the path is given here; CodeHost supplies the rest of the address.
std::string runnerInstallationsURL() { return kit::CodeHost::url("settings/installations"); }

Node GitHubRunnerSettingsView(AppModel& model, RunnerPaneState& state, PlatformActions& platform,
                              BuildContext& context) {
    // The actions outlive this build: the pane's helper lives with the view state, as long as the host.
    auto& pane = context.state.of<Pane>("github-runner-settings.pane",
                                        [&] { return Pane{model, state, platform, context}; });
    // A changed published configuration is detected by its JSON text, so a change in any
    // serialised field calls followPublished(), which then looks at `enabled` alone. The two
    // switches watched below are compared through the draft and take effect at once without a
    // forced restart, while the other settings wait for the Apply button or for the next such
    // change. Each key must be unique, since it names the value that is being watched.
    const auto& draft = state.draft;
    return Form({pane.computeSection(), pane.targetsSection(), pane.linuxSection(), pane.macOSSection(),
                 pane.actionsSection()})
        .grouped()
        .width(580)
        .height(640)
        .whenAppearing([&pane] { pane.appear(); })
        .onChangeOf("github-runner-settings.config", nlohmann::json(model.runnerConfig.get()).dump(),
                    [&pane] { pane.followPublished(); })
        .onChangeOf("github-runner-settings.enabled", draft.enabled ? "on" : "off", [&pane] { pane.applyDraft(false); })
        .onChangeOf("github-runner-settings.pauseOnBattery", draft.pauseOnBattery ? "on" : "off",
                    [&pane] { pane.applyDraft(false); });
}

}  // namespace vellumar::app
