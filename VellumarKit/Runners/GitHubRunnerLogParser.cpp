/*
 * Classifies a line of runner output by plain text searches, tried from the most specific to the
 * loosest, and gives the first event that fits. The line is trimmed, then an optional "[target]"
 * prefix is split off; two messages about the target itself are matched whole, after which the job
 * and connection phrases are looked for anywhere in the line. No state is kept between lines, so
 * the result depends on the line alone. Malformed input gives no event and throws nothing of its
 * own.
 */
#include "VellumarKit/Runners/GitHubRunnerLogParser.hpp"

#include <charconv>
#include <limits>

#include "VellumarKit/Runners/RunnerText.hpp"

namespace vellumar::kit {

namespace {

using Event = GitHubRunnerLogEvent;

constexpr std::string_view registrationFailed = "registration failed; continuing with remaining targets";
constexpr std::string_view listenerExited = "listener exited (status ";
constexpr std::string_view runningJob = "Running job: ";
constexpr std::string_view jobWord = "Job ";
constexpr std::string_view completedWith = " completed with result: ";

// The blank case returns early because substr() throws when its start is npos. Past that test the
// second search is sure to find a character, so the length is at least 1.
std::string_view trimmedSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// An optional "+" or "-" and digits only, within the signed 32-bit range.
std::optional<std::int32_t> exitStatus(std::string_view text) {
    // The sign is taken off by hand so that the rest can be required to be digits only: "+-5", "5
    // " and a lone "-" all give nothing.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // The negative range reaches one further than the positive: "-2147483648" is accepted,
    // "2147483648" is not. The magnitude is negated as a 64-bit value, where 2147483648 still
    // fits.
    const std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int32_t>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) return std::nullopt;
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                              : static_cast<std::int64_t>(magnitude));
}

}  // namespace

std::optional<GitHubRunnerLogEvent> GitHubRunnerLogParser::parse(std::string_view line) {
    const std::string_view t = detail::trimmed(line);
    if (t.empty()) return std::nullopt;

    std::string prefix;  // "[<target>] " of a prefixed line, for job names
    if (t.starts_with('[')) {
        const auto close = t.find(']');
        // An empty "[]" has its bracket at position 1 and counts as no prefix, as does a bracket
        // that is never closed.
        if (close != std::string_view::npos && close > 1) {
            const std::string target(t.substr(1, close - 1));
            const std::string_view msg = trimmedSpacesAndTabs(t.substr(close + 1));
            if (msg == registrationFailed) return Event{Event::TargetRegistrationFailed{target}};
            // The length test keeps the count passed to substr() below from wrapping around.
            // "listener exited (status 3)" leaves "3"; a status that is not a number falls through
            // to the general phrases.
            if (msg.size() > listenerExited.size() && msg.starts_with(listenerExited) && msg.ends_with(')')) {
                auto code = exitStatus(msg.substr(listenerExited.size(), msg.size() - listenerExited.size() - 1));
                if (code) return Event{Event::TargetListenerExited{target, *code}};
            }
            prefix = "[" + target + "] ";
        }
    }

    if (t.find("Listening for Jobs") != std::string_view::npos) return Event{Event::Listening{}};
    if (t.find("Connected to GitHub") != std::string_view::npos) return Event{Event::Connected{}};
    // "[web] Running job: build" becomes a start of "[web] build". A phrase with no name after it
    // goes on to the next test.
    if (auto at = t.find(runningJob); at != std::string_view::npos) {
        const std::string_view name = detail::trimmed(t.substr(at + runningJob.size()));
        if (!name.empty()) return Event{Event::JobStarted{prefix + std::string(name)}};
    }
    if (auto at = t.find(jobWord); at != std::string_view::npos) {
        const std::string_view rest = t.substr(at + jobWord.size());
        // The name lies between "Job " and the result phrase: "Job build completed with result:
        // Succeeded" gives "build" and "Succeeded". Other text containing "Job " ends here without
        // an event.
        const auto marker = rest.find(completedWith);
        if (marker == std::string_view::npos) return std::nullopt;
        const std::string_view name = detail::trimmed(rest.substr(0, marker));
        const std::string_view result = detail::trimmed(rest.substr(marker + completedWith.size()));
        if (name.empty() || result.empty()) return std::nullopt;
        return Event{Event::JobCompleted{prefix + std::string(name), std::string(result)}};
    }
    return std::nullopt;
}

}  // namespace vellumar::kit
