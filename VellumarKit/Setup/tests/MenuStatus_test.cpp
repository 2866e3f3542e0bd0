/*
 * Checks the functions that turn sync, connection and onboarding state into what the menu shows.
 * Each takes its whole input as arguments, so the tests call them directly and compare the
 * results, mostly through tables of named cases. The two helpers build onboarding results in which
 * at most one step differs from pending.
 */
#include "VellumarKit/Setup/MenuStatus.hpp"

#include <gtest/gtest.h>

namespace vellumar::kit {
namespace {

using Step = OnboardingStep;
using Status = OnboardingStepStatus;
using Block = MenuStatus::Setup;

OnboardingResults allPending() {
    OnboardingResults results;
    for (auto step : allOnboardingSteps) results[step] = Status::pending();
    return results;
}

// Starts from all steps pending, so a case's outcome depends on this one step.
OnboardingResults with(Step step, Status status) {
    auto results = allPending();
    results[step] = std::move(status);
    return results;
}

TEST(MenuStatusTest, Lines) {
    EXPECT_EQ(MenuStatus::namespaceLine(true, std::nullopt), "Off in System Settings");
    // Being switched off doesn't hide the last sync: its text, errors included, follows the
    // notice. With no sync yet, the notice stands alone.
    EXPECT_EQ(MenuStatus::namespaceLine(true, "2 min ago · 3 files, 1 error: no space"),
              "Off in System Settings. Last sync: 2 min ago · 3 files, 1 error: no space");
    EXPECT_EQ(MenuStatus::namespaceLine(false, std::nullopt), "Waiting for the first sync…");
    EXPECT_EQ(MenuStatus::namespaceLine(false, "2 min ago · 3 files"), "2 min ago · 3 files");

    using C = MenuStatus::Connection;
    struct Case {
        PushLinkState state;
        bool approval;
        std::optional<C> line;
    };
    // Anything short of live is shown as polling, except stopped, which has no line. A pending
    // approval hides the line even when the link is live.
    const Case cases[] = {
        {PushLinkState::stopped, false, std::nullopt},
        {PushLinkState::connecting, false, C{"Polling (every 2 min)", "clock.arrow.circlepath"}},
        {PushLinkState::live, false, C{"Live", "bolt.horizontal.circle"}},
        {PushLinkState::live, true, std::nullopt},
        {PushLinkState::connecting, true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MenuStatus::connection(c.state, c.approval), c.line);
}

TEST(MenuStatusTest, SetupBlockAndApprovalRequest) {
    struct Case {
        const char* name;
        bool running, complete, approval;
        OnboardingResults results;
        Block setup;
    };
    // A failed step shows the steps even when setup counts as complete and approval is pending.
    // When not running, one finished step is enough to show them, while all pending and no results
    // at all both stay hidden.
    const Case cases[] = {
        {"complete, approval pending", false, true, true, {}, Block::needsApproval},
        {"complete", false, true, false, {}, Block::done},
        {"a failure, whatever the flags", false, true, true, with(Step::sync, Status::failed("no")), Block::steps},
        {"running", true, false, false, allPending(), Block::steps},
        {"all pending", false, false, false, allPending(), Block::hidden},
        {"no results", false, false, false, {}, Block::hidden},
        {"one step complete", false, false, false, with(Step::cli, Status::complete("ok")), Block::steps},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MenuStatus::setup(c.running, c.complete, c.approval, c.results), c.setup) << c.name;
    }

    struct Ask {
        const char* name;
        bool approval, prompt, running;
        OnboardingResults results;
        bool asks;
    };
    // Asking takes a needed approval and no prompt on screen, and it waits while the sync step
    // runs. Another running step, such as finder, doesn't hold it back.
    const Ask asks[] = {
        {"the sync step runs", true, false, true, with(Step::sync, Status::running()), false},
        {"the finder step runs", true, false, true, with(Step::finder, Status::running()), true},
        {"nothing runs", true, false, false, allPending(), true},
        {"the prompt is shown", true, true, false, allPending(), false},
        {"no approval needed", false, false, false, allPending(), false},
    };
    for (const auto& c : asks) {
        EXPECT_EQ(MenuStatus::asksForApproval(c.approval, c.prompt, c.running, c.results), c.asks) << c.name;
    }
}

TEST(MenuStatusTest, Abbreviate) {
    struct Case {
        const char *path, *home, *shown;
    };
    // The home folder is shortened only where a slash follows, so "/Users/someoneelse/vl" keeps
    // its full path although it begins with "/Users/someone". The last case shows that each
    // occurrence is replaced, not just a leading one. A home of "/" or an empty one changes
    // nothing.
    const Case cases[] = {
        {"/Users/someone/vl", "/Users/someone", "~/vl"},
        {"/Users/someone", "/Users/someone", "/Users/someone"},
        {"/Users/someone/vl", "/", "/Users/someone/vl"},
        {"/Users/someone/vl", "", "/Users/someone/vl"},
        {"/Users/someoneelse/vl", "/Users/someone", "/Users/someoneelse/vl"},
        {"/Users/someone/a -> /Users/someone/b", "/Users/someone", "~/a -> ~/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(MenuStatus::abbreviate(c.path, c.home), c.shown) << c.path;
}

}  // namespace
}  // namespace vellumar::kit
