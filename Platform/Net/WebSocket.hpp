#pragma once
// A WebSocket client over the same opening code as HTTP connections (resolve, connect, TLS with SNI and peer
// and host-name verification). Each socket has one I/O thread of its own; every event of a socket is
// delivered on that thread. Sends are queued in order, also those made before the upgrade completes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Net/Connector.hpp"

namespace platform::net {

struct WebSocketSettings {
  TlsSettings tls;
  // Plain ws is refused for hosts other than loopback ones unless this is set.
  bool plainToAnyHost = false;
  // Resolving, connecting, TLS and the upgrade together.
  std::chrono::nanoseconds openTimeLimit = std::chrono::seconds(30);
  // How long close() waits for the server to answer its close frame before it drops the connection.
  std::chrono::nanoseconds closeTimeLimit = std::chrono::seconds(1);
  // The largest message read; a longer one fails the socket.
  std::size_t messageLimit = std::size_t{1} << 20;
};

struct WebSocketEvent {
  enum class Kind {
    text,    // data: the message
    binary,  // data: the message's bytes
    closed,  // the server sent a close frame: code (none when the frame had no code) and data, the reason
    failed,  // the socket ended without a close frame, the upgrade was refused, or a send failed: data says why
  };
  Kind kind = Kind::failed;
  std::string data;
  std::optional<std::uint16_t> code;
};

class WebSocket {
 public:
  using Handler = std::function<void(const WebSocketEvent&)>;

  // Starts opening the socket and returns at once. After a closed or failed event nothing more is reported.
  WebSocket(const std::string& url, const WebSocketSettings& settings, std::shared_ptr<const TlsContext> tls,
            Handler handler);
  // Closes the socket and waits for its thread (on its own thread, from a handler, it does not wait).
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Queues one text message; after the socket ended it is dropped.
  void send(std::string text);
  // Sends a close frame with code 1000 (or drops a connection still opening). No event is reported after it.
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

// Opens sockets with one set of settings; its sockets share one TLS configuration.
class WebSocketClient {
 public:
  explicit WebSocketClient(WebSocketSettings settings = {});
  std::unique_ptr<WebSocket> open(const std::string& url, WebSocket::Handler handler) const;

 private:
  WebSocketSettings settings_;
  std::shared_ptr<const TlsContext> tls_;
};

}  // namespace platform::net
