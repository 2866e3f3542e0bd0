/*
 * Carries out each broker operation as one HTTP exchange. An operation fills in a Call; send takes
 * the current credentials, obtains an access token for them, builds the URL and performs the
 * request. A 2xx body goes back to the operation, which decodes it into records; another status
 * becomes a GitHubRunnerBrokerError chosen from the status and the reply's "code". The client's
 * members are const and a Call belongs to its own request, so overlapping operations share no
 * state that changes here.
 */
#include "VellumarKit/Runners/GitHubRunnerBrokerClient.hpp"

#include <limits>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "Platform/Net/Url.hpp"
#include "VellumarKit/Account/ApiRequest.hpp"
#include "VellumarKit/Account/PushAuth.hpp"

namespace vellumar::kit {

namespace dispatch = platform::dispatch;
namespace net = platform::net;
using dispatch::Task;
using json = nlohmann::json;
using Error = GitHubRunnerBrokerError;

// ---- errors -------------------------------------------------------------------------------------------------

namespace {

// For httpStatus the text is optional: 502 with no text gives "Runner broker failed (HTTP 502)."
// and 502 with "down" gives "Runner broker failed (HTTP 502): down".
std::string describe(Error::Case kind, int status, const std::string& text) {
    switch (kind) {
        case Error::Case::forbiddenRepo:
            return "Repository " + text + " is not allowed by the Vellumar runner broker.";
        case Error::Case::httpStatus:
            return "Runner broker failed (HTTP " + std::to_string(status) + (text.empty() ? ")." : "): " + text);
        case Error::Case::notSignedIn: return "Sign in to Vellumar to use GitHub Actions runners.";
        case Error::Case::notAllowedOnServer: return "Your account is not enabled on the Vellumar runner broker.";
        case Error::Case::serverUnconfigured:
            return "The Vellumar server's GitHub App is not configured yet. Its administrator must set the GitHub "
                   "App's ID and its private key in the server's settings.";
        case Error::Case::invalidResponse: return "Unexpected response from the Vellumar runner broker.";
    }
    return "Unexpected response from the Vellumar runner broker.";
}

}  // namespace

// The base class is initialised before the members, so describe reads text before it is moved into
// text_.
GitHubRunnerBrokerError::GitHubRunnerBrokerError(Case kind, int status, std::string text)
    : std::runtime_error(describe(kind, status, text)), case_(kind), status_(status), text_(std::move(text)) {}

Error Error::forbiddenRepo(std::string repo) { return {Case::forbiddenRepo, 0, std::move(repo)}; }
Error Error::httpStatus(int status, std::string detail) { return {Case::httpStatus, status, std::move(detail)}; }
Error Error::notSignedIn() { return {Case::notSignedIn, 0, {}}; }
Error Error::notAllowedOnServer() { return {Case::notAllowedOnServer, 0, {}}; }
Error Error::serverUnconfigured() { return {Case::serverUnconfigured, 0, {}}; }
Error Error::invalidResponse() { return {Case::invalidResponse, 0, {}}; }

// ---- the protocol's default bodies ----------------------------------------------------------------------------

Task<std::vector<GitHubRunnerTarget>> GitHubRunnerTokenBrokering::fetchTargets() {
    // The call is virtual, so an implementation that supplies just fetchConfig gets its targets
    // from there, at the price of fetching the whole configuration.
    GitHubRunnerBrokerConfig config = co_await fetchConfig();
    co_return std::move(config.targets);
}

Task<std::optional<ClaimedRunnerJob>> GitHubRunnerTokenBrokering::claimJob(std::vector<RunnerPlatform>, RunnerLabels,
                                                                           std::int64_t) {
    co_return std::nullopt;
}

Task<void> GitHubRunnerTokenBrokering::releaseJob(std::int64_t) { co_return; }

// ---- the client -----------------------------------------------------------------------------------------------

namespace {

// The leading "/" is needed because requestURL joins the path on as it stands, and the trailing
// one because Call::path has none: "config" becomes "/v1/runners/github/config".
constexpr std::string_view base = "/v1/runners/github/";

// The access token of the hand-off file when it holds a valid one for the credentials; else a fresh one from
// the exchange, handed off when the same account is still signed in afterwards (a sign-out meanwhile leaves
// no file behind).
Task<std::string> handedOrExchanged(std::optional<TokenHandoff> handoff, std::shared_ptr<net::Agent> session,
                                    GitHubRunnerBrokerClient::CredentialsProvider provider, Credentials credentials) {
    if (handoff) {
        if (auto handed = handoff->load(credentials, std::chrono::system_clock::now())) co_return handed->accessToken;
    }
    // Tested before the exchange, so that an unusable API URL is reported as invalidResponse and
    // no credential is sent.
    if (!net::Url::parse(credentials.apiUrl)) throw Error::invalidResponse();
    AccessToken token = co_await PushAuth::accessToken(credentials.apiUrl, credentials.token, session);
    // The account may have changed while the exchange was suspended, so the provider is asked
    // again. After a sign-out it returns none, which equals no credentials, and nothing is
    // written.
    if (handoff && provider() == credentials) {
        try {
            handoff->save(token, credentials, std::chrono::system_clock::now());
            if (provider() != credentials) handoff->remove();  // signed out while it was written
        } catch (const std::exception&) {
            // The request still has its token; the next one exchanges again.
        }
    }
    // Returned even when the account changed meanwhile: the request goes on with the credentials
    // it started with.
    co_return token.token;
}

// Nanoseconds in 64 bits reach about 9223372036 seconds. From that limit upwards the result is the
// maximum, since multiplying a larger value, such as the seconds::max() that claimTimeLimit can
// return, would overflow.
std::chrono::nanoseconds saturatingNanoseconds(std::chrono::seconds value) {
    constexpr auto most = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
    return value >= most ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(value);
}

// A decoded reply, any decoding failure reported as invalidResponse.
template <class F>
auto decoded(const std::string& body, F read) {
    try {
        // The parsed document is a temporary that ends with this statement, so read must return a
        // value of its own and no pointer into the document.
        return read(detail::parseRecordBody(body));
    } catch (const GitHubRunnerRecordError&) {
        throw Error::invalidResponse();
    } catch (const json::exception&) {
        throw Error::invalidResponse();
    }
}

GitHubRunnerToken nonEmptyToken(const std::string& body) {
    auto token = decoded(body, [](const json& reply) { return reply.get<GitHubRunnerToken>(); });
    // The decoder checks that the token is a string, not that it has content, so an empty one is
    // refused here.
    if (token.token.empty()) throw Error::invalidResponse();
    return token;
}

// The request bodies, built outside the coroutines. (GCC 12 miscompiles initializer lists and temporaries in
// co_await expressions inside coroutines: they are named locals there.)
std::string repoBody(const std::string& repo) { return json{{"repo", repo}}.dump(); }

// Starts from an empty array and an empty object, so a claim without platforms or labels sends []
// and {} and not null. Labels are keyed by the platform's raw value, the same text that stands in
// "platforms".
std::string claimBody(const std::vector<RunnerPlatform>& platforms, const RunnerLabels& labels, std::int64_t wait) {
    json claim = {{"platforms", json::array()}, {"labels", json::object()}, {"waitSeconds", wait}};
    for (RunnerPlatform platform : platforms) claim["platforms"].push_back(rawValue(platform));
    for (const auto& [platform, list] : labels) claim["labels"][std::string(rawValue(platform))] = list;
    return claim.dump();
}

std::string releaseBody(std::int64_t jobId) { return json{{"jobId", jobId}}.dump(); }

}  // namespace

// What differs from one operation to another. The operations use designated initialisers, which
// must follow the order of these fields, so reordering them breaks the callers.
struct GitHubRunnerBrokerClient::Call {
    std::string method = "GET";
    std::string path = {};  // below base
    std::vector<std::pair<std::string, std::string>> query = {};
    std::optional<std::string> body = {};
    std::string repo = {};  // named by a "forbidden_repo" refusal
    // A claim replaces this, because the broker may hold its reply back for the whole waiting
    // time.
    std::chrono::seconds timeLimit = requestTimeLimit;
};

// Members are initialised in the order the class declares them: credentials_ is ready when the
// default token provider copies it, and session is copied into that provider before it is moved
// into session_. The provider captures copies and not the client itself.
GitHubRunnerBrokerClient::GitHubRunnerBrokerClient(CredentialsProvider credentials, std::optional<TokenHandoff> handoff,
                                                   std::shared_ptr<net::Agent> session,
                                                   std::optional<AccessTokenProvider> accessToken)
    : credentials_(std::move(credentials)),
      accessToken_(accessToken ? std::move(*accessToken)
                               : AccessTokenProvider([handoff, session, provider = credentials_](Credentials c) {
                                     // The lambda is no coroutine; it passes its captures by
                                     // value, and the frame of handedOrExchanged keeps them alive
                                     // across suspensions.
                                     return handedOrExchanged(handoff, session, provider, std::move(c));
                                 })),
      session_(std::move(session)) {}

// The client has to outlast the broker's own wait, or it would give up just as a job arrives. With
// the margin of 15, a wait of 20 gives 35 seconds, and 0 or a negative wait gives 15.
std::chrono::seconds GitHubRunnerBrokerClient::claimTimeLimit(std::int64_t waitSeconds) {
    const std::int64_t margin = claimMargin.count();
    if (waitSeconds <= 0) return claimMargin;
    // Subtracting from the maximum keeps the test itself from overflowing, which waitSeconds +
    // margin could do.
    if (waitSeconds > std::numeric_limits<std::int64_t>::max() - margin) return std::chrono::seconds::max();
    return std::chrono::seconds(waitSeconds + margin);
}

std::optional<std::string> GitHubRunnerBrokerClient::requestURL(
    std::string_view apiURL, std::string_view path, const std::vector<std::pair<std::string, std::string>>& query) {
    auto parsed = boost::urls::parse_uri(apiURL);
    if (!parsed) return std::nullopt;
    // The parse result is a view into apiURL; this copy owns its text and can be edited.
    boost::urls::url url(*parsed);
    std::string joined(url.encoded_path());
    if (joined.ends_with('/')) joined.pop_back();
    joined += path;
    url.set_encoded_path(joined);
    if (!query.empty()) {
        // Everything but the unreserved characters and ":", "/" and "@" is percent-encoded: "+", "&", "=" and
        // "#" too, so that no server reads a name or value as something else.
        static constexpr auto kept = boost::urls::unreserved_chars + boost::urls::grammar::lut_chars(":/@");
        std::string encoded;
        for (const auto& [key, value] : query) {
            // Even an item with an empty name and value adds its "=", so encoded is empty just
            // before the first item.
            if (!encoded.empty()) encoded += '&';
            encoded += boost::urls::encode(key, kept) + '=' + boost::urls::encode(value, kept);
        }
        url.set_encoded_query(encoded);
    }
    return std::string(url.buffer());
}

Task<std::string> GitHubRunnerBrokerClient::send(Call call) {
    // Read once and used for both the token and the URL, so a change of account during the token
    // exchange cannot send one account's token to another account's server.
    std::optional<Credentials> credentials = credentials_();
    if (!credentials) throw Error::notSignedIn();
    std::string accessToken = co_await accessToken_(*credentials);
    auto url = requestURL(credentials->apiUrl, std::string(base) + call.path, call.query);
    if (!url) throw Error::invalidResponse();

    net::Request request;
    request.method = call.method;
    request.url = std::move(*url);
    request.headers = {{"Authorization", "Bearer " + accessToken}, {"Accept", "application/json"}};
    if (call.body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body.assign(call.body->begin(), call.body->end());
    }
    // The time limit covers this exchange alone; time spent obtaining the access token does not
    // count towards it.
    net::Response response = co_await detail::send(session_, std::move(request), saturatingNanoseconds(call.timeLimit));
    if (response.status >= 200 && response.status <= 299) co_return std::string(response.text());

    const int status = static_cast<int>(response.status);
    std::string code, detail;
    // With exceptions turned off, a body that is not JSON, such as an HTML error page, gives a
    // discarded value. It is no object, so code and detail stay empty and the status decides
    // alone.
    auto body = json::parse(response.text(), nullptr, false);
    if (body.is_object()) {
        auto text = [&](const char* key) {
            auto it = body.find(key);
            return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        code = text("code");
        detail = text("detail");
    }
    // 403 and 503 get their own error just with the matching code: 403 with another code and the
    // detail "no" becomes httpStatus(403, "no"). 404 needs no code.
    if (status == 403 && code == "forbidden_repo") throw Error::forbiddenRepo(call.repo);
    if (status == 503 && code == "runners_unconfigured") throw Error::serverUnconfigured();
    if (status == 404) throw Error::notAllowedOnServer();
    throw Error::httpStatus(status, detail);
}

Task<GitHubRunnerBrokerConfig> GitHubRunnerBrokerClient::fetchConfig() {
    Call call{.method = "GET", .path = "config"};
    std::string body = co_await send(std::move(call));
    co_return decoded(body, [](const json& reply) { return reply.get<GitHubRunnerBrokerConfig>(); });
}

// Replaces the inherited default with a request to a separate endpoint, so the rest of the
// configuration is neither fetched nor decoded.
Task<std::vector<GitHubRunnerTarget>> GitHubRunnerBrokerClient::fetchTargets() {
    Call call{.method = "GET", .path = "targets"};
    std::string body = co_await send(std::move(call));
    co_return decoded(body, [](const json& reply) { return decodeRecordList<GitHubRunnerTarget>(reply, "targets"); });
}

Task<GitHubRunnerToken> GitHubRunnerBrokerClient::requestRegistrationToken(std::string repo) {
    // The repository is needed twice: in the body for the broker, and in the Call so that a
    // refusal can name it.
    Call call{.method = "POST", .path = "registration-token", .body = repoBody(repo), .repo = repo};
    std::string body = co_await send(std::move(call));
    co_return nonEmptyToken(body);
}

Task<GitHubRunnerToken> GitHubRunnerBrokerClient::requestRemoveToken(std::string repo) {
    Call call{.method = "POST", .path = "remove-token", .body = repoBody(repo), .repo = repo};
    std::string body = co_await send(std::move(call));
    co_return nonEmptyToken(body);
}

Task<std::vector<RemoteGitHubRunner>> GitHubRunnerBrokerClient::listRunners(std::string repo) {
    Call call{.method = "GET", .path = "runners", .repo = repo};
    // A GET has no body here, so the repository travels in the query; "acme/app" stays readable as
    // repo=acme/app because "/" is not encoded.
    call.query.emplace_back("repo", repo);
    std::string body = co_await send(std::move(call));
    co_return decoded(body, [](const json& reply) { return decodeRecordList<RemoteGitHubRunner>(reply, "runners"); });
}

Task<std::optional<ClaimedRunnerJob>> GitHubRunnerBrokerClient::claimJob(std::vector<RunnerPlatform> platforms,
                                                                         RunnerLabels labels,
                                                                         std::int64_t waitSeconds) {
    Call call{.method = "POST", .path = "jobs/claim", .body = claimBody(platforms, labels, waitSeconds),
              .timeLimit = claimTimeLimit(waitSeconds)};
    std::string body = co_await send(std::move(call));
    co_return decoded(body, [](const json& reply) -> std::optional<ClaimedRunnerJob> {
        // Looking up a member in an array finds nothing, so without this check a malformed reply
        // would pass for "no job".
        if (!reply.is_object()) throw GitHubRunnerRecordError("the claim reply is not a JSON object");
        auto job = reply.find("job");
        // No job within the waiting time is a normal outcome, given as none and not as an error.
        if (job == reply.end() || job->is_null()) return std::nullopt;
        return job->get<ClaimedRunnerJob>();
    });
}

Task<void> GitHubRunnerBrokerClient::releaseJob(std::int64_t jobId) {
    Call call{.method = "POST", .path = "jobs/release", .body = releaseBody(jobId)};
    // The reply's body is ignored: a 2xx status is enough, and a failure is thrown by send.
    co_await send(std::move(call));
}

}  // namespace vellumar::kit
