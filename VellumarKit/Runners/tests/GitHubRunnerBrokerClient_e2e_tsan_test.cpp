// The runner broker client against vellumar-devserver's broker: what test control puts there comes back, the
// refusals become the client's errors, claims wait on the server, and the access token travels through the
// hand-off file.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Files/Iso8601.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"
#include "VellumarKit/Account/tests/AccountFiles.hpp"
#include "VellumarKit/Account/tests/AccountTasks.hpp"
#include "VellumarKit/Runners/GitHubRunnerBrokerClient.hpp"
#include "devserver/testing/dev_server.hpp"

using namespace vellumar::kit;
using devserver::testing::DevServer;
using devserver::testing::json;
using platform::dispatch::Task;
using Error = GitHubRunnerBrokerError;
using namespace std::chrono_literals;

namespace {

// Polls the server until the condition holds (the test's own time limit ends a wait that never does).
template <class F>
void waitUntil(F condition) {
    while (!condition()) std::this_thread::sleep_for(10ms);
}

// Counts the logged requests below the runner path only, so a token exchange at "/auth/token" does
// not change the number.
int runnerRequests(const DevServer& server) {
    int n = 0;
    const json log = server.control("GET", "requests")["requests"];
    for (const auto& r : log)
        n += r["path"].get<std::string>().starts_with("/v1/runners/github/");
    return n;
}

// Starts the task on the global dispatcher and hands back its handle, so that a test can act on
// the server or the files while the call is still under way; get() on the handle then waits for
// the result.
template <class T>
auto spawned(Task<T> task) {
    return platform::dispatch::spawn(platform::dispatch::SystemDispatcher::shared().global(), std::move(task));
}

}  // namespace

// Gives each test its own server, account and temporary home. The members are initialised in the
// order they stand and build on each other: the account needs the server, the store and the
// hand-off need the secrets folder, and the credentials need both account and server, so they must
// not be reordered.
class Broker : public ::testing::Test {
protected:
    DevServer server;
    devserver::testing::Account account = server.create_account();
    TempHome home;
    // The stored credentials and the handed-over access token share this folder.
    fs::path secrets = home / "secrets";
    CredentialsStore store = CredentialsStore::inDirectory(secrets);
    TokenHandoff handoff{secrets};
    Credentials credentials{account.credential, server.url(), account.sub, account.email};
    std::shared_ptr<platform::net::Agent> agent = agentTrusting();
    // Atomic because a spawned call runs the provider on a dispatcher thread while the test thread
    // reads the count.
    std::atomic<int> providerCalls{0};

    // Signs the account in and sets the broker view that the tests' expected values come from. The
    // organisation target is given by name alone, so its kind, URL and privacy are left to be
    // filled in on the way back.
    void SetUp() override {
        store.save(credentials);
        server.set_runner_broker({{"sub", account.sub},
                                  {"webhookConfigured", true},
                                  {"repos", {"acme/extra"}},
                                  {"defaultRepo", "acme/widget"},
                                  {"discoveryError", "one installation could not be read"},
                                  {"targets", {{{"target", "acme/widget"}, {"private", true}}, {{"target", "org:acme"}}}}});
    }

    // The application's provider: the stored credentials on every call, none on any failure.
    GitHubRunnerBrokerClient client(std::optional<GitHubRunnerBrokerClient::AccessTokenProvider> token = std::nullopt) {
        // The provider captures the fixture and reads the store afresh on each call. Saving other
        // credentials or removing the file in the middle of a test therefore takes effect on the
        // client's next look, without building a new client.
        return GitHubRunnerBrokerClient(
            [this]() -> std::optional<Credentials> {
                ++providerCalls;
                try {
                    return store.load();
                } catch (const std::exception&) {
                    return std::nullopt;
                }
            },
            handoff, agent, std::move(token));
    }
    // Queues a reply the server gives to a request of this method and path in place of its own.
    // The refusal cases rely on one fault serving one request: "403 not JSON" is followed by a
    // case without a fault on the same path, which must reach the broker itself.
    void script(const std::string& method, const std::string& path, unsigned status, const json& body) {
        server.control("POST", "faults", {{"method", method}, {"path", path}, {"status", status}, {"body", body}});
    }
};

// The steps build on each other: the token log must hold just the two tokens requested here before
// the job is claimed, and the job checks read index 0 because a single job is ever queued.
TEST_F(Broker, EveryOperationAnswersWhatTheBrokerHolds) {
    auto broker = client();
    GitHubRunnerBrokerConfig config = await(broker.fetchConfig());
    const std::vector<GitHubRunnerTarget> targets{
        GitHubRunnerTarget("acme/widget", "repo", "https://github.com/acme/widget", true),
        GitHubRunnerTarget("org:acme", "org", "https://github.com/acme", false)};
    // The leading values are enabled, configured, allowAll, webhookConfigured and queuedJobs.
    // SetUp sets only the fourth of them, so the others show what the server answers by default.
    EXPECT_EQ(config, (GitHubRunnerBrokerConfig{true, true, false, true, 0, {"acme/extra"}, "acme/widget", targets,
                                                "one installation could not be read"}));
    EXPECT_EQ(await(broker.fetchTargets()), targets);

    const json runner = {{"id", 7}, {"name", "box-linux"}, {"os", "Linux"}, {"status", "online"}, {"busy", true},
                         {"labels", {"self-hosted", "linux"}}};
    server.set_remote_runners(account.sub, "acme/widget", json::array({runner}));
    EXPECT_EQ(await(broker.listRunners("acme/widget")),
              (std::vector<RemoteGitHubRunner>{{7, "box-linux", "Linux", "online", true, {"self-hosted", "linux"}}}));
    // A target without runners gives an empty list, not an error.
    EXPECT_TRUE(await(broker.listRunners("org:acme")).empty());

    GitHubRunnerToken registration = await(broker.requestRegistrationToken("acme/widget"));
    GitHubRunnerToken removal = await(broker.requestRemoveToken("org:acme"));
    EXPECT_EQ(registration.repo, "acme/widget");
    EXPECT_EQ(registration.repositoryURL(), "https://github.com/acme/widget");
    EXPECT_EQ(removal.repositoryURL(), "https://github.com/acme");
    EXPECT_TRUE(registration.expiresAt.has_value());
    json tokens = server.runner_tokens();
    ASSERT_EQ(tokens.size(), 2u);
    // The server's log identifies tokens by digest. Hashing the token the client received shows
    // that it is the very one the server issued.
    EXPECT_EQ(tokens[0]["digest"], TokenHandoff::credentialDigest(registration.token));
    EXPECT_EQ(tokens[0]["kind"], "registration");
    EXPECT_EQ(tokens[1]["digest"], TokenHandoff::credentialDigest(removal.token));
    EXPECT_EQ(tokens[1]["kind"], "remove");
    EXPECT_EQ(tokens[1]["target"], "org:acme");

    // A job whose labels the claim offers (ignoring case) is claimed at once and released back to the queue.
    std::int64_t jobId = server.queue_runner_job({{"sub", account.sub}, {"target", "org:acme"}, {"platform", "linux"},
                                                  {"runId", 99}, {"repository", "acme/widget"}, {"jobName", "test"},
                                                  {"labels", {"self-hosted", "GPU"}}});
    // The wait of 0 asks for an answer at once. macOS is offered as well, but the job is for
    // Linux, so the Linux labels have to cover it.
    auto job = await(broker.claimJob({RunnerPlatform::macos, RunnerPlatform::linux},
                                     {{RunnerPlatform::linux, {"self-hosted", "linux", "gpu"}},
                                      {RunnerPlatform::macos, {"self-hosted", "macos"}}},
                                     0));
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->jobId, jobId);
    EXPECT_EQ(job->runId, 99);
    EXPECT_EQ(job->target, "org:acme");
    EXPECT_EQ(job->repository, "acme/widget");
    EXPECT_EQ(job->platform, RunnerPlatform::linux);
    // The labels come back as the job was queued with them: "GPU" keeps its capitals although the
    // offer said "gpu".
    EXPECT_EQ(job->labels, (std::vector<std::string>{"self-hosted", "GPU"}));
    EXPECT_TRUE(job->queuedAt.has_value() && job->expiresAt.has_value());  // one without a fraction, one with
    // A claimed job brings its own registration token, which is the newest entry in the log, after
    // the two requested above.
    EXPECT_EQ(server.runner_tokens().back()["digest"], TokenHandoff::credentialDigest(job->registrationToken));
    EXPECT_EQ(server.runner_jobs()[0]["state"], "claimed");
    // These labels would fit the job too, so finding nothing shows that a claimed job is not
    // handed out twice.
    EXPECT_EQ(await(broker.claimJob({RunnerPlatform::linux}, {{RunnerPlatform::linux, {"self-hosted", "gpu"}}}, 0)),
              std::nullopt);

    await(broker.releaseJob(jobId));
    EXPECT_EQ(server.runner_jobs()[0]["state"], "queued");
    EXPECT_EQ(server.runner_jobs()[0]["releases"], 1);
    // The released job counts as queued again, where the first status of this test had 0.
    EXPECT_EQ(await(broker.fetchConfig()).queuedJobs, 1);

    // A status with only the two required keys.
    script("GET", "/v1/runners/github/config", 200, {{"enabled", true}, {"configured", false}});
    // The keys that were left out take their defaults: false, 0, empty lists and text, and no
    // discovery error.
    EXPECT_EQ(await(broker.fetchConfig()), (GitHubRunnerBrokerConfig{true, false, false, false, 0, {}, "", {}, std::nullopt}));
}

// Runs one operation per case against a prepared broker view or a scripted reply and expects one
// exact error. The same client serves all the cases, so this also shows that a failure does not
// spoil the calls after it.
TEST_F(Broker, RefusalsAndRepliesThatDoNotDecode) {
    auto broker = client();
    using Op = std::function<void(GitHubRunnerBrokerClient&)>;
    const Op config = [](auto& b) { await(b.fetchConfig()); };
    const Op targets = [](auto& b) { await(b.fetchTargets()); };
    // "evil/repo" is not among the account's targets, so the server itself refuses it and these
    // cases need no fault.
    const Op registration = [](auto& b) { await(b.requestRegistrationToken("evil/repo")); };
    const Op runners = [](auto& b) { await(b.listRunners("evil/repo")); };
    const Op claim = [](auto& b) { await(b.claimJob({RunnerPlatform::linux}, {}, 0)); };
    const Op widgetToken = [](auto& b) { await(b.requestRegistrationToken("acme/widget")); };
    struct Fault {
        std::string method, path;
        unsigned status;
        json body;
    };
    struct Case {
        const char* name;
        // Without a fault the server's own broker answers, as the view for the case lets it.
        std::optional<Fault> fault;
        std::optional<json> broker;  // the account's broker view for the case
        Op op;
        // A 403 becomes forbiddenRepo only with the code "forbidden_repo", and names the
        // repository asked for, or "" when the request had none. A 404 means no access whatever
        // its code, and a 503 means unconfigured only when the broker says so. Other statuses keep
        // their number and the "detail" text, which is empty when the body is not JSON.
        Error error;
    } cases[] = {
        {"repository not allowed: token", {}, {}, registration, Error::forbiddenRepo("evil/repo")},
        {"repository not allowed: runners", {}, {}, runners, Error::forbiddenRepo("evil/repo")},
        {"forbidden_repo on config", Fault{"GET", "/v1/runners/github/config", 403, {{"code", "forbidden_repo"}}}, {},
         config, Error::forbiddenRepo("")},
        {"403 with another code", Fault{"GET", "/v1/runners/github/config", 403, {{"code", "nope"}, {"detail", "no way"}}},
         {}, config, Error::httpStatus(403, "no way")},
        {"403 not JSON", Fault{"GET", "/v1/runners/github/config", 403, "forbidden"}, {}, config, Error::httpStatus(403, "")},
        {"no broker access", {}, json{{"access", false}}, config, Error::notAllowedOnServer()},
        {"404 whatever the code", Fault{"GET", "/v1/runners/github/config", 404, {{"code", "forbidden_repo"}}}, {}, config,
         Error::notAllowedOnServer()},
        {"unconfigured: token", {}, json{{"configured", false}}, widgetToken, Error::serverUnconfigured()},
        {"unconfigured: claim", {}, json{{"configured", false}}, claim, Error::serverUnconfigured()},
        {"503 with another code", Fault{"GET", "/v1/runners/github/config", 503, {{"code", "busy"}, {"detail", "later"}}},
         {}, config, Error::httpStatus(503, "later")},
        {"2xx not JSON", Fault{"GET", "/v1/runners/github/config", 200, "hello"}, {}, config, Error::invalidResponse()},
        {"status without configured", Fault{"GET", "/v1/runners/github/config", 200, {{"enabled", true}}}, {}, config,
         Error::invalidResponse()},
        {"no targets", Fault{"GET", "/v1/runners/github/targets", 200, json::object()}, {}, targets, Error::invalidResponse()},
        {"no runners", Fault{"GET", "/v1/runners/github/runners", 200, json::object()}, {},
         [](auto& b) { await(b.listRunners("acme/widget")); }, Error::invalidResponse()},
        {"a bad date", Fault{"POST", "/v1/runners/github/registration-token", 200,
                             {{"repo", "acme/widget"}, {"token", "t"}, {"expiresAt", "tomorrow"}}},
         {}, widgetToken, Error::invalidResponse()},
        {"an empty token", Fault{"POST", "/v1/runners/github/remove-token", 200, {{"repo", "acme/widget"}, {"token", ""}}}, {},
         [](auto& b) { await(b.requestRemoveToken("acme/widget")); }, Error::invalidResponse()},
        {"platform windows", Fault{"POST", "/v1/runners/github/jobs/claim", 200,
                                   {{"job", {{"jobId", 1}, {"runId", 1}, {"target", "acme/widget"}, {"repository", "acme/widget"},
                                             {"url", "u"}, {"platform", "windows"}, {"jobName", "j"}, {"labels", json::array()},
                                             {"registrationToken", "t"}}}}},
         {}, claim, Error::invalidResponse()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that an override such as access: false is not carried into
        // the next one.
        json view = {{"sub", account.sub}, {"targets", {{{"target", "acme/widget"}}}}};
        // Puts the case's keys over the base view and leaves the target list in place.
        if (c.broker) view.update(*c.broker);
        server.set_runner_broker(view);
        if (c.fault) script(c.fault->method, c.fault->path, c.fault->status, c.fault->body);
        try {
            c.op(broker);
            // Records the failure without throwing, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            // Compares the error's fields as well as its message, since two different errors could
            // read alike.
            EXPECT_EQ(e, c.error) << e.what();
            EXPECT_STREQ(e.what(), c.error.what());
        }
    }

    // A claim reply without a job, or with null, is no job.
    for (const json& reply : {json::object(), json{{"job", nullptr}}}) {
        script("POST", "/v1/runners/github/jobs/claim", 200, reply);
        EXPECT_EQ(await(broker.claimJob({RunnerPlatform::linux}, {}, 0)), std::nullopt) << reply.dump();
    }
}

// Goes through three clients in turn: one without credentials, one with a token the server
// rejects, and one whose base URL ends in a slash. Each part counts requests, so the order of the
// log resets matters.
TEST_F(Broker, SignedOutUnauthorisedAndTheBaseURLsSlash) {
    // Signed out: nothing is sent and no token is asked for.
    std::atomic<int> tokenCalls{0};
    // This token provider would hand out a text if it were asked; the counter shows that the
    // missing credentials stop the call before that.
    GitHubRunnerBrokerClient signedOut([] { return std::optional<Credentials>(); }, handoff, agent,
                                       [&tokenCalls](Credentials) -> Task<std::string> {
                                           ++tokenCalls;
                                           co_return "never";
                                       });
    // Emptied so that the size of 0 below speaks for the signed-out calls alone, a token exchange
    // included.
    server.control("DELETE", "requests");
    const std::function<void()> ops[] = {
        [&] { await(signedOut.fetchConfig()); },
        [&] { await(signedOut.fetchTargets()); },
        [&] { await(signedOut.requestRegistrationToken("acme/widget")); },
        [&] { await(signedOut.requestRemoveToken("acme/widget")); },
        [&] { await(signedOut.listRunners("acme/widget")); },
        [&] { await(signedOut.claimJob({RunnerPlatform::linux}, {}, 5)); },
        [&] { await(signedOut.releaseJob(1)); },
    };
    // Each operation has to check the sign-in for itself, so each is tried, the claim with a wait
    // of 5 seconds among them.
    for (const auto& op : ops) EXPECT_EQ(errorOf<Error>(op), Error::notSignedIn().what());
    EXPECT_EQ(tokenCalls, 0);
    EXPECT_EQ(server.control("GET", "requests")["requests"].size(), 0u);

    // A token the server refuses: HTTP 401, one request, no retry.
    GitHubRunnerBrokerClient refused([this] { return std::optional<Credentials>(credentials); }, std::nullopt, agent,
                                     [](Credentials) -> Task<std::string> { co_return "not-a-token"; });
    try {
        await(refused.fetchConfig());
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Case::httpStatus);
        EXPECT_EQ(e.status(), 401);
        // The detail is the server's own wording, so the expected message is put together from it
        // rather than written out.
        EXPECT_EQ(std::string(e.what()), "Runner broker failed (HTTP 401): " + e.detail());
    }
    // The signed-out calls sent nothing, so the 1 is this client's request; a retry after the 401
    // would make it 2.
    EXPECT_EQ(runnerRequests(server), 1);

    // One trailing "/" on the API base URL gives the same request path.
    credentials.apiUrl = server.url() + "/";
    // client() reads the store and not the member, so the changed URL has to be saved before it
    // counts.
    store.save(credentials);
    server.control("DELETE", "requests");
    await(client().fetchConfig());
    await(client().listRunners("org:acme"));
    auto log = server.control("GET", "requests")["requests"];
    // This account has had no hand-off yet, so an exchange at "/auth/token" can be in the log too;
    // only the broker paths are compared.
    std::vector<std::string> paths;
    for (const auto& r : log)
        if (r["path"].get<std::string>().starts_with("/v1/")) paths.push_back(r["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"/v1/runners/github/config", "/v1/runners/github/runners"}));
    // The target travels as a query value, not as part of the path, and the server reads it back
    // with its colon.
    EXPECT_EQ(log.back()["query"]["repo"], "org:acme");
}

// Needs no server: it checks the functions that work out the claim's time limit and the request
// URL, and how errors are worded and compared.
TEST(GitHubRunnerBrokerClient, TimeLimitsAndRequestURLs) {
    using std::chrono::seconds;
    // The limit is the wait plus 15 seconds, with a negative wait taken as 0: 20 gives 35 and -5
    // gives 15. The sum must not overflow: the largest value less 15 still adds up exactly, and
    // anything above that stays at the largest number of seconds.
    struct Case {
        std::int64_t wait;
        seconds limit;
    } cases[] = {
        {20, seconds(35)},
        {0, seconds(15)},
        {-5, seconds(15)},
        {std::numeric_limits<std::int64_t>::min(), seconds(15)},
        {std::numeric_limits<std::int64_t>::max() - 15, seconds(std::numeric_limits<std::int64_t>::max())},
        {std::numeric_limits<std::int64_t>::max(), seconds::max()},
    };
    for (const Case& c : cases) EXPECT_EQ(GitHubRunnerBrokerClient::claimTimeLimit(c.wait), c.limit) << c.wait;

    using Query = std::vector<std::pair<std::string, std::string>>;
    struct Url {
        const char* base;
        Query query;
        std::optional<std::string> url;
    } urls[] = {
        {"https://api.example.com", {}, "https://api.example.com/v1/x"},
        {"https://api.example.com/", {}, "https://api.example.com/v1/x"},
        {"https://api.example.com/api/", {}, "https://api.example.com/api/v1/x"},
        {"http://127.0.0.1:8431", {{"repo", "org:acme"}}, "http://127.0.0.1:8431/v1/x?repo=org:acme"},
        {"https://a.example/?old=1", {{"repo", "Caf\u00e9/x"}}, "https://a.example/v1/x?repo=Caf%C3%A9/x"},
        {"https://a.example", {{"repo", "a b&c=d+e/f#g"}}, "https://a.example/v1/x?repo=a%20b%26c%3Dd%2Be/f%23g"},
        {"not a url", {}, std::nullopt},
    };
    for (const Url& u : urls) EXPECT_EQ(GitHubRunnerBrokerClient::requestURL(u.base, "/v1/x", u.query), u.url) << u.base;

    // Without a detail the message ends in a full stop instead of a colon with nothing behind it.
    EXPECT_EQ(std::string(Error::httpStatus(500, "").what()), "Runner broker failed (HTTP 500).");
    EXPECT_EQ(std::string(Error::httpStatus(500, "down").what()), "Runner broker failed (HTTP 500): down");
    EXPECT_NE(Error::httpStatus(500, "a"), Error::httpStatus(500, "b"));
    // The kind takes part in the comparison, so a shared text "a" does not make two errors equal.
    EXPECT_NE(Error::forbiddenRepo("a"), Error::httpStatus(0, "a"));
}

// Sends the largest wait through a real request. A time limit or deadline that wrapped round would
// lie in the past and end the claim before its reply.
TEST_F(Broker, TheLargestWaitDoesNotOverflow) {
    // Queued before the claim, so that the claim is answered at once and the test does not wait.
    server.queue_runner_job({{"sub", account.sub}, {"target", "acme/widget"}, {"platform", "linux"}});
    // The job asks for no labels, so an offer of none covers it.
    auto job = await(client().claimJob({RunnerPlatform::linux}, {{RunnerPlatform::linux, {}}},
                                       std::numeric_limits<std::int64_t>::max()));
    EXPECT_TRUE(job.has_value());
}

// Covers a hand-off that can be used, three that cannot, and one that cannot be written. The count
// of requests to "/auth/token" tells whether the client used the handed token or fetched another.
TEST_F(Broker, TheAccessTokenComesThroughTheHandOff) {
    auto broker = client();
    // A valid hand-off is used as it is.
    handoff.save(AccessToken{server.access_token(account.credential), 900}, credentials,
                 std::chrono::system_clock::now());
    // Cleared after the token was obtained for the hand-off, so that the count below covers the
    // client's call alone.
    server.control("DELETE", "requests");
    await(broker.fetchConfig());
    EXPECT_EQ(requestsTo(server, "/auth/token"), 0);

    // One that is about to expire, or belongs to another server or credential, leads to an exchange whose
    // token is written back, owner-only.
    struct Case {
        const char* name;
        // The credentials the hand-off is saved under. It is good only for the same API URL and
        // the same credential, so changing either one makes it another's.
        Credentials owner;
        // Seconds the token still has to live. 60 is too close to its end to be used; the 900 of
        // the other cases leaves the owner as the only reason to refuse it.
        double life;
    } cases[] = {
        {"expiring in 60 s", credentials, 60},
        {"another API URL", {account.credential, "http://127.0.0.1:1", account.sub, account.email}, 900},
        {"another credential", {"vlc_other", server.url(), account.sub, account.email}, 900},
    };
    for (const Case& c : cases) {
        // Saved again in each round, because the exchange of the round before has put a good token
        // in its place.
        handoff.save(AccessToken{"vla_stale", c.life}, c.owner, std::chrono::system_clock::now());
        server.control("DELETE", "requests");
        await(broker.fetchConfig());
        EXPECT_EQ(requestsTo(server, "/auth/token"), 1) << c.name;
        auto handed = HandedToken::decode(get(handoff.url));
        ASSERT_TRUE(handed.has_value()) << c.name;
        EXPECT_NE(handed->accessToken, "vla_stale") << c.name;
        // The new hand-off belongs to the credentials in use, not to the owner it was saved under
        // before.
        EXPECT_EQ(handed->apiUrl, credentials.apiUrl) << c.name;
        EXPECT_EQ(modeOf(handoff.url), 0600) << c.name;
    }

    // A hand-off that cannot be written still gives the request its token.
    put(home / "blocked", "a file where the folder should be");
    // A folder cannot be made where a file stands, so each write of this hand-off fails.
    GitHubRunnerBrokerClient blocked([this] { return std::optional<Credentials>(credentials); },
                                     TokenHandoff(home / "blocked"), agent);
    // The default repository from SetUp shows that a real answer came back, so the failed write
    // did not reach the caller as an error.
    EXPECT_EQ(await(blocked.fetchConfig()).defaultRepo, "acme/widget");
}

// The credentials are read before the sign-out and the exchange ends after it. A hand-off written
// then would leave a usable token behind for an account that has signed out.
TEST_F(Broker, ASignOutDuringTheExchangeLeavesNoHandOff) {
    handoff.remove();
    // Holds the exchange open for 1.5 seconds, the time in which the credentials have to be
    // removed.
    server.control("POST", "faults", {{"method", "POST"}, {"path", "/auth/token"}, {"delayMs", 1500}});
    auto broker = client();
    auto running = spawned(broker.fetchConfig());
    // Once the provider has been called, the client is past its first look at the store. Removing
    // the file sooner could make the call fail as signed out, and the exchange would never be
    // reached.
    waitUntil([&] { return providerCalls > 0; });
    // Signing out is the loss of this file: from here on the provider has no credentials to give.
    fs::remove(store.url);
    running.get();  // the request itself still had its token
    EXPECT_FALSE(present(handoff.url));
}

// With no hand-off to begin with, several of the calls may exchange and write at the same time.
// Each must still get its answer, and the file must end up as one complete record.
TEST_F(Broker, ConcurrentCallsLeaveOneWholeHandOff) {
    handoff.remove();
    auto broker = client();
    std::vector<platform::dispatch::TaskHandle<GitHubRunnerBrokerConfig>> calls;
    // All the calls are started before the first result is awaited, so that they can overlap.
    for (int i = 0; i < 8; ++i) calls.push_back(spawned(broker.fetchConfig()));
    for (auto& call : calls) EXPECT_EQ(call.get().defaultRepo, "acme/widget");
    // Two writes mixed together, or one cut short, would not decode.
    EXPECT_TRUE(HandedToken::decode(get(handoff.url)).has_value());
    // No file with this prefix may remain beside the finished hand-off once the calls are done.
    for (const auto& entry : fs::directory_iterator(secrets))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".access-token.")) << entry.path();
}

// Claims twice, first with nothing to find and then with a job that arrives during the wait. The
// server's list of waiting claims tells the test when a claim has arrived, so no step depends on a
// guessed delay.
TEST_F(Broker, AClaimWaitsOnTheBrokerForAJob) {
    auto broker = client();
    // Nothing queued: the parked claim shows the body as sent, and ends without a job.
    auto empty = spawned(broker.claimJob({RunnerPlatform::linux, RunnerPlatform::macos},
                                         {{RunnerPlatform::linux, {"self-hosted", "linux"}}, {RunnerPlatform::macos, {"macos"}}},
                                         2));
    waitUntil([&] { return server.runner_claims().size() == 1; });
    // Read only after the wait above, as the list is empty until the claim has reached the server.
    json parked = server.runner_claims()[0];
    EXPECT_EQ(parked["platforms"], json({"linux", "macos"}));
    // The labels travel as an object whose keys are the platforms' raw texts.
    EXPECT_EQ(parked["labels"], json({{"linux", {"self-hosted", "linux"}}, {"macos", {"macos"}}}));
    EXPECT_EQ(parked["waitSeconds"], 2);
    // Other requests are answered meanwhile.
    EXPECT_EQ(await(broker.fetchConfig()).defaultRepo, "acme/widget");
    // The claim is still waiting, so the status above was answered beside it and not after its 2
    // seconds had run out.
    EXPECT_EQ(server.runner_claims().size(), 1u);
    EXPECT_EQ(empty.get(), std::nullopt);
    // A claim that ended without a job is taken off the list; the size of 1 awaited below depends
    // on that.
    EXPECT_TRUE(server.runner_claims().empty());

    // A job queued while the claim waits is handed to it.
    auto waiting = spawned(broker.claimJob({RunnerPlatform::linux}, {{RunnerPlatform::linux, {"self-hosted"}}}, 20));
    // A job queued before the claim is parked would be found at once and show nothing about
    // waiting.
    waitUntil([&] { return server.runner_claims().size() == 1; });
    std::int64_t jobId =
        server.queue_runner_job({{"sub", account.sub}, {"target", "acme/widget"}, {"platform", "linux"}, {"labels", {"self-hosted"}}});
    // The 20 seconds are only the upper bound; the result comes as soon as the job is handed over.
    auto job = waiting.get();
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->jobId, jobId);
    EXPECT_EQ(server.runner_jobs()[0]["state"], "claimed");
}
