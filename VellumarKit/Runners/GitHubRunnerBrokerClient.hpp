#pragma once
// The runner broker: the protocol the coordinator talks to (seven operations), its errors, and the client
// that carries it out against the broker's REST API under the signed-in account's API base URL
// ("/v1/runners/github/…"), each request with a short-lived access token.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Dispatch/Task.hpp"
#include "Platform/Net/Agent.hpp"
#include "VellumarKit/Account/Credentials.hpp"
#include "VellumarKit/Account/TokenHandoff.hpp"
#include "VellumarKit/Runners/GitHubRunnerBrokerRecords.hpp"

namespace vellumar::kit {

// A refusal or a reply the client cannot use; equal when case and payload are equal.
class GitHubRunnerBrokerError : public std::runtime_error {
public:
    enum class Case { forbiddenRepo, httpStatus, notSignedIn, notAllowedOnServer, serverUnconfigured, invalidResponse };

    static GitHubRunnerBrokerError forbiddenRepo(std::string repo);
    static GitHubRunnerBrokerError httpStatus(int status, std::string detail);
    static GitHubRunnerBrokerError notSignedIn();
    static GitHubRunnerBrokerError notAllowedOnServer();
    static GitHubRunnerBrokerError serverUnconfigured();
    static GitHubRunnerBrokerError invalidResponse();

    Case kind() const { return case_; }
    const std::string& repo() const { return text_; }    // forbiddenRepo
    int status() const { return status_; }               // httpStatus
    const std::string& detail() const { return text_; }  // httpStatus

    bool operator==(const GitHubRunnerBrokerError& other) const {
        return case_ == other.case_ && status_ == other.status_ && text_ == other.text_;
    }

private:
    GitHubRunnerBrokerError(Case kind, int status, std::string text);
    Case case_;
    int status_ = 0;
    std::string text_;
};

using RunnerLabels = std::map<RunnerPlatform, std::vector<std::string>>;

// What the coordinator asks of the broker. The operations may run at the same time, from any task; failures
// are thrown (GitHubRunnerBrokerError, or the transport's and the token exchange's own errors).
class GitHubRunnerTokenBrokering {
public:
    virtual ~GitHubRunnerTokenBrokering() = default;

    virtual platform::dispatch::Task<GitHubRunnerBrokerConfig> fetchConfig() = 0;
    // By default the targets of fetchConfig.
    virtual platform::dispatch::Task<std::vector<GitHubRunnerTarget>> fetchTargets();
    virtual platform::dispatch::Task<GitHubRunnerToken> requestRegistrationToken(std::string repo) = 0;
    virtual platform::dispatch::Task<GitHubRunnerToken> requestRemoveToken(std::string repo) = 0;
    virtual platform::dispatch::Task<std::vector<RemoteGitHubRunner>> listRunners(std::string repo) = 0;
    // A queued job for one of the platforms whose labels it asks for, waiting up to waitSeconds for one; by
    // default none, at once.
    virtual platform::dispatch::Task<std::optional<ClaimedRunnerJob>> claimJob(std::vector<RunnerPlatform> platforms,
                                                                               RunnerLabels labels,
                                                                               std::int64_t waitSeconds);
    // Gives a claimed job back to the queue; by default does nothing.
    virtual platform::dispatch::Task<void> releaseJob(std::int64_t jobId);
};

class GitHubRunnerBrokerClient final : public GitHubRunnerTokenBrokering {
public:
    using CredentialsProvider = std::function<std::optional<Credentials>()>;
    using AccessTokenProvider = std::function<platform::dispatch::Task<std::string>(Credentials)>;

    static constexpr std::chrono::seconds requestTimeLimit{30};
    static constexpr std::chrono::seconds claimMargin{15};

    // Without an access-token provider, tokens come from the hand-off file when it holds a valid one for the
    // credentials, else from an exchange of the CLI credential, whose token is then handed off.
    GitHubRunnerBrokerClient(CredentialsProvider credentials, std::optional<TokenHandoff> handoff,
                             std::shared_ptr<platform::net::Agent> session,
                             std::optional<AccessTokenProvider> accessToken = std::nullopt);

    platform::dispatch::Task<GitHubRunnerBrokerConfig> fetchConfig() override;
    platform::dispatch::Task<std::vector<GitHubRunnerTarget>> fetchTargets() override;
    platform::dispatch::Task<GitHubRunnerToken> requestRegistrationToken(std::string repo) override;
    platform::dispatch::Task<GitHubRunnerToken> requestRemoveToken(std::string repo) override;
    platform::dispatch::Task<std::vector<RemoteGitHubRunner>> listRunners(std::string repo) override;
    platform::dispatch::Task<std::optional<ClaimedRunnerJob>> claimJob(std::vector<RunnerPlatform> platforms,
                                                                       RunnerLabels labels,
                                                                       std::int64_t waitSeconds) override;
    platform::dispatch::Task<void> releaseJob(std::int64_t jobId) override;

    // A claim's time limit: waitSeconds and the margin, never under the margin, without overflow.
    static std::chrono::seconds claimTimeLimit(std::int64_t waitSeconds);

    // The request URL: the API base URL without one trailing "/", the path, and the query items
    // percent-encoded. None when the base URL does not parse.
    static std::optional<std::string> requestURL(std::string_view apiURL, std::string_view path,
                                                 const std::vector<std::pair<std::string, std::string>>& query);

private:
    struct Call;
    platform::dispatch::Task<std::string> send(Call call);

    const CredentialsProvider credentials_;
    const AccessTokenProvider accessToken_;
    const std::shared_ptr<platform::net::Agent> session_;
};

}  // namespace vellumar::kit
