/*
 * Turns the events of the platform's websocket client into push link events. The connector wraps
 * the caller's callback in a socket and then opens the URL; events arrive on the client's thread,
 * are translated there and go straight to the callback. A flag under a lock marks the end, set by
 * close() or by the first closed or failed event, and whatever is checked after that is dropped.
 */
#include "VellumarKit/Push/PushSocket.hpp"

#include <mutex>

#include "paths/utf8.hpp"

namespace vellumar::kit {

namespace net = platform::net;

namespace {

class Socket final : public PushSocket {
public:
    explicit Socket(PushConnecting::Events events) : events_(std::move(events)) {}
    ~Socket() override {
        // The client's destructor waits for its thread; drop it before the callback it may still call.
        task_.reset();
    }

    void start(const net::WebSocketClient& session, const std::string& url) {
        task_ = session.open(url, [this](const net::WebSocketEvent& e) { deliver(e); });
    }

    void send(const std::string& text) override {
        if (task_) task_->send(text);
    }
    void close() override {
        {
            // The lock covers the flag alone and is released before the client's close, so an
            // event being checked on the client's thread does not wait for that call.
            std::lock_guard lock(lock_);
            ended_ = true;
        }
        if (task_) task_->close();
    }

private:
    // On the client's thread, which ends before this object does.
    void deliver(const net::WebSocketEvent& e) {
        using Kind = net::WebSocketEvent::Kind;
        PushSocketEvent event;
        bool terminal = false;
        switch (e.kind) {
            case Kind::text: event = PushSocketEvent::message(e.data); break;
            case Kind::binary: event = PushSocketEvent::message(paths::lossy_utf8(e.data)); break;
            case Kind::closed:
                event = PushSocketEvent::closed(e.code ? std::optional<int>(*e.code) : std::nullopt, paths::lossy_utf8(e.data));
                terminal = true;
                break;
            case Kind::failed: event = PushSocketEvent::failed(e.data); terminal = true; break;
        }
        {
            std::lock_guard lock(lock_);
            // Test and set share one lock hold, so of two terminal events only the first gets
            // through.
            if (ended_) return;
            if (terminal) ended_ = true;
        }
        // Called with the lock released, because the callback may call close(), which takes the
        // same non-recursive mutex.
        events_(event);
    }

    PushConnecting::Events events_;
    std::mutex lock_;
    bool ended_ = false;  // guarded by lock_
    std::unique_ptr<net::WebSocket> task_;
};

}  // namespace

URLSessionPushConnector::URLSessionPushConnector(std::shared_ptr<net::WebSocketClient> session)
    : session_(std::move(session)) {}

std::shared_ptr<PushSocket> URLSessionPushConnector::connect(const std::string& url, Events events) {
    auto socket = std::make_shared<Socket>(std::move(events));
    socket->start(*session_, url);
    return socket;
}

}  // namespace vellumar::kit
