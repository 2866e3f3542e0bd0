#pragma once
// The application's one websocket to the server. It signs in on the socket with a short-lived access token,
// subscribes to the namespaces the application shows, and turns every "changes" message into a hint file
// plus one coalesced working-set signal. While it is not live it bumps the poll token every two minutes so
// that the extension keeps catching up by polling. All state lives on the scheduler's serial queue; the
// token source, the socket and the timers reach it only by submitting work there, holding the link weakly.
// Hold the link by shared_ptr; call stop() before dropping it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Account/AccessToken.hpp"
#include "VellumarKit/Push/PushHints.hpp"
#include "VellumarKit/Push/PushScheduler.hpp"
#include "VellumarKit/Push/PushSocket.hpp"

namespace vellumar::kit {

enum class PushLinkState { stopped, connecting, live };

// Seconds each.
struct PushLinkOptions {
    double backoffMin = 1;
    double backoffMax = 60;
    double quiet = 90;
    double handshake = 15;
    double signalWindow = 0.5;
    double keepalive = 120;
    double renewBefore = 60;
};

// Called on the scheduler's queue; they must not block it.
struct PushLinkEvents {
    std::function<void(PushLinkState)> state;
    std::function<void(const std::string& ns, std::uint64_t seq)> hint;
    std::function<void(PushDate)> signalled;
};

class PushLink : public std::enable_shared_from_this<PushLink> {
public:
    using State = PushLinkState;
    using Options = PushLinkOptions;
    using Events = PushLinkEvents;

    using Namespaces = std::function<std::vector<std::string>()>;
    using Signal = std::function<void()>;

    PushLink(std::string url, std::shared_ptr<PushConnecting> connector, AccessTokenSource token,
             Namespaces namespaces, PushHints hints, Signal signal, std::shared_ptr<PushScheduler> scheduler,
             Options options = {}, Events events = {});

    // The websocket URL of an API base URL: https becomes wss and http ws, "/v1/ws" is appended to the path
    // (after dropping one trailing "/"); none for another scheme or a text that is no URL.
    static std::optional<std::string> socketURL(std::string_view apiURL);

    // Each submits its work to the scheduler and returns at once.
    void start();
    void stop();
    void membershipChanged();
    void nudge();

    // The current state, from any thread.
    State state() const;

    // The longest renewal delay, whatever lifetime a token claims.
    static constexpr double maxRenewalDelay = 86400;

private:
    using Timer = std::shared_ptr<PushCancellable>;

    void doStart();
    void doStop();
    void doMembershipChanged();
    void doNudge();
    void setState(State state);
    void teardown();
    void connect();
    void tokenResult(std::int64_t attempt, const AccessTokenResult& result);
    void socketEvent(std::int64_t attempt, const PushSocketEvent& event);
    void handleMessage(const std::string& body);
    void subscribe(std::vector<std::string> list);
    void fail(const std::string& reason);
    void armWatchdog(double seconds);
    void scheduleKeepalive();
    void signalChange(bool bumpPoll);
    void send(const std::string& text);
    double renewalDelay() const;
    static void cancel(Timer& timer);
    // The step, holding the link weakly: it does nothing once the link is gone.
    template <class F>
    auto weakly(F step);

    const std::string url_;
    const std::shared_ptr<PushConnecting> connector_;
    const AccessTokenSource token_;
    const Namespaces namespaces_;
    const PushHints hints_;
    const Signal signal_;
    const std::shared_ptr<PushScheduler> scheduler_;
    const Options options_;
    const Events events_;
    const platform::log::Logger log_;

    // On the scheduler's queue only.
    bool started_ = false;
    State current_ = State::stopped;
    std::int64_t generation_ = 0;
    std::shared_ptr<PushSocket> socket_;
    bool ready_ = false;
    std::optional<std::vector<std::string>> subscribed_;
    bool everLive_ = false;
    double backoff_;
    Timer retry_, watchdog_, renewal_, keepaliveTimer_, pendingSignal_;
    std::optional<double> tokenLife_;

    mutable std::mutex stateLock_;
    State published_ = State::stopped;  // guarded by stateLock_
};

}  // namespace vellumar::kit
