/*
 * Runs a table of single log lines through GitHubRunnerLogParser::parse and compares each result
 * with an optional event, where nullopt means the line reports nothing. The rows move from plain
 * runner lines to lines carrying a bracketed target prefix, and then to malformed prefixes.
 * Between them they pin down trimming, which phrase wins when two share a line, and the accepted
 * range of an exit status.
 */
#include <gtest/gtest.h>

#include "VellumarKit/Runners/GitHubRunnerLogParser.hpp"

using namespace vellumar::kit;
using Event = GitHubRunnerLogEvent;

// A leading timestamp and outer whitespace never reach the event, and an empty job name or result
// gives no event. Matching is case-sensitive, and a line with two phrases yields one event:
// Connected and Listening win over "Running job".
TEST(GitHubRunnerLogParser, LinesAsEvents) {
    // Target events report this text without its brackets, while job events keep the brackets as
    // part of the job name, as in "[repo-acme__widget] build".
    const std::string prefix = "[repo-acme__widget]";
    struct Case {
        std::string line;
        // Exit statuses must fit a 32-bit int: 2147483647 is accepted and 2147483648 gives nullopt
        // instead of wrapping. The lowest value is written as -2147483647 - 1 because the literal
        // 2147483648 does not fit an int.
        std::optional<Event> event;
    } cases[] = {
        {"", std::nullopt},
        {"   \t ", std::nullopt},
        {"2026-01-02 10:00:00Z: Running job: build", Event{Event::JobStarted{"build"}}},
        {"Running job:   build  \r\n", Event{Event::JobStarted{"build"}}},
        {"Running job: ", std::nullopt},
        {"Job lint completed with result: Succeeded", Event{Event::JobCompleted{"lint", "Succeeded"}}},
        {"2026-01-02 10:00:00Z: Job  lint  completed with result:  Failed ", Event{Event::JobCompleted{"lint", "Failed"}}},
        {"Job lint finished", std::nullopt},
        {"Job lint completed with result: ", std::nullopt},
        {"Job  completed with result: Succeeded", std::nullopt},
        {"\u221a Connected to GitHub", Event{Event::Connected{}}},
        {"2026-01-02 10:00:00Z: Listening for Jobs", Event{Event::Listening{}}},
        {"Listening for Jobs; Running job: build", Event{Event::Listening{}}},
        {"Connected to GitHub, Running job: build", Event{Event::Connected{}}},
        {"connected to github", std::nullopt},
        // The Linux container's target prefix.
        {prefix + " Running job: build", Event{Event::JobStarted{"[repo-acme__widget] build"}}},
        {prefix + " Job lint completed with result: Succeeded",
         Event{Event::JobCompleted{"[repo-acme__widget] lint", "Succeeded"}}},
        {prefix + " registration failed; continuing with remaining targets",
         Event{Event::TargetRegistrationFailed{"repo-acme__widget"}}},
        {prefix + "\t registration failed; continuing with remaining targets \t",
         Event{Event::TargetRegistrationFailed{"repo-acme__widget"}}},
        {prefix + " registration failed; continuing with remaining targets!", std::nullopt},
        {"registration failed; continuing with remaining targets", std::nullopt},
        {prefix + " listener exited (status 137)", Event{Event::TargetListenerExited{"repo-acme__widget", 137}}},
        {prefix + " listener exited (status -1)", Event{Event::TargetListenerExited{"repo-acme__widget", -1}}},
        {prefix + " listener exited (status +0)", Event{Event::TargetListenerExited{"repo-acme__widget", 0}}},
        {prefix + " listener exited (status 2147483647)",
         Event{Event::TargetListenerExited{"repo-acme__widget", 2147483647}}},
        {prefix + " listener exited (status -2147483648)",
         Event{Event::TargetListenerExited{"repo-acme__widget", -2147483647 - 1}}},
        {prefix + " listener exited (status 2147483648)", std::nullopt},
        {prefix + " listener exited (status 99999999999)", std::nullopt},
        {prefix + " listener exited (status 99999999999999999999999)", std::nullopt},
        {prefix + " listener exited (status )", std::nullopt},
        {prefix + " listener exited (status 1a)", std::nullopt},
        {prefix + " listener exited (status - 1)", std::nullopt},
        {prefix + " listener exited (status 1", std::nullopt},
        {prefix + " Listening for Jobs", Event{Event::Listening{}}},
        {prefix + " Connected to GitHub", Event{Event::Connected{}}},
        {"[] Running job: x", Event{Event::JobStarted{"x"}}},
        {"[repo-x Running job: x", Event{Event::JobStarted{"x"}}},
        {"[]registration failed; continuing with remaining targets", std::nullopt},
    };
    // The rows have no names, so the line itself is printed on a mismatch, and the remaining rows
    // still run.
    for (const Case& c : cases) EXPECT_EQ(GitHubRunnerLogParser::parse(c.line), c.event) << c.line;
}
