// Device-code sign-in against vellumar-devserver: the code, the polling rules, the outcomes and the answers the
// flow refuses. The sleeps are recorded, not waited.
#include <gtest/gtest.h>

#include <mutex>

#include "AccountTasks.hpp"
#include "Platform/Net/NetException.hpp"
#include "VellumarKit/Account/DeviceFlow.hpp"
#include "VellumarKit/Account/DeviceName.hpp"
#include "devserver/testing/dev_server.hpp"

using namespace vellumar::kit;
using devserver::testing::DevServer;
using devserver::testing::json;
using platform::dispatch::Task;

namespace {

// Records the waits; `before(n)` runs before the n-th sleep returns (from 0), where a test decides the code.
struct Sleeps {
    // Guards waits, since a sleep may run on another thread than the test.
    std::mutex mutex;
    std::vector<std::int64_t> waits;
    std::function<void(std::size_t)> before = [](std::size_t) {};

    DeviceFlow::Sleep function() {
        // The function keeps a plain pointer to this object, which must outlive any flow that uses
        // it.
        return [this](std::int64_t seconds) { return record(this, seconds); };
    }
    // A static coroutine rather than a coroutine lambda: parameters are copied into the
    // coroutine's frame, while a lambda's captures live in the lambda object and could be gone
    // before the task runs.
    static Task<void> record(Sleeps* self, std::int64_t seconds) {
        std::size_t n;
        {
            std::lock_guard guard(self->mutex);
            n = self->waits.size();
            self->waits.push_back(seconds);
        }
        // Called without the lock, so the hook may make slow server calls or read waits without a
        // deadlock.
        self->before(n);
        co_return;
    }
};

}  // namespace

class SignIn : public ::testing::Test {
protected:
    // Held by pointer so that a test can stop the server early; after a reset the reference below
    // is dangling.
    std::unique_ptr<DevServer> owned = std::make_unique<DevServer>();
    DevServer& server = *owned;
    Sleeps sleeps;
    std::shared_ptr<platform::net::Agent> agent = agentTrusting();

    // Each call makes a new flow, so begin and poll share no flow object and all they need is in
    // the DeviceCode. The temporary lives until the end of the full expression, which is why the
    // awaiting happens in that same expression.
    DeviceFlow flow() { return DeviceFlow{server.url(), agent, sleeps.function()}; }
    DeviceCode begin() { return await(flow().begin(DeviceName::hostName())); }
    Credentials poll(const DeviceCode& code) { return await(flow().poll(code)); }
    // The sub names the approving account; the other outcomes need none and leave the key out.
    void decide(const DeviceCode& code, const std::string& outcome, const std::string& sub = "") {
        json body{{"userCode", code.userCode}, {"outcome", outcome}};
        if (!sub.empty()) body["sub"] = sub;
        server.control("POST", "device", body);
    }
    void settings(const json& body) { server.control("POST", "settings", body); }
    void script(const std::string& path, unsigned status, const json& body) {
        server.control("POST", "faults", {{"method", "POST"}, {"path", path}, {"status", status}, {"body", body}});
    }
    std::string pollError(const DeviceCode& code) {
        return errorOf<DeviceFlowError>([&] { poll(code); });
    }
};

TEST_F(SignIn, BeginsPollsThroughSlowDownsAndSignsIn) {
    auto account = server.create_account();
    DeviceCode code = begin();
    EXPECT_EQ(code.interval, 5);
    EXPECT_EQ(code.browserURL(), code.verificationUriComplete);
    json devices = server.control("GET", "device")["codes"];
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["userCode"], code.userCode);
    EXPECT_EQ(devices[0]["hostname"], DeviceName::hostName());
    EXPECT_EQ(devices[0]["os"], "linux");
    EXPECT_EQ(devices[0]["clientName"], "Vellumar.app");

    // Pending, slow down, slow down again, approved.
    sleeps.before = [&](std::size_t n) {
        // The hook runs before the sleep returns, so a decision made in sleep n is what the next
        // poll meets. Sleep 0 decides nothing and the wait stays 5; the slow_down of sleeps 1 and
        // 2 adds 5 seconds each, giving 10 and then 15; sleep 3 approves.
        if (n == 1 || n == 2) decide(code, "slow_down");
        if (n == 3) decide(code, "approve", account.sub);
    };
    Credentials credentials = poll(code);
    EXPECT_EQ(sleeps.waits, (std::vector<std::int64_t>{5, 5, 10, 15}));
    EXPECT_TRUE(credentials.token.starts_with("vlc_"));
    EXPECT_EQ(credentials.apiUrl, server.url());
    EXPECT_EQ(credentials.uid, account.sub);
    EXPECT_EQ(credentials.email, account.email);
    // The server exchanges the new token for an access token, so it is one the server knows and
    // not just well formed.
    EXPECT_FALSE(server.access_token(credentials.token).empty());
}

TEST_F(SignIn, DeniedAndExpiredCodes) {
    struct Case {
        const char* outcome;
        std::string error;
    };
    const Case cases[] = {{"deny", "Sign-in was denied."}, {"expire", "The sign-in code expired; sign in again."}};
    for (const auto& c : cases) {
        DeviceCode code = begin();
        // The hook refers to this round's code and case, so it is set anew in each round.
        sleeps.before = [&](std::size_t) { decide(code, c.outcome); };
        EXPECT_EQ(pollError(code), c.error) << c.outcome;
    }
}

TEST_F(SignIn, ACodeWithoutLifeEndsWithoutARequest) {
    settings({{"deviceExpiresIn", 0}});
    DeviceCode code = begin();
    EXPECT_EQ(code.expiresIn, 0);
    // The lifetime is checked before the first sleep, so a life of 0 causes neither a wait nor a
    // poll.
    EXPECT_EQ(pollError(code), "The sign-in code expired; sign in again.");
    EXPECT_TRUE(sleeps.waits.empty());
    EXPECT_EQ(requestsTo(server, "/auth/device/token"), 0);
}

TEST_F(SignIn, AnIntervalOfZeroPollsEverySecond) {
    auto account = server.create_account();
    settings({{"deviceInterval", 0}});
    DeviceCode code = begin();
    sleeps.before = [&](std::size_t n) {
        if (n == 1) decide(code, "approve", account.sub);
    };
    EXPECT_EQ(poll(code).uid, account.sub);
    // An interval of 0 is raised to 1 second, which keeps the polling from becoming a busy loop.
    // The first poll is still pending, the second approved.
    EXPECT_EQ(sleeps.waits, (std::vector<std::int64_t>{1, 1}));
}

TEST_F(SignIn, PendingAnswersEndWhenTheSleepsReachTheLifetime) {
    settings({{"deviceInterval", 5}, {"deviceExpiresIn", 12}});
    DeviceCode code = begin();
    server.control("DELETE", "requests");
    EXPECT_EQ(pollError(code), "The sign-in code expired; sign in again.");
    // The lifetime is measured by the sum of the sleeps, not by a clock: 0, 5 and 10 are below 12,
    // so a third sleep and poll follow; at 15 the flow gives up.
    EXPECT_EQ(sleeps.waits, (std::vector<std::int64_t>{5, 5, 5}));
    EXPECT_EQ(requestsTo(server, "/auth/device/token"), 3);
}

TEST_F(SignIn, WaitsNearTheIntegerLimitSaturate) {
    // A server's interval near the limit: one sleep of it, then slow_down cannot overflow the wait.
    constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max() - 2;
    DeviceCode real = begin();
    DeviceCode code = real;
    // Just the local copy is changed; its device code is still the server's, so decisions on the
    // real code reach this poll.
    code.interval = huge;
    code.expiresIn = std::numeric_limits<std::int64_t>::max();
    sleeps.before = [&](std::size_t n) {
        if (n == 0) decide(real, "slow_down");
        if (n == 1) decide(real, "deny");
    };
    EXPECT_EQ(pollError(code), "Sign-in was denied.");
    // The first sleep stays below the lifetime, so polling goes on. Adding 5 seconds to max - 2
    // would overflow, so the wait stops at max.
    EXPECT_EQ(sleeps.waits, (std::vector<std::int64_t>{huge, std::numeric_limits<std::int64_t>::max()}));
}

TEST_F(SignIn, BeginFailures) {
    struct Case {
        unsigned status;
        json body;
        std::string error;
    };
    // A 200 answer without the fields of a device code fails like a refused request, and the
    // message still carries the HTTP status.
    const Case cases[] = {
        {503, json::object(), "Sign-in failed: can't start sign-in (HTTP 503)"},
        {200, {{"deviceCode", "d"}}, "Sign-in failed: can't start sign-in (HTTP 200)"},
        {200, "not json", "Sign-in failed: can't start sign-in (HTTP 200)"},
    };
    for (const auto& c : cases) {
        script("/auth/device/code", c.status, c.body);
        EXPECT_EQ(errorOf<DeviceFlowError>([&] { begin(); }), c.error) << c.status;
    }
}

TEST_F(SignIn, PollAnswersTheFlowRefusesOrTakes) {
    struct Case {
        const char* what;
        unsigned status;
        json body;
        std::string error;  // empty: signed in with an empty uid and e-mail
    };
    // A token counts just if it is a string starting with "vlc_". The user object is optional: if
    // it is absent or of another type, sign-in succeeds with an empty uid and e-mail.
    const Case cases[] = {
        {"server error", 500, json::object(), "Sign-in failed: HTTP 500"},
        {"unknown error", 400, {{"error", "invalid_grant"}}, "Sign-in failed: HTTP 400"},
        {"token of another form", 200, {{"token", "vla_abc"}}, "Sign-in failed: the API sent no CLI token"},
        {"numeric token", 200, {{"token", 5}}, "Sign-in failed: the API sent no CLI token"},
        {"no token", 200, {{"user", {{"uid", "u"}}}}, "Sign-in failed: the API sent no CLI token"},
        {"body not JSON", 200, "vlc_abc", "Sign-in failed: the API sent no CLI token"},
        {"no user object", 200, {{"token", "vlc_abc"}}, ""},
        {"user not an object", 200, {{"token", "vlc_abc"}, {"user", "u"}}, ""},
    };
    // One code serves all cases, as the answers are scripted and no real decision is made on it.
    DeviceCode code = begin();
    for (const auto& c : cases) {
        script("/auth/device/token", c.status, c.body);
        if (c.error.empty()) {
            EXPECT_EQ(poll(code), (Credentials{"vlc_abc", server.url(), "", ""})) << c.what;
        } else {
            EXPECT_EQ(pollError(code), c.error) << c.what;
        }
    }
}

TEST_F(SignIn, AnUnknownDeviceCodeFails) {
    // Built by hand, with a code the server never issued; its answer is neither pending nor
    // slow_down, so polling ends at once with the HTTP status.
    DeviceCode code{"no-such-code", "BCDF-GHJK", server.url() + "/device", std::nullopt, 600, 5};
    EXPECT_EQ(pollError(code), "Sign-in failed: HTTP 400");
}

TEST_F(SignIn, ACancelledSleepEndsThePolling) {
    DeviceCode code = begin();
    // The co_return is never reached, but it makes the lambda a coroutine, so the exception comes
    // out when the task is awaited and not when the sleep is called.
    DeviceFlow cancelling{server.url(), agent, [](std::int64_t) -> Task<void> {
                              throw platform::dispatch::CancellationError();
                              co_return;
                          }};
    // The cancellation passes through as it is, not turned into a DeviceFlowError.
    EXPECT_THROW(await(cancelling.poll(code)), platform::dispatch::CancellationError);
}

TEST_F(SignIn, TransportFailuresAreTheAgentsErrors) {
    // Copied before the reset, because server can't be used afterwards; for the same reason the
    // test builds its own flow instead of calling flow().
    std::string url = server.url();
    owned.reset();  // nothing listens there any more
    DeviceFlow gone{url, agent, sleeps.function()};
    auto error = errorOf<platform::net::NetException>([&] { await(gone.begin("host")); });
    EXPECT_FALSE(error.empty());
}

TEST(SignInTls, PassesTrustingTheServersCaAndFailsWithoutIt) {
    DevServer::Options options;
    options.tls = true;
    DevServer server(options);
    auto account = server.create_account();
    Sleeps sleeps;
    DeviceFlow flow{server.url(), agentTrusting(server.ca_file()), sleeps.function()};
    DeviceCode code = await(flow.begin("host"));
    sleeps.before = [&](std::size_t) {
        server.control("POST", "device", {{"userCode", code.userCode}, {"outcome", "approve"}, {"sub", account.sub}});
    };
    EXPECT_EQ(await(flow.poll(code)).uid, account.sub);

    // The same server, but an agent that wasn't given its CA: the handshake fails, and the message
    // must name the certificate, so that another transport error can't pass for it.
    DeviceFlow untrusting{server.url(), agentTrusting(), sleeps.function()};
    auto error = errorOf<platform::net::NetException>([&] { await(untrusting.begin("host")); });
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
}
