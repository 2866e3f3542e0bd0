// The workflow and the Finder step on the virtual clock.
#include "VellumarKit/Setup/Onboarding.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "VellumarKit/Setup/CLIOnboardingActions.hpp"
#include "VellumarKit/Setup/FinderOnboarding.hpp"

namespace vellumar::kit {
namespace {

using namespace std::chrono_literals;
using platform::dispatch::Task;
using Step = OnboardingStep;
using Status = OnboardingStepStatus;

// What the tests' actions did, and which steps they fail with which text.
struct Script {
    // Filled before the step's sleep, so a step that later fails or is cancelled still shows up
    // here.
    std::vector<Step> calls;
    // Read only after the step's sleep. A step without an entry succeeds, so clearing the map
    // between two runs lets the second one pass.
    std::map<Step, std::string> failures;
};

// Each step takes one virtual second (a cancellable sleep), then succeeds with "<step> done" or fails.
struct ScriptedActions final : OnboardingActions {
    // The workflow takes ownership of the actions, so the script is shared: the test keeps its own
    // pointer to read the calls and change the failures between runs.
    explicit ScriptedActions(std::shared_ptr<Script> script) : script(std::move(script)) {}
    Task<std::string> run(Step step) override {
        script->calls.push_back(step);
        // The point where a step is suspended. It keeps the step running for a stretch of virtual
        // time, in which a test can look at the results or cancel.
        co_await platform::dispatch::sleep(1s);
        if (auto failure = script->failures.find(step); failure != script->failures.end()) {
            throw std::runtime_error(failure->second);
        }
        co_return std::string(rawValue(step)) + " done";
    }
    std::shared_ptr<Script> script;
};

// A change as text: "cli running", "root failed: no".
std::string describe(const OnboardingResults& results, Step step) {
    const auto& status = results.at(step);
    // Indexed by the numeric value of `kind`, so the order here must match the enum's. A reordered
    // or added kind would give wrong names or read past the array.
    static const char* names[] = {"complete", "failed", "pending", "running"};
    std::string text = std::string(rawValue(step)) + " " + names[static_cast<int>(status.kind)];
    // Statuses without text, such as running, get no colon. A failed root with the text "no root"
    // becomes "root failed: no root".
    return status.text.empty() ? text : text + ": " + status.text;
}

class WorkflowTest : public ::testing::Test {
protected:
    // Without actions the workflow gets the scripted ones. The change callback captures the
    // fixture, so the workflow must not report a change after the fixture is gone.
    std::shared_ptr<OnboardingWorkflow> workflow(std::unique_ptr<OnboardingActions> actions = nullptr) {
        if (!actions) actions = std::make_unique<ScriptedActions>(script);
        return std::make_shared<OnboardingWorkflow>(dispatcher.main(), std::move(actions),
                                                    [this](const OnboardingResults& results) {
                                                        EXPECT_TRUE(dispatcher.main()->isCurrent());
                                                        // Keeps a full copy of the results for each change.
                                                        // `changed()` later compares neighbouring copies to
                                                        // find the step that moved.
                                                        changes.push_back(results);
                                                    });
    }
    // The step each change touched, described, in order.
    std::vector<std::string> changed() const {
        std::vector<std::string> out;
        OnboardingResults previous;
        // The baseline is all steps pending, as in a new workflow, so the first copy already
        // differs from it by "cli running".
        for (auto step : allOnboardingSteps) previous[step] = Status::pending();
        for (const auto& results : changes) {
            for (auto step : allOnboardingSteps) {
                // Two steps changed in one report would give two entries, and a report that
                // changes nothing gives none. The number of reports therefore has to be checked on
                // `changes` itself.
                if (!(results.at(step) == previous.at(step))) out.push_back(describe(results, step));
            }
            previous = results;
        }
        return out;
    }
    void runToEnd(const std::shared_ptr<OnboardingWorkflow>& flow) {
        auto handle = platform::dispatch::spawn(dispatcher.main(), flow->run());
        // Four scripted steps need 4 virtual seconds, so 60 leaves ample room. The assertion below
        // fails if the run is still waiting after that.
        dispatcher.advance(60s);
        ASSERT_TRUE(handle.isFinished());
    }

    platform::dispatch::VirtualDispatcher dispatcher;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::vector<OnboardingResults> changes;
};

TEST_F(WorkflowTest, AFreshRunCompletesEveryStepInOrder) {
    auto flow = workflow();
    EXPECT_FALSE(flow->isComplete());
    runToEnd(flow);
    // Four steps with two changes each, running and then complete. An extra report with unchanged
    // results would show here but not in `changed()`.
    EXPECT_EQ(changes.size(), 8u);
    EXPECT_EQ(changed(), (std::vector<std::string>{"cli running", "cli complete: cli done", "root running",
                                                   "root complete: root done", "sync running",
                                                   "sync complete: sync done", "finder running",
                                                   "finder complete: finder done"}));
    EXPECT_TRUE(flow->isComplete());
}

TEST_F(WorkflowTest, AFailureStopsTheRunAndTheNextRunResumesThere) {
    script->failures[Step::root] = "no root";
    auto flow = workflow();
    runToEnd(flow);
    // The root step was called and failed, and neither sync nor finder was tried after it.
    EXPECT_EQ(script->calls, (std::vector<Step>{Step::cli, Step::root}));
    EXPECT_EQ(flow->results(), (OnboardingResults{{Step::cli, Status::complete("cli done")},
                                                  {Step::root, Status::failed("no root")},
                                                  {Step::sync, Status::pending()},
                                                  {Step::finder, Status::pending()}}));

    // Both are cleared: the failure so that root can succeed now, the calls so that the list below
    // holds the second run alone.
    script->failures.clear();
    script->calls.clear();
    runToEnd(flow);
    // The completed cli step is not repeated, while the failed root step is tried again.
    EXPECT_EQ(script->calls, (std::vector<Step>{Step::root, Step::sync, Step::finder}));
    EXPECT_TRUE(flow->isComplete());
}

TEST_F(WorkflowTest, ForRerunKeepsOnlyAnIncompleteWorkflow) {
    // Each call needs its own actions object because ownership moves into `forRerun`.
    auto fresh = [this] { return std::make_unique<ScriptedActions>(script); };
    auto incomplete = workflow();
    // Compares pointers: an unfinished workflow comes back as the same object, so its results are
    // kept.
    EXPECT_EQ(OnboardingWorkflow::forRerun(incomplete, dispatcher.main(), fresh()), incomplete);
    runToEnd(incomplete);
    auto next = OnboardingWorkflow::forRerun(incomplete, dispatcher.main(), fresh());
    EXPECT_NE(next, incomplete);
    for (auto step : allOnboardingSteps) EXPECT_EQ(next->results().at(step), Status::pending());
    EXPECT_NE(OnboardingWorkflow::forRerun(nullptr, dispatcher.main(), fresh()), nullptr);
}

TEST_F(WorkflowTest, Cancellation) {
    // Cancelled before it starts: nothing is marked.
    auto flow = workflow();
    platform::dispatch::CancellationToken cancelled;
    cancelled.cancel();
    auto handle = platform::dispatch::spawn(dispatcher.main(), flow->run(), cancelled);
    // Long enough for all four steps, so the empty lists below mean that nothing ran, not that
    // time was short.
    dispatcher.advance(10s);
    EXPECT_TRUE(handle.isFinished());
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(script->calls.empty());

    // Cancelled while a step runs: that step fails with the cancellation's text, the rest stay pending.
    handle = platform::dispatch::spawn(dispatcher.main(), flow->run());
    // The cli step ends at 1 s and root would end at 2 s, so the cancellation lands in the middle
    // of root's sleep.
    dispatcher.advance(1.5s);
    handle.cancel();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(handle.isFinished());
    // `changed()` covers both runs, and the first added nothing. Sync and finder are absent
    // because they never left pending.
    EXPECT_EQ(changed(), (std::vector<std::string>{"cli running", "cli complete: cli done", "root running",
                                                   "root failed: the task was cancelled"}));
}

TEST_F(WorkflowTest, TheToolActionsRefuseTheFinderStep) {
    // The paths need not exist, since the step is refused for what it is. The object is declared
    // before the handle and so outlives the task that runs on it.
    CLIOnboardingActions cli("/nonexistent/vl", "/nonexistent/home", "/nonexistent/data", {}, dispatcher.global());
    auto handle = platform::dispatch::spawn(dispatcher.main(), cli.run(Step::finder));
    dispatcher.runUntilIdle();
    // Caught by hand because both the kind and the text are checked. An exception of another type
    // leaves the test and fails it.
    try {
        handle.get();
        FAIL() << "the finder step ran";
    } catch (const CLIOnboardingError& error) {
        EXPECT_EQ(error.kind(), CLIOnboardingError::Kind::notACLIStep);
        EXPECT_STREQ(error.what(), "\"Turn on the Vellumar folder\" is not a step vl can run.");
    }
}

TEST(OnboardingStepTest, RawValuesAndTitles) {
    EXPECT_EQ(onboardingStep("finder"), Step::finder);
    // The lookup is case-sensitive, and an unknown name gives no value instead of an error.
    EXPECT_EQ(onboardingStep("Finder"), std::nullopt);
    std::vector<std::string> titles;
    for (auto step : allOnboardingSteps) {
        EXPECT_EQ(onboardingStep(rawValue(step)), step);
        titles.emplace_back(title(step));
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Install or update vl", "Set up ~/vl", "Set up sync",
                                                "Turn on the Vellumar folder"}));
}

// ---- The Finder step ----

struct FinderScript {
    // Must hold at least one answer, because `finderState` reads the front without checking.
    std::deque<FinderApproval> states;  // the answers of `state`, in order; the last one repeats
    int prepares = 0, openings = 0, states_asked = 0;
};

// These coroutines take the script by value, so their frames keep it alive while suspended. A
// capturing lambda written as a coroutine would keep its captures in the lambda object, which may
// be gone by the time it resumes.
Task<void> prepareFinder(std::shared_ptr<FinderScript> s) {
    ++s->prepares;
    co_return;
}
Task<void> openFinderSettings(std::shared_ptr<FinderScript> s) {
    ++s->openings;
    co_return;
}
Task<FinderApproval> finderState(std::shared_ptr<FinderScript> s) {
    ++s->states_asked;
    FinderApproval state = s->states.front();
    // The last answer stays in the queue, so a single `off` means approval never comes, however
    // often it is asked.
    if (s->states.size() > 1) s->states.pop_front();
    co_return state;
}

FinderOnboarding finderOver(const std::shared_ptr<FinderScript>& s) {
    FinderOnboarding finder;
    finder.prepare = [s] { return prepareFinder(s); };
    finder.state = [s] { return finderState(s); };
    finder.openSettings = [s] { return openFinderSettings(s); };
    return finder;  // `wait` sleeps 2 s on the dispatcher's clock
}

TEST(FinderOnboardingTest, StateSequences) {
    using A = FinderApproval;
    struct Case {
        std::deque<A> states;
        std::string outcome;
        int prepares, openings, waits;
    };
    const std::string notRegistered =
        "Vellumar could not add its Finder location, so macOS has nothing to turn on yet. Try setup again.";
    // The numbers are prepares, openings and waits. In the second case `missing` leads to one
    // prepare, the next answer `off` opens the settings, and two waits follow until `enabled`: 1 +
    // 1 + 2 = 4 questions. A location still missing after the prepare, or lost while waiting, ends
    // in the error without a further prepare.
    const Case cases[] = {
        {{A::enabled}, "On", 0, 0, 0},
        {{A::missing, A::off, A::off, A::enabled}, "On", 1, 1, 2},
        {{A::missing, A::enabled}, "On", 1, 0, 0},
        {{A::missing, A::missing}, notRegistered, 1, 0, 0},
        {{A::off, A::missing}, notRegistered, 0, 1, 1},
        {{A::off, A::off, A::off, A::off, A::enabled}, "On", 0, 1, 4},
    };
    for (const auto& c : cases) {
        // A new clock and script for each case, so that no time or counts carry over.
        platform::dispatch::VirtualDispatcher dispatcher;
        auto s = std::make_shared<FinderScript>();
        s->states = c.states;
        auto finder = finderOver(s);
        auto handle = platform::dispatch::spawn(dispatcher.main(), finder.run());
        // The longest case waits four times 2 s, so 8 s would do.
        dispatcher.advance(60s);
        ASSERT_TRUE(handle.isFinished());
        std::string outcome;
        // Success text and error text go into the same string, so one column of the table covers
        // both.
        try {
            outcome = handle.get();
        } catch (const FinderOnboardingError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.states.size() << " states";
        EXPECT_EQ(s->prepares, c.prepares) << c.states.size() << " states";
        EXPECT_EQ(s->openings, c.openings) << c.states.size() << " states";
        // One state question per poll after the first one (two before polling when it was missing).
        EXPECT_EQ(s->states_asked, 1 + (c.prepares > 0 ? 1 : 0) + c.waits) << c.states.size() << " states";
    }
}

TEST(FinderOnboardingTest, ErrorsOfStateEndTheStep) {
    platform::dispatch::VirtualDispatcher dispatcher;
    FinderOnboarding finder;
    // Without a `co_return` this is an ordinary function, so it throws when called, before there
    // is a task to await. The other hooks stay unset by the test because the step ends here.
    finder.state = []() -> Task<FinderApproval> { throw std::runtime_error("can't list the domains"); };
    auto handle = platform::dispatch::spawn(dispatcher.main(), finder.run());
    dispatcher.runUntilIdle();
    // The inner handler checks the text and rethrows, so that the outer macro can check the type.
    EXPECT_THROW(
        {
            try {
                handle.get();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "can't list the domains");
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(WorkflowTest, CancellingWhileWaitingForApprovalFailsTheFinderStep) {
    auto s = std::make_shared<FinderScript>();
    s->states = {FinderApproval::off};
    // `SetupActions` combines both parts: the scripted actions serve the three tool steps and
    // `FinderOnboarding` serves the last one.
    auto flow = workflow(std::make_unique<SetupActions>(std::make_shared<ScriptedActions>(script), finderOver(s)));
    auto handle = platform::dispatch::spawn(dispatcher.main(), flow->run());
    dispatcher.advance(3s + 7s);  // three tool steps, then polls every 2 s
    EXPECT_EQ(flow->results().at(Step::finder), Status::running());
    EXPECT_EQ(s->openings, 1);
    // The finder step starts at 3 s with one question and polls at 5, 7 and 9 s. At 10 s it is in
    // the middle of a wait.
    EXPECT_EQ(s->states_asked, 1 + 3);
    handle.cancel();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(handle.isFinished());
    EXPECT_EQ(flow->results().at(Step::finder), Status::failed("the task was cancelled"));
    // The finder step is missing here because it never reaches the scripted actions.
    EXPECT_EQ(script->calls, (std::vector<Step>{Step::cli, Step::root, Step::sync}));
}

}  // namespace
}  // namespace vellumar::kit
