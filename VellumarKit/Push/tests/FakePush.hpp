#pragma once
// Fakes for the push link's tests: a connector whose sockets record what was sent and let the test play the
// server, and a token source whose requests the test answers one by one.
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VellumarKit/Account/AccessToken.hpp"
#include "VellumarKit/Push/PushSocket.hpp"

namespace pushtest {

using namespace vellumar::kit;

class FakeSocket final : public PushSocket {
public:
    FakeSocket(std::string url, PushConnecting::Events events) : url(std::move(url)), events_(std::move(events)) {}
    void send(const std::string& text) override { sent.push_back(text); }
    void close() override { closed = true; }
    // Plays the server: the event goes to the link as a real socket's would (the link hops onto its queue).
    void emit(const PushSocketEvent& event) const { events_(event); }
    void message(const std::string& text) const { emit(PushSocketEvent::message(text)); }

    std::string url;
    std::vector<std::string> sent;
    bool closed = false;

private:
    PushConnecting::Events events_;
};

class FakeConnector final : public PushConnecting {
public:
    std::shared_ptr<PushSocket> connect(const std::string& url, Events events) override {
        sockets.push_back(std::make_shared<FakeSocket>(url, std::move(events)));
        return sockets.back();
    }
    std::vector<std::shared_ptr<FakeSocket>> sockets;
};

class FakeTokens {
public:
    AccessTokenSource source() {
        return [this](AccessTokenCompletion completion) {
            requests.push_back(std::move(completion));
            if (alwaysFail) failWith(*alwaysFail);
        };
    }
    // Answers the oldest request still waiting.
    void succeed(std::string token = "tok-1", double expiresIn = 900) {
        take()(AccessToken{std::move(token), expiresIn});
    }
    void failWith(const std::string& message) {
        take()(std::make_exception_ptr(std::runtime_error(message)));
    }
    std::deque<AccessTokenCompletion> requests;
    std::optional<std::string> alwaysFail;  // every request fails at once with this text
    std::size_t asked() const { return requests.size() + answered; }

private:
    AccessTokenCompletion take() {
        if (requests.empty()) throw std::logic_error("no token request is waiting");
        auto c = std::move(requests.front());
        requests.pop_front();
        ++answered;
        return c;
    }
    std::size_t answered = 0;
};

}  // namespace pushtest
