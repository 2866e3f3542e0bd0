#pragma once
// The runner broker's records: a target runners may serve, the broker's status for the account, a claimed
// job, a registration or removal token, and a runner as the broker lists it. Each decodes from one JSON
// object (unknown keys ignored; a required key missing, null or of another type fails; a key with a default
// takes it only when missing or null) and encodes its keys in field order, leaving absent optionals out.
// Registration and removal tokens are secrets: no description or error here shows one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VellumarKit/Runners/RunnerPlatform.hpp"

namespace vellumar::kit {

// A broker reply or record that does not decode. The message names the key, never its value.
class GitHubRunnerRecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A repository ("owner/name") or an organisation ("org:" and its login) that runners may serve.
struct GitHubRunnerTarget {
    std::string target;      // "target", required
    std::string kind;        // "kind", required: "repo" or "org"
    std::string url;         // "url", required: the web address
    bool isPrivate = false;  // "private", required

    GitHubRunnerTarget() = default;
    // No kind: "org" for an "org:" target, else "repo". No URL or an empty one: the code host's address of
    // the target without its "org:".
    GitHubRunnerTarget(std::string target, std::optional<std::string> kind = std::nullopt,
                       std::optional<std::string> url = std::nullopt, bool isPrivate = false);

    // The target lower-cased: targets differing only in letter case are one.
    std::string id() const;
    // Kind "org" or an "org:" target.
    bool isOrg() const;
    // "<login> (org)" for an "org:" target, else the target as it is.
    std::string displayName() const;
    // GitHubRunnerConfig::targetSlug of the target.
    std::string slug() const;

    bool operator==(const GitHubRunnerTarget&) const = default;
};

// The broker's status for the signed-in account.
struct GitHubRunnerBrokerConfig {
    bool enabled = false;                        // "enabled", required
    bool configured = false;                     // "configured", required: the server's GitHub App is set up
    bool allowAll = false;                       // "allowAll"
    bool webhookConfigured = false;              // "webhookConfigured": jobs can be served on demand
    std::int64_t queuedJobs = 0;                 // "queuedJobs"
    std::vector<std::string> repos;              // "repos"
    std::string defaultRepo;                     // "defaultRepo"
    std::vector<GitHubRunnerTarget> targets;     // "targets"
    std::optional<std::string> discoveryError;   // "discoveryError": why target discovery failed

    bool operator==(const GitHubRunnerBrokerConfig&) const = default;
};

// A runner registration or removal token for one target.
struct GitHubRunnerToken {
    using Date = std::chrono::system_clock::time_point;

    std::string repo;                // "repo", required: a target
    std::optional<std::string> url;  // "url": the registration address
    std::string token;               // "token", required
    std::optional<Date> expiresAt;   // "expiresAt"

    // GitHubRunnerConfig::targetSlug of the repo.
    std::string slug() const;
    // The URL when it is given and not empty, else the code host's address of the repo without its "org:".
    std::string repositoryURL() const;
    // "GitHubRunnerToken(repo: <repo>)".
    std::string description() const;

    bool operator==(const GitHubRunnerToken&) const = default;
};

// A queued job the broker handed to this computer, with the registration token of a one-job runner.
struct ClaimedRunnerJob {
    using Date = std::chrono::system_clock::time_point;

    std::int64_t jobId = 0;                            // "jobId", required
    std::int64_t runId = 0;                            // "runId", required
    std::string target;                                // "target", required: where the runner registers
    std::string repository;                            // "repository", required
    std::string url;                                   // "url", required: the target's registration address
    RunnerPlatform platform = RunnerPlatform::linux;   // "platform", required: "linux" or "macos"
    std::string jobName;                               // "jobName", required
    std::vector<std::string> labels;                   // "labels", required: what the job asked for
    std::optional<Date> queuedAt;                      // "queuedAt"
    std::string registrationToken;                     // "registrationToken", required
    std::optional<Date> expiresAt;                     // "expiresAt": when the token expires

    ClaimedRunnerJob() = default;
    // No repository: the target. No URL: the code host's address of the target without its "org:". Given
    // empty texts stay empty. (Decoding requires both keys.)
    ClaimedRunnerJob(std::int64_t jobId, std::int64_t runId, std::string target,
                     std::optional<std::string> repository, std::optional<std::string> url,
                     RunnerPlatform platform, std::string jobName, std::vector<std::string> labels,
                     std::optional<Date> queuedAt, std::string registrationToken, std::optional<Date> expiresAt);

    std::string slug() const;
    // The registration token as a token for the target, with the job's URL and expiry.
    GitHubRunnerToken token() const;
    // "ClaimedRunnerJob(jobId: <id>, target: <target>, platform: <platform>, jobName: <name>)".
    std::string description() const;

    bool operator==(const ClaimedRunnerJob&) const = default;
};

// One runner registered on the code host for a target.
struct RemoteGitHubRunner {
    std::int64_t id = 0;              // "id", required: its identity
    std::string name;                 // "name", required
    std::string os;                   // "os", required
    std::string status;               // "status", required
    bool busy = false;                // "busy", required
    std::vector<std::string> labels;  // "labels", required

    bool operator==(const RemoteGitHubRunner&) const = default;
};

// Decoding throws GitHubRunnerRecordError; encoding writes the keys in field order.
void from_json(const nlohmann::json& json, GitHubRunnerTarget& value);
void from_json(const nlohmann::json& json, GitHubRunnerBrokerConfig& value);
void from_json(const nlohmann::json& json, GitHubRunnerToken& value);
void from_json(const nlohmann::json& json, ClaimedRunnerJob& value);
void from_json(const nlohmann::json& json, RemoteGitHubRunner& value);
void to_json(nlohmann::ordered_json& json, const GitHubRunnerTarget& value);
void to_json(nlohmann::ordered_json& json, const GitHubRunnerBrokerConfig& value);
void to_json(nlohmann::ordered_json& json, const GitHubRunnerToken& value);
void to_json(nlohmann::ordered_json& json, const ClaimedRunnerJob& value);
void to_json(nlohmann::ordered_json& json, const RemoteGitHubRunner& value);

namespace detail {
// A reply's body as JSON; throws GitHubRunnerRecordError when it is not JSON.
nlohmann::json parseRecordBody(std::string_view body);
// The array under a required key of a reply object; throws GitHubRunnerRecordError.
const nlohmann::json& requiredRecordArray(const nlohmann::json& object, const char* key);
}  // namespace detail

// The records of the array under a required key of a reply object ("targets", "runners").
template <class Record>
std::vector<Record> decodeRecordList(const nlohmann::json& object, const char* key) {
    std::vector<Record> out;
    for (const auto& element : detail::requiredRecordArray(object, key)) out.push_back(element.get<Record>());
    return out;
}

}  // namespace vellumar::kit

template <>
struct std::hash<vellumar::kit::GitHubRunnerTarget> {
    std::size_t operator()(const vellumar::kit::GitHubRunnerTarget& t) const noexcept;
};
