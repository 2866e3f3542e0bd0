// The push link's token source with a stand-in exchange: what each call reads, writes and completes with; and
// where the account requests refuse to go.
#include <gtest/gtest.h>

#include <atomic>

#include "AccountFiles.hpp"
#include "AccountTasks.hpp"
#include "Platform/Dispatch/Cancellation.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Net/NetException.hpp"
#include "VellumarKit/Account/DeviceFlow.hpp"
#include "VellumarKit/Account/Orgs.hpp"
#include "VellumarKit/Account/PushAuth.hpp"

using namespace vellumar::kit;
using platform::dispatch::Task;

namespace {

// Answers with a token spelled from both arguments, so a test can read from the result what the
// source passed in, and counts its calls. The count is atomic because the source completes on
// another thread than the test's.
struct Exchanges {
    std::atomic<int> calls{0};

    // The lambda is not a coroutine itself. It passes everything on as parameters, which are kept
    // in the coroutine's frame, while a coroutine lambda would reach its captures through a
    // closure that may be gone when it resumes. The bare this means the fixture must outlive the
    // calls.
    PushAuth::Exchange function() {
        return [this](std::string apiURL, std::string cliToken) { return exchange(this, apiURL, cliToken); };
    }
    static Task<AccessToken> exchange(Exchanges* self, std::string apiURL, std::string cliToken) {
        ++self->calls;
        co_return AccessToken{"vla_for_" + cliToken + "_at_" + apiURL, 900};
    }
};

}  // namespace

class TokenSource : public ::testing::Test {
protected:
    TempHome home;
    fs::path secrets = home / "group";
    CredentialsStore store = CredentialsStore::inDirectory(secrets);
    TokenHandoff handoff{secrets};
    const Credentials ann{"vlc_ann", "https://api.test", "u1", "ann@x.org"};
    Exchanges exchanges;
    std::function<void()> onClock = [] {};
    // Declared last because its initialiser uses the store, the hand-off and the exchanges above.
    // The clock goes through this, so a test can replace onClock after the source is built.
    AccessTokenSource source = PushAuth::tokenSource(store, handoff, [this] {
        onClock();
        return std::chrono::system_clock::now();
    }, exchanges.function());
};

TEST_F(TokenSource, HandsTheNewTokenOverAndCompletesOnAnotherThread) {
    store.save(ann);
    auto result = call(source);
    ASSERT_NE(result.token(), nullptr);
    EXPECT_EQ(result.token()->token, "vla_for_vlc_ann_at_https://api.test");
    EXPECT_FALSE(result.onCallersThread);
    auto handed = handoff.load(ann, std::chrono::system_clock::now());
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(handed->accessToken, result.token()->token);
    // Every call exchanges again.
    call(source);
    // The first hand-off still has most of its 900 s left, yet it is not used in place of an
    // exchange.
    EXPECT_EQ(exchanges.calls, 2);
}

TEST_F(TokenSource, WithoutUsableCredentialsCancelsWithoutAnExchange) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    // The order matters: "no file" must come first, and each later case overwrites the file the
    // one before it left.
    const Case cases[] = {
        {"no file", [] {}},
        {"damaged file", [&] { put(store.url, "{"); }},
        {"API URL that is not one", [&] { store.save(Credentials{"vlc_ann", "not a url", "", ""}); }},
        {"websocket URL", [&] { store.save(Credentials{"vlc_ann", "wss://api.test", "", ""}); }},
    };
    for (const auto& c : cases) {
        c.prepare();
        EXPECT_TRUE(call(source).cancelled()) << c.what;
    }
    EXPECT_EQ(exchanges.calls, 0);
    EXPECT_FALSE(present(handoff.url));
}

TEST_F(TokenSource, ASignOutWhileSavingRemovesTheHandOff) {
    store.save(ann);
    // The credentials are there when the call starts and gone before the write. The removal
    // therefore comes too early to take the new file along, and the source has to notice the
    // sign-out after writing.
    onClock = [&] { store.remove(); };  // the clock is read just before the hand-off is written
    EXPECT_TRUE(call(source).cancelled());
    EXPECT_FALSE(present(handoff.url));
}

TEST_F(TokenSource, AHandOffThatCannotBeWrittenIsLoggedAndTheTokenStillDelivered) {
    store.save(ann);
    // A file can't be renamed onto a folder, so the write fails whatever the permissions are.
    fs::create_directories(handoff.url);  // a folder where the file goes
    platform::log::CaptureLogs logs;
    auto result = call(source);
    ASSERT_NE(result.token(), nullptr);
    auto lines = logs->messages("push");
    ASSERT_EQ(lines.size(), 1u);
    // Only the beginning is compared, and the line itself is printed if it differs.
    EXPECT_TRUE(lines[0].starts_with("can't hand the access token to the extension: can't write ")) << lines[0];
}

// The CLI credential and access tokens never travel in the clear to another host: every account request
// refuses plain http to a host that is not loopback before anything is sent.
TEST(AccountRequests, RefusePlainHttpToOtherHosts) {
    auto agent = agentTrusting();
    // An address from a block reserved for documentation, so a request that did go out would reach
    // no real service.
    const std::string api = "http://192.0.2.1";
    std::vector<std::function<void()>> requests = {
        [&] { await(PushAuth::accessToken(api, "vlc_secret", agent)); },
        [&] { await(Orgs::fetch(api, "vlc_secret", agent)); },
        [&] { await(DeviceFlow{api, agent, DeviceFlow::taskSleep()}.begin("host")); },
    };
    for (const auto& request : requests) {
        try {
            request();
            // ADD_FAILURE records the failure without leaving the loop, so the remaining requests
            // are still tried.
            ADD_FAILURE() << "sent";
        } catch (const platform::net::NetException& e) {
            // The kind tells a refusal of the URL from a connection that was tried and failed,
            // which would not prove that nothing was sent.
            EXPECT_EQ(e.error().kind, platform::net::NetError::Kind::Url) << e.what();
        }
    }
}
