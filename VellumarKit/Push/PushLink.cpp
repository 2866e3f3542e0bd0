/*
 * Keeps one authenticated WebSocket open and turns its messages into hint files and a signal. A
 * connection goes from access token to socket, "auth", "ready", "subscribe" and "subscribed",
 * which makes the link live; any failure tears it down and retries after a growing delay. Public
 * operations, timers, token results and socket events all run as steps on the scheduler, which
 * must run them one at a time, as the steps share their state without a lock. Each attempt has a
 * generation number, by which late results of an abandoned one are recognised and dropped.
 */
#include "VellumarKit/Push/PushLink.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "Platform/Bundle/Bundle.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"

namespace vellumar::kit {

using nlohmann::json;

namespace {

// Compact JSON with the keys in sorted order (nlohmann::json keeps object members sorted).
std::string wire(const json& message) {
    try {
        // dump() throws on text that isn't valid UTF-8; an empty object is sent then, so the
        // exception doesn't escape from the scheduler's step.
        return message.dump();
    } catch (const json::exception&) {
        return "{}";
    }
}

}  // namespace

PushLink::PushLink(std::string url, std::shared_ptr<PushConnecting> connector, AccessTokenSource token,
                   Namespaces namespaces, PushHints hints, Signal signal, std::shared_ptr<PushScheduler> scheduler,
                   Options options, Events events)
    : url_(std::move(url)),
      connector_(std::move(connector)),
      token_(std::move(token)),
      namespaces_(std::move(namespaces)),
      hints_(std::move(hints)),
      signal_(std::move(signal)),
      scheduler_(std::move(scheduler)),
      options_(options),
      events_(std::move(events)),
      log_(platform::bundle::Bundle::main().identifier(), "push"),
      backoff_(options_.backoffMin) {}

std::optional<std::string> PushLink::socketURL(std::string_view apiURL) {
    auto parsed = boost::urls::parse_uri(apiURL);
    if (!parsed) return std::nullopt;
    boost::urls::url u(*parsed);
    if (u.scheme() == "https")
        u.set_scheme("wss");
    else if (u.scheme() == "http")
        u.set_scheme("ws");
    else
        return std::nullopt;
    std::string path(u.encoded_path());
    // Without this a base path of "/base/" would give "/base//v1/ws" instead of "/base/v1/ws". The
    // path stays percent-encoded throughout.
    if (path.ends_with('/')) path.pop_back();
    u.set_encoded_path(path + "/v1/ws");
    return std::string(u.buffer());
}

// Wraps a step so that a waiting timer or callback doesn't keep the link alive: once the link is
// gone the step does nothing, and while it runs the link is held. It needs a link owned by a
// shared_ptr.
template <class F>
auto PushLink::weakly(F step) {
    return [weak = weak_from_this(), step = std::move(step)](const auto&... args) {
        if (auto self = weak.lock()) step(*self, args...);
    };
}

// ---- public operations: the submitted work holds the link until it has run --------------------------------

void PushLink::start() {
    scheduler_->run([self = shared_from_this()] { self->doStart(); });
}
void PushLink::stop() {
    scheduler_->run([self = shared_from_this()] { self->doStop(); });
}
void PushLink::membershipChanged() {
    scheduler_->run([self = shared_from_this()] { self->doMembershipChanged(); });
}
void PushLink::nudge() {
    scheduler_->run([self = shared_from_this()] { self->doNudge(); });
}

// May be called from other threads, so it reads the locked copy; the steps themselves use
// current_.
PushLink::State PushLink::state() const {
    std::lock_guard lock(stateLock_);
    return published_;
}

// ---- steps ---------------------------------------------------------------------------------------------

void PushLink::doStart() {
    if (started_) return;
    started_ = true;
    backoff_ = options_.backoffMin;
    setState(State::connecting);
    connect();
}

void PushLink::setState(State state) {
    State old = current_;
    current_ = state;
    {
        std::lock_guard lock(stateLock_);
        published_ = state;
    }
    if (state == State::connecting && started_) {
        // Repeated failures go through here while already connecting. Keeping the running timer
        // stops each of them from putting the next keepalive off.
        if (!keepaliveTimer_) scheduleKeepalive();
    } else {
        cancel(keepaliveTimer_);
    }
    if (state != old && events_.state) events_.state(state);
}

void PushLink::teardown() {
    // Makes everything still on its way from the old connection stale before the socket closes,
    // including events the close itself may cause.
    ++generation_;
    if (socket_) {
        socket_->close();
        socket_.reset();
    }
    ready_ = false;
    subscribed_.reset();
    cancel(watchdog_);
    cancel(renewal_);
}

void PushLink::connect() {
    teardown();
    cancel(retry_);
    // For a first connection teardown() makes the generation 1 and this makes it 2. The next
    // teardown() makes it 3, so a token or event that arrives for attempt 2 no longer matches.
    std::int64_t attempt = ++generation_;
    // The callbacks take no strong reference on the caller's thread: the link is only ever released on the
    // scheduler's queue or by its owner, never on a socket's own thread.
    token_([scheduler = scheduler_, step = weakly([attempt](PushLink& link, const AccessTokenResult& result) {
                link.tokenResult(attempt, result);
            })](AccessTokenResult result) { scheduler->run([step, result = std::move(result)] { step(result); }); });
}

void PushLink::tokenResult(std::int64_t attempt, const AccessTokenResult& result) {
    if (!started_ || generation_ != attempt) return;
    if (auto* error = std::get_if<std::exception_ptr>(&result)) {
        fail("can't get an access token: " + describeError(*error));
        return;
    }
    const AccessToken& token = std::get<AccessToken>(result);
    tokenLife_ = token.expiresIn;
    socket_ = connector_->connect(
        url_, [scheduler = scheduler_, step = weakly([attempt](PushLink& link, const PushSocketEvent& event) {
                  link.socketEvent(attempt, event);
              })](const PushSocketEvent& event) { scheduler->run([step, event] { step(event); }); });
    send(wire(json{{"type", "auth"}, {"token", token.token}}));
    // The server has this long to send its first text; after that each text starts the
    // longer-running quiet limit instead.
    armWatchdog(options_.handshake);
}

void PushLink::socketEvent(std::int64_t attempt, const PushSocketEvent& event) {
    if (!started_ || generation_ != attempt || !socket_) return;
    switch (event.kind) {
        case PushSocketEvent::Kind::failed: fail(event.text); return;
        case PushSocketEvent::Kind::closed:
            fail("the server closed the connection (" + (event.code ? std::to_string(*event.code) : "no code") + " " +
                 event.text + ")");
            return;
        case PushSocketEvent::Kind::text:
            // Any text counts as a sign of life, even one that handleMessage() ignores.
            armWatchdog(options_.quiet);
            handleMessage(event.text);
            return;
    }
}

void PushLink::handleMessage(const std::string& body) {
    json message = json::parse(body, nullptr, false);
    if (!message.is_object()) return;
    auto type = message.find("type");
    if (type == message.end() || !type->is_string()) return;
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "ready") {
        ready_ = true;
        // The namespaces are asked for only now, so membership changes before "ready" can be
        // ignored by doMembershipChanged() without being lost.
        subscribe(namespaces_());
        if (tokenLife_) {
            cancel(renewal_);
            renewal_ = scheduler_->after(renewalDelay(), weakly([](PushLink& link) {
                if (!link.started_) return;
                link.log_.info("push: renewing the connection before its token expires");
                // The state isn't changed here: a live link stays live through the renewal unless
                // the new connection fails.
                link.connect();
            }));
        }
    } else if (kind == "subscribed") {
        // The delay is reset only once the subscription is confirmed, so a server that accepts
        // connections and then drops them still meets growing delays.
        backoff_ = options_.backoffMin;
        bool reconnected = everLive_;
        everLive_ = true;
        setState(State::live);
        // Changes may have been missed while there was no subscription, so readers are asked to
        // look at every namespace. everLive_ survives doStop(), so a restart counts as a
        // reconnection too.
        if (reconnected) signalChange(true);
    } else if (kind == "changes") {
        auto ns = message.find("ns");
        auto seq = message.find("seq");
        // Only a whole number from 0 to 2^64-1 is a sequence number: read as unsigned, -1 would announce a
        // change no engine ever reaches.
        if (ns == message.end() || !ns->is_string() || seq == message.end() || !seq->is_number_unsigned()) return;
        const std::string& name = ns->get_ref<const std::string&>();
        if (name != "me" && !isValidOrgNamespace(name)) return;
        std::uint64_t number = seq->get<std::uint64_t>();
        try {
            // Written before the signal, so that whoever is woken finds the new number. If writing
            // fails, the signal still goes out.
            hints_.write(name, number, scheduler_->now());
        } catch (const std::exception& e) {
            log_.error("can't write the hint of %{public}s: %{public}s", name, e.what());
        }
        if (events_.hint) events_.hint(name, number);
        signalChange(false);
    } else if (kind == "resync") {
        signalChange(true);
    } else if (kind == "ping") {
        send(wire(json{{"type", "pong"}}));
    }
}

void PushLink::subscribe(std::vector<std::string> list) {
    json message{{"type", "subscribe"}, {"namespaces", list}, {"projects", json::array()},
                 {"sessions", json::array()}};
    // Remembered when sent, not when confirmed. The message above already has its own copy of the
    // list, so the list can be moved.
    subscribed_ = std::move(list);
    send(wire(message));
}

void PushLink::doMembershipChanged() {
    if (!ready_ || !socket_) return;
    std::vector<std::string> list = namespaces_();
    if (subscribed_ && *subscribed_ == list) return;
    subscribe(std::move(list));
}

void PushLink::fail(const std::string& reason) {
    log_.notice("push: %{public}s; reconnecting in %lds", reason, static_cast<long>(backoff_));
    teardown();
    setState(State::connecting);
    double delay = backoff_;
    // With a minimum of 1 and a maximum of 10, successive failures wait 1, 2, 4, 8, 10 and 10
    // seconds.
    backoff_ = std::min(options_.backoffMax, 2 * delay);
    retry_ = scheduler_->after(delay, weakly([](PushLink& link) {
        if (link.started_) link.connect();
    }));
}

void PushLink::armWatchdog(double seconds) {
    cancel(watchdog_);
    std::int64_t attempt = generation_;
    watchdog_ = scheduler_->after(seconds, weakly([attempt, seconds](PushLink& link) {
        if (link.generation_ != attempt || !link.started_) return;
        link.fail("nothing from the server for " + std::to_string(static_cast<long>(seconds)) + "s");
    }));
}

void PushLink::scheduleKeepalive() {
    keepaliveTimer_ = scheduler_->after(options_.keepalive, weakly([](PushLink& link) {
        // A cancelled timer's step may already be queued; the empty handle tells it not to signal
        // or start the cycle again.
        if (!link.keepaliveTimer_) return;
        link.signalChange(true);
        link.scheduleKeepalive();
    }));
}

void PushLink::signalChange(bool bumpPoll) {
    if (bumpPoll) {
        try {
            hints_.poll(scheduler_->now());
        } catch (const std::exception& e) {
            log_.error("can't write the poll token: %{public}s", e.what());
        }
    }
    // The first change opens the window and later ones join it without extending it, so a steady
    // stream of changes can't hold the signal back. The poll token above is bumped on every call
    // that asks for it.
    if (pendingSignal_) return;
    pendingSignal_ = scheduler_->after(options_.signalWindow, weakly([](PushLink& link) {
        // Cleared first, so that a change reported during the signal gets a signal of its own.
        link.pendingSignal_.reset();
        if (link.signal_) link.signal_();
        if (link.events_.signalled) link.events_.signalled(link.scheduler_->now());
    }));
}

void PushLink::doNudge() {
    if (!started_) return;
    signalChange(true);
    // A live link only signals. Otherwise the current attempt or waiting retry is replaced by a
    // new connection at once, with the delay back at its minimum.
    if (current_ != State::live) {
        backoff_ = options_.backoffMin;
        connect();
    }
}

void PushLink::doStop() {
    started_ = false;
    teardown();
    cancel(retry_);
    // A signal still waiting is dropped, though the hints already written stay on disk.
    cancel(pendingSignal_);
    setState(State::stopped);
}

void PushLink::send(const std::string& text) {
    if (socket_) socket_->send(text);
}

double PushLink::renewalDelay() const {
    // A lifetime that is not finite, or absurdly long, still gives a delay the scheduler can represent.
    double delay = *tokenLife_ - options_.renewBefore;
    // NaN needs its own test, since it compares false with everything and std::max(1.0, NaN) is
    // 1.0, which would renew every second. A lifetime of 3600 with renewBefore 300 gives 3300; a
    // lifetime of 200 gives -100, raised to 1.
    if (std::isnan(delay) || delay > maxRenewalDelay) delay = maxRenewalDelay;
    return std::max(1.0, delay);
}

void PushLink::cancel(Timer& timer) {
    if (timer) timer->cancel();
    timer.reset();
}

}  // namespace vellumar::kit
