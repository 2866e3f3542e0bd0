#pragma once
// A websocket as the push link sees it, and the connector that opens one.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Net/WebSocket.hpp"

namespace vellumar::kit {

struct PushSocketEvent {
    enum class Kind { text, closed, failed };
    Kind kind = Kind::failed;
    std::string text;           // text: the message; closed: the reason; failed: why
    std::optional<int> code;    // closed: the close code, none for a close frame without one
    bool operator==(const PushSocketEvent&) const = default;

    static PushSocketEvent message(std::string body) { return {Kind::text, std::move(body), std::nullopt}; }
    static PushSocketEvent closed(std::optional<int> code, std::string reason) {
        return {Kind::closed, std::move(reason), code};
    }
    static PushSocketEvent failed(std::string why) { return {Kind::failed, std::move(why), std::nullopt}; }
};

// After close(), and after one closed or failed event, a socket reports nothing more.
class PushSocket {
public:
    virtual ~PushSocket() = default;
    virtual void send(const std::string& text) = 0;
    virtual void close() = 0;
};

class PushConnecting {
public:
    using Events = std::function<void(const PushSocketEvent&)>;
    virtual ~PushConnecting() = default;
    // Starts opening a websocket and returns at once; every later event goes to `events`, on any thread.
    virtual std::shared_ptr<PushSocket> connect(const std::string& url, Events events) = 0;
};

// Websockets of the platform's client: binary messages arrive as text (ill-formed UTF-8 shown as U+FFFD).
class URLSessionPushConnector final : public PushConnecting {
public:
    explicit URLSessionPushConnector(std::shared_ptr<platform::net::WebSocketClient> session);
    const std::shared_ptr<platform::net::WebSocketClient>& session() const { return session_; }
    std::shared_ptr<PushSocket> connect(const std::string& url, Events events) override;

private:
    std::shared_ptr<platform::net::WebSocketClient> session_;
};

}  // namespace vellumar::kit
