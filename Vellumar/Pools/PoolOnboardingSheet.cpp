/*
 * Rebuilds the sheet from an OnboardingState and the store: the step number decides the capsules,
 * the content and the buttons, while store values decide the busy title and the error line. A move
 * or a keystroke changes the shared state and then calls stateChanged, so that the sheet is built
 * again with the new values. Nothing typed here reaches the store until the last step's button
 * calls runSetup with the workspace text. The store and the build context are captured by
 * reference, so both must outlive the sheet's actions.
 */
#include "Vellumar/Pools/PoolOnboardingSheet.hpp"

#include "Vellumar/Pools/PoolSignIn.hpp"
#include "VellumarKit/Setup/CLIDetector.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace vellumar::app {

using namespace platform::ui;

namespace {

// The step runs from 1 to 3. The move action does not check this range; it is kept by offering
// Back only from step 2 on and Continue only up to step 2.
struct OnboardingState {
    int step = 1;
    std::string workspace;
};

// Content padded 10 on a rounded fill (the stack paints it).
Node Boxed(Node content, Color fill, double opacity) {
    return VStack(Alignment::leading, 0, {std::move(content)}).padding(10).background(fill, opacity, 8);
}
// A caption on the quaternary fill, as steps 2 and 3 end.
Node Note(Node content) { return Boxed(std::move(content), Color::quaternary, 0.45); }

Node StepContent(int step, const std::shared_ptr<OnboardingState>& state, BuildContext& context) {
    switch (step) {
    case 1:
        return VStack(Alignment::leading, 10,
                      {Text("1. Your Chat Hub Account").font(Font::callout).bold(),
                       Text("Vellumar automatically uses your existing local Claude login (~/.claude) as your single "
                            "Chat Hub for Claude Desktop, " +
                            std::string(claudeCodeWebAddress) + ", and Mobile.")
                           .font(Font::caption)
                           .foreground(Color::secondary),
                       Boxed(Label("Auto-detected local Claude profile — zero re-login needed", "checkmark.circle.fill")
                                 .font(Font::caption)
                                 .foreground(Color::green),
                             Color::green, 0.1)
                           .fillWidth()});
    case 2:
        return VStack(Alignment::leading, 10,
                      {Text("2. Connect Extra Paid Accounts (Unlimited)").font(Font::callout).bold(),
                       Text("Add as many additional Claude subscriptions as you want — each multiplies your 5-hour and "
                            "7-day capacity with automatic failover.")
                           .font(Font::caption)
                           .foreground(Color::secondary),
                       Note(Text("You can add extra accounts right after turning on the pool using Incognito or any "
                                 "detected browser profile.")
                                .font(Font::caption)
                                .foreground(Color::secondary))});
    // Handles step 3, the only step that uses the state and the context.
    default:
        return VStack(Alignment::leading, 10,
                      {Text("3. Workspace & Turn On").font(Font::callout).bold(),
                       TextField("Workspace path", state->workspace,
                                 [state, &context](const std::string& text) {
                                     // The text is stored as typed, without trimming or a check,
                                     // and is what runSetup receives.
                                     state->workspace = text;
                                     context.stateChanged();
                                 })
                           .bordered()
                           .placeholder(),
                       Note(Label("Sandboxed to workspace via macOS Seatbelt (protects Desktop, Documents, Downloads, "
                                  "Mail & other apps).",
                                  "lock.shield")
                                .font(Font::caption)
                                .foreground(Color::secondary))});
    }
}

}  // namespace

Node PoolOnboardingSheet(kit::PoolStore& store, BuildContext& context, const std::string& sheetIdentity) {
    // Held by pointer so that an action still queued when the sheet goes keeps its state alive.
    auto state = context.state.of<std::shared_ptr<OnboardingState>>(sheetIdentity + "/onboarding", [] {
        // Supplies the first value for this key only; a rebuild finds the existing state, so it
        // neither returns to step 1 nor replaces the typed path.
        return std::make_shared<OnboardingState>(OnboardingState{1, kit::CLIDetector::realHome() + "/vl"});
    });
    const int step = state->step;
    const bool busy = store.busy;
    // Makes an action for a relative move: Back passes -1, Continue 1. The action changes the
    // shared state when it runs, not the copy of the step read above.
    auto move = [state, &context](int by) {
        return [state, &context, by] {
            state->step += by;
            context.stateChanged();
        };
    };

    std::vector<Node> capsules;
    // Steps reached so far are accent-coloured: on step 2 the first two capsules are full and the
    // third is faint.
    for (int n = 1; n <= 3; ++n)
        capsules.push_back(n <= step ? Capsule().fill(Color::accent).fullWidthFrame(4)
                                     : Capsule().fill(Color::secondary, 0.25).fullWidthFrame(4));

    std::vector<Node> buttons;
    if (step >= 2) buttons.push_back(Button("← Back", move(-1)));
    buttons.push_back(Spacer());
    // The set-up button reads the workspace at the click, not at the build, and is disabled while
    // the store is busy so that a second click does not start another run.
    if (step <= 2)
        buttons.push_back(Button("Continue →", move(1)).buttonStyle(ButtonStyle::borderedProminent));
    else
        buttons.push_back(Button(busy ? "Setting up…" : "Turn On Unified Pool",
                                 [&store, state] { store.runSetup(state->workspace); })
                              .buttonStyle(ButtonStyle::borderedProminent)
                              .disabledIf(busy));

    std::vector<Node> items;
    // Closing only clears the flag that presents the sheet; it sends no cancel to a set-up already
    // running.
    items.push_back(SheetHeader("Set Up Unified Claude Pool",
                                "Step " + std::to_string(step) + " of 3 · One chat hub, unlimited accounts",
                                [&store] { store.showOnboarding = false; }));
    items.push_back(HStack(Alignment::center, 6, std::move(capsules)).equalWidths());
    items.push_back(StepContent(step, state, context));
    // The error is not tied to a step: it appears on whichever step is built while the store holds
    // one.
    if (const auto& error = store.errorMessage.get())
        items.push_back(Text(*error).font(Font::caption).foreground(Color::red));
    items.push_back(HStack(Alignment::center, 8, std::move(buttons)));
    return VStack(Alignment::leading, 16, std::move(items)).padding(20).width(460);
}

}  // namespace vellumar::app
