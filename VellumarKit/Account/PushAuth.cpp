/*
 * Trades the stored CLI credential for a short-lived access token over HTTP and delivers the
 * result through a completion. Each call of the function made by tokenSource spawns exchangeOnce,
 * which loads the credentials, awaits the exchange, saves the hand-off and then completes. The
 * credentials are read again after the exchange and once more after the save, since a sign-out can
 * fall into either gap; the last check takes back a file that was just written. accessToken is the
 * HTTP exchange itself and needs an agent besides the two strings that an Exchange takes.
 */
#include "VellumarKit/Account/PushAuth.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Net/Url.hpp"
#include "VellumarKit/Account/ApiRequest.hpp"

namespace vellumar::kit {

namespace dispatch = platform::dispatch;
namespace net = platform::net;

PushAuth::Failed::Failed(int status)
    : std::runtime_error("Can't get an access token: HTTP " + std::to_string(status)), status_(status) {}

dispatch::Task<AccessToken> PushAuth::accessToken(std::string apiURL, std::string cliToken,
                                                  std::shared_ptr<net::Agent> session) {
    net::Request request;
    request.method = "POST";
    request.url = detail::appendingPathComponent(apiURL, "auth/token");
    request.headers = {{"Authorization", "Bearer " + cliToken}, {"Accept", "application/json"}};
    net::Response response = co_await detail::send(std::move(session), std::move(request));
    if (response.status != 200) throw Failed(static_cast<int>(response.status));
    auto body = nlohmann::json::parse(response.text(), nullptr, false);
    // With exceptions off, malformed JSON parses to a discarded value, which is no object either,
    // so it ends here like an array or a bare string would.
    if (!body.is_object()) throw Failed(200);
    auto token = body.find("accessToken");
    if (token == body.end() || !token->is_string()) throw Failed(200);
    auto expires = body.find("expiresIn");
    // A number is taken as it is, even zero or a negative one; TokenHandoff::expiresAt deals with
    // those. A text such as "600" is no number and gives 900.
    double expiresIn = expires != body.end() && expires->is_number() ? expires->get<double>() : 900;
    co_return AccessToken{token->get<std::string>(), expiresIn};
}

namespace {

// Turns a store that throws into no credentials, so callers treat an unreadable file like a
// signed-out account.
std::optional<Credentials> readCredentials(const CredentialsStore& store) {
    try {
        return store.load();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether the CLI token is still the signed-in one.
bool stillSignedIn(const CredentialsStore& store, const std::string& cliToken) {
    auto credentials = readCredentials(store);
    // Only the token is compared, so a changed API URL under the same token still counts as signed
    // in.
    return credentials && credentials->token == cliToken;
}

// An http or https URL with a host, the only kind an exchange can go to.
bool isApiUrl(const std::string& text) {
    auto url = net::Url::parse(text);
    return url && !url->isWebSocket();
}

std::exception_ptr cancelled() { return std::make_exception_ptr(dispatch::CancellationError()); }

dispatch::Task<void> exchangeOnce(CredentialsStore store, TokenHandoff handoff, TokenHandoff::Clock now,
                                  PushAuth::Exchange exchange, AccessTokenCompletion completion) {
    auto credentials = readCredentials(store);
    if (!credentials || !isApiUrl(credentials->apiUrl)) {
        completion(cancelled());
        co_return;
    }
    std::optional<AccessToken> token;
    std::exception_ptr failure;
    try {
        token = co_await exchange(credentials->apiUrl, credentials->token);
    } catch (...) {
        // Whatever was thrown is kept unchanged, so the completion can tell a Failed from a
        // transport error.
        failure = std::current_exception();
    }
    if (failure) {
        completion(failure);
        co_return;
    }
    // A sign-out or another sign-in during the exchange wins: nothing is written for a state it no longer
    // matches.
    if (!stillSignedIn(store, credentials->token)) {
        completion(cancelled());
        co_return;
    }
    try {
        // The hand-off serves only the extension, so a failure to write it must not cost the push
        // link its token.
        handoff.save(*token, *credentials, now());
    } catch (const std::exception& e) {
        platform::log::Logger(platform::bundle::Bundle::main().identifier(), "push")
            .error("can't hand the access token to the extension: %{public}s", e.what());
    }
    // The check before the save cannot see a sign-out that removes the hand-off just before save
    // writes it again; this one does.
    if (!stillSignedIn(store, credentials->token)) {
        // A hand-off written during a sign-out must not outlive it.
        try {
            // A failed removal is swallowed because the completion still has to run, or the caller
            // would wait forever.
            handoff.remove();
        } catch (const std::exception&) {
        }
        completion(cancelled());
        co_return;
    }
    completion(std::move(*token));
}

}  // namespace

AccessTokenSource PushAuth::tokenSource(CredentialsStore store, TokenHandoff handoff, TokenHandoff::Clock now,
                                        Exchange exchange) {
    return [store = std::move(store), handoff = std::move(handoff), now = std::move(now),
            exchange = std::move(exchange)](AccessTokenCompletion completion) {
        // The coroutine takes its arguments by value, so each task owns copies of the store,
        // hand-off, clock and exchange and may outlive the source that started it.
        dispatch::spawn(dispatch::SystemDispatcher::shared().global(),
                        exchangeOnce(store, handoff, now, exchange, std::move(completion)));
    };
}

}  // namespace vellumar::kit
