// The token exchange and the push link's token source against vellumar-devserver.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "AccountFiles.hpp"
#include "AccountTasks.hpp"
#include "Platform/Dispatch/Cancellation.hpp"
#include "Platform/Net/NetException.hpp"
#include "VellumarKit/Account/PushAuth.hpp"
#include "devserver/testing/dev_server.hpp"
#include "wire/base64.hpp"

using namespace vellumar::kit;
using devserver::testing::DevServer;
using devserver::testing::json;
using platform::dispatch::Task;

namespace {

// The "exp" claim of the server's token, read here independently of the code under test.
std::int64_t expClaim(const std::string& token) {
    // The payload is the text between the first two dots, so the token must contain both. For
    // "aa.bbb.cc", first is 2 and second is 6, and substr(3, 3) gives "bbb".
    auto first = token.find('.'), second = token.find('.', first + 1);
    auto payload = wire::base64url_decode(token.substr(first + 1, second - first - 1));
    return json::parse(payload.value())["exp"].get<std::int64_t>();
}

}  // namespace

class Exchange : public ::testing::Test {
protected:
    // Declared before account, whose initialiser calls it. googletest builds a new fixture for
    // each test, so settings, faults and revocations made in one test don't reach the next.
    DevServer server;
    devserver::testing::Account account = server.create_account();
    std::shared_ptr<platform::net::Agent> agent = agentTrusting();

    // Blocks until the exchange ends; a failed one surfaces here as an exception, which the tests
    // below catch.
    AccessToken exchange(const std::string& credential) {
        return await(PushAuth::accessToken(server.url(), credential, agent));
    }
    void script(unsigned status, const json& body) {
        server.control("POST", "faults",
                       {{"method", "POST"}, {"path", "/auth/token"}, {"status", status}, {"body", body}});
    }
};

TEST_F(Exchange, TheServersTokenExpiresWhenItsClaimSays) {
    // Set before the exchange, because the lifetime is fixed when the token is issued.
    server.control("POST", "settings", {{"tokenTtl", 1234}});
    AccessToken token = exchange(account.credential);
    EXPECT_EQ(token.expiresIn, 1234);
    EXPECT_EQ(token.description(), "AccessToken(expires in 1234 s)");
    // The claim counts, not the clock given to the save.
    TempHome home;
    TokenHandoff handoff(home.path());
    Credentials credentials{account.credential, server.url(), account.sub, account.email};
    // A default Date is the epoch, which makes an expiry computed from the clock easy to tell from
    // one read from the claim.
    handoff.save(token, credentials, TokenHandoff::Date{});
    auto handed = HandedToken::decode(get(handoff.url));
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(handed->expiresAt, expClaim(token.token));
    // Clock plus lifetime would be 0 + 1234 = 1234, while the claim is a present-day Unix time and
    // so far larger.
    EXPECT_GT(handed->expiresAt, 1234);
}

TEST_F(Exchange, AnswersWithoutAUsableTokenOrLifetime) {
    struct Case {
        const char* what;
        unsigned status;
        json body;
        std::optional<double> expiresIn;  // none: PushAuth::Failed with the status
    };
    // A 200 answer with a text token succeeds whatever its lifetime looks like: a number is kept,
    // fractions included, and a missing or non-numeric one becomes 900 s. Without a text token in
    // an object the exchange fails.
    const Case cases[] = {
        {"no lifetime", 200, {{"accessToken", "vla_x"}}, 900},
        {"lifetime as text", 200, {{"accessToken", "vla_x"}, {"expiresIn", "60"}}, 900},
        {"fractional lifetime", 200, {{"accessToken", "vla_x"}, {"expiresIn", 60.5}}, 60.5},
        {"no token", 200, {{"expiresIn", 60}}, std::nullopt},
        {"numeric token", 200, {{"accessToken", 7}}, std::nullopt},
        {"not an object", 200, json::array({"vla_x"}), std::nullopt},
        {"not JSON", 200, "vla_x", std::nullopt},
        {"server error", 503, {{"accessToken", "vla_x"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        script(c.status, c.body);
        if (c.expiresIn) {
            AccessToken token = exchange(account.credential);
            EXPECT_EQ(token, (AccessToken{"vla_x", *c.expiresIn})) << c.what;
        } else {
            // The message carries the HTTP status even when that was a success: "no token" reads
            // "HTTP 200". The 503 case fails although its body holds a usable token, so the status
            // counts before the body.
            EXPECT_EQ(errorOf<PushAuth::Failed>([&] { exchange(account.credential); }),
                      "Can't get an access token: HTTP " + std::to_string(c.status))
                << c.what;
        }
    }
}

TEST_F(Exchange, ARevokedCredentialFailsWith401) {
    server.control("POST", "revoke", {{"sub", account.sub}});
    try {
        exchange(account.credential);
        // Reached only when nothing was thrown. An exception of another type passes the handler
        // and fails the test through googletest.
        ADD_FAILURE() << "no error";
    } catch (const PushAuth::Failed& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_STREQ(e.what(), "Can't get an access token: HTTP 401");
    }
}

TEST(ExchangeTls, PassesTrustingTheServersCaAndFailsWithoutIt) {
    DevServer::Options options;
    options.tls = true;
    DevServer server(options);
    auto account = server.create_account();
    auto token = await(PushAuth::accessToken(server.url(), account.credential, agentTrusting(server.ca_file())));
    EXPECT_FALSE(token.token.empty());
    // The handshake fails before there is any HTTP status, so the error is a NetException and not
    // PushAuth::Failed.
    auto error = errorOf<platform::net::NetException>(
        [&] { await(PushAuth::accessToken(server.url(), account.credential, agentTrusting())); });
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
}

class ServerTokenSource : public Exchange {
protected:
    TempHome home;
    // The store and the hand-off share this folder. The members below are built from it in order,
    // and nothing is saved yet: a test that needs a signed-in account saves the credentials
    // itself.
    fs::path secrets = home / "group";
    CredentialsStore store = CredentialsStore::inDirectory(secrets);
    TokenHandoff handoff{secrets};
    Credentials credentials{account.credential, server.url(), account.sub, account.email};
    // Called once an exchange has begun; the test signs out or in there.
    std::promise<void> started;
    // Off by default because a promise can be set only once; a second set_value would throw. For
    // the same reason a test can make only one delayed call.
    bool signalStart = false;

    AccessTokenSource source() {
        return PushAuth::tokenSource(store, handoff, [] { return std::chrono::system_clock::now(); },
                                     [this](std::string apiURL, std::string cliToken) {
                                         // Signalled when the token source has already passed in
                                         // the credentials, so whatever the test changes next
                                         // comes after they were read.
                                         if (signalStart) started.set_value();
                                         return PushAuth::accessToken(apiURL, cliToken, agent);
                                     });
    }
    // A call whose exchange the server holds for a while; `meanwhile` runs once it has begun.
    TokenCall callDuringADelayedExchange(const std::function<void()>& meanwhile) {
        // The delay keeps the answer back while `meanwhile` changes the store, so that change has
        // to be done well within 500 ms.
        server.control("POST", "faults", {{"method", "POST"}, {"path", "/auth/token"}, {"delayMs", 500}});
        signalStart = true;
        auto tokenSource = source();
        std::promise<TokenCall> done;
        tokenSource([&](AccessTokenResult result) { done.set_value(TokenCall{std::move(result), false}); });
        // Credentials must be stored beforehand: without them no exchange begins and this wait
        // never returns.
        started.get_future().wait();
        meanwhile();
        // Waiting here also keeps `done` alive until the callback, which holds it by reference,
        // has delivered the result.
        return done.get_future().get();
    }
};

TEST_F(ServerTokenSource, WritesAHandOffValidForTheStoredCredentials) {
    store.save(credentials);
    auto result = call(source());
    ASSERT_NE(result.token(), nullptr);
    auto handed = handoff.load(credentials, std::chrono::system_clock::now());
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(handed->accessToken, result.token()->token);
    EXPECT_EQ(handed->expiresAt, expClaim(result.token()->token));
}

TEST_F(ServerTokenSource, WithoutCredentialsCancelsAndSendsNothing) {
    // Clears the server's request record, so the count below covers just this call.
    server.control("DELETE", "requests");
    EXPECT_TRUE(call(source()).cancelled());
    EXPECT_EQ(requestsTo(server, "/auth/token"), 0);
}

TEST_F(ServerTokenSource, AFailedExchangePassesItsError) {
    store.save(credentials);
    // The credentials stay in the store, so the exchange is really attempted and the server
    // refuses it.
    server.control("POST", "revoke", {{"sub", account.sub}});
    auto result = call(source());
    EXPECT_EQ(errorOf<PushAuth::Failed>([&] { result.rethrow(); }), "Can't get an access token: HTTP 401");
    EXPECT_FALSE(present(handoff.url));
}

TEST_F(ServerTokenSource, ASignOutDuringTheExchangeCancelsAndLeavesNoHandOff) {
    store.save(credentials);
    // The server still answers with a good token; the call is cancelled because the store no
    // longer holds the credentials it was exchanged for.
    auto result = callDuringADelayedExchange([&] { store.remove(); });
    EXPECT_TRUE(result.cancelled());
    EXPECT_FALSE(present(handoff.url));
}

TEST_F(ServerTokenSource, AnotherSignInDuringTheExchangeCancelsAndHandsNothingToIt) {
    store.save(credentials);
    auto other = server.create_account();
    Credentials theirs{other.credential, server.url(), other.sub, other.email};
    // Unlike after a sign-out, the store isn't empty when the answer arrives, so finding some
    // credentials there is not enough: they must be the ones the exchange began with.
    auto result = callDuringADelayedExchange([&] { store.save(theirs); });
    EXPECT_TRUE(result.cancelled());
    EXPECT_EQ(handoff.load(theirs, std::chrono::system_clock::now()), std::nullopt);
}
