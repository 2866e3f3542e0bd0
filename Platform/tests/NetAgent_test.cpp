/*
 * Runs the HTTP agent against a loopback server whose handler scripts the reply to each request,
 * then compares the response or error kind with what the server saw. The server's count of
 * accepted connections shows whether a connection was reused, and its request count shows whether
 * anything extra was sent. Handlers run on the server's threads, so a value they share with the
 * test is either atomic or written before the reply that the test waits for. A handler returning
 * true keeps the connection open, and false ends it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "Platform/Net/Agent.hpp"
#include "Platform/tests/NetTestServer.hpp"

using namespace platform::net;
using namespace std::chrono_literals;
using nettest::LoopbackServer;
using nettest::Peer;
using nettest::reply;
using nettest::ServerRequest;

namespace {

// Sets the URL alone and leaves the method, limits and bodyFd at their defaults for a test to
// override.
Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

bool okReply(const ServerRequest& req, Peer& peer) {
  std::string full = reply(200, "hello " + std::string(req.target()));
  // Keeps everything up to and including the blank line. For "/" the headers announce the 7 bytes
  // of "hello /" but none of them follow.
  if (req.method() == nettest::http::verb::head) full.resize(full.find("\r\n\r\n") + 4);
  peer.send(full);
  return true;
}

}  // namespace

TEST(NetAgent, KeepAliveConnectionsAreReused) {
  LoopbackServer server(okReply);
  Agent agent;
  for (int i = 0; i < 3; ++i) {
    auto response = agent.request(get(server.url("/a?x=" + std::to_string(i))));
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->text(), "hello /a?x=" + std::to_string(i));
  }
  // Three requests over one accepted connection, which afterwards waits idle under its origin,
  // written without a path.
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(agent.idleCount("http://127.0.0.1:" + std::to_string(server.port())), 1u);

  // A HEAD reply announces a length but has no body; the connection stays usable.
  Request head = get(server.url("/"));
  head.method = "HEAD";
  auto response = agent.request(head);
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_TRUE(response->body.empty());
  // Had the agent waited for the announced HEAD body, or left the connection out of step, this
  // request would fail or need a second accept.
  ASSERT_TRUE(agent.request(get(server.url("/b"))).ok());
  EXPECT_EQ(server.accepted(), 1);
}

TEST(NetAgent, ClosedOrRefusedConnectionsAreNotReused) {
  // The server answers "Connection: close" once, then closes silently after a keep-alive reply.
  std::atomic<int> n{0};
  LoopbackServer server([&](const ServerRequest&, Peer& peer) {
    int i = n++;
    if (i == 0) {
      peer.send(reply(200, "one", "Connection: close\r\n"));
      return false;
    }
    peer.send(reply(200, "two"));
    // The agent may keep this connection as idle, since the reply did not announce the close. The
    // third request must notice that it is dead and open another, which gives three accepts for
    // three requests.
    return false;  // closes without saying so
  });
  Agent agent;
  ASSERT_TRUE(agent.request(get(server.url("/"))).ok());
  ASSERT_TRUE(agent.request(get(server.url("/"))).ok());
  std::this_thread::sleep_for(50ms);  // let the close reach us
  auto third = agent.request(get(server.url("/")));
  ASSERT_TRUE(third.ok()) << third.error().message;
  EXPECT_EQ(server.accepted(), 3);
}

TEST(NetAgent, EveryStatusComesBackAndRedirectsAreNotFollowed) {
  LoopbackServer server([](const ServerRequest& req, Peer& peer) {
    if (req.target() == "/moved") {
      peer.send(reply(302, "", "Location: /elsewhere\r\n"));
    } else {
      peer.send(reply(503, "{\"detail\":\"busy\"}"));
    }
    return true;
  });
  Agent agent;
  auto moved = agent.request(get(server.url("/moved")));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 302u);
  // The server sent "Location", so the lookup has to ignore case.
  EXPECT_EQ(moved->header("location"), "/elsewhere");
  auto busy = agent.request(get(server.url("/x")));
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->status, 503u);
  EXPECT_EQ(busy->text(), "{\"detail\":\"busy\"}");
  // Two calls and two requests: the redirect to /elsewhere caused no third.
  EXPECT_EQ(server.requests(), 2);
}

TEST(NetAgent, RequestHeadersAndBodyAreSentInOrder) {
  std::string seen;
  LoopbackServer server([&](const ServerRequest& req, Peer& peer) {
    // Complete before the reply is sent, so the test can read it once the response has arrived.
    for (const auto& field : req) seen += std::string(field.name_string()) + "=" + std::string(field.value()) + ";";
    seen += "|" + req.body();
    peer.send(reply(204, ""));
    return true;
  });
  Agent agent;
  Request put = get(server.url("/p"));
  put.method = "PUT";
  put.headers = {{"Content-Type", "application/octet-stream"}, {"X-One", "1"}};
  put.body = {'a', 'b', 'c'};
  auto response = agent.request(put);
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 204u);
  // Host comes first, then the caller's headers in their given order, then the length of the
  // 3-byte body.
  EXPECT_EQ(seen, "Host=127.0.0.1:" + std::to_string(server.port()) +
                      ";Content-Type=application/octet-stream;X-One=1;Content-Length=3;|abc");
}

TEST(NetAgent, TimeLimitEndsAStallingRequest) {
  // Stalls before the response, and in the middle of a body.
  LoopbackServer server([](const ServerRequest& req, Peer& peer) {
    // Delivers 3 of the 100 promised bytes, so the limit must also cover reading the body.
    if (req.target() == "/half") peer.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    // Holds the connection open until the server is destroyed, so only the agent's own limit can
    // end the request.
    peer.stall();
    return false;
  });
  AgentSettings settings;
  settings.timeLimit = 300ms;
  Agent agent(settings);
  for (const char* path : {"/none", "/half"}) {
    auto start = Clock::now();
    auto response = agent.request(get(server.url(path)));
    ASSERT_FALSE(response.ok()) << path;
    EXPECT_EQ(response.error().kind, NetError::Kind::Timeout) << response.error().message;
    EXPECT_NE(response.error().message.find("timed out"), std::string::npos) << response.error().message;
    // A wide margin over the 300 ms limit, so that a slow machine does not fail the test.
    EXPECT_LT(Clock::now() - start, 10s);
  }
  // The request's own limit replaces the agent's.
  Request quick = get(server.url("/none"));
  quick.timeLimit = 50ms;
  auto response = agent.request(quick);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, NetError::Kind::Timeout);
}

TEST(NetAgent, BodyCapRefusesLongerBodies) {
  LoopbackServer server([](const ServerRequest& req, Peer& peer) {
    if (req.target() == "/chunked") {
      // Two chunks of 8 bytes make 16, over the limit of 10. No total length is announced, so the
      // agent has to count the bytes as they arrive.
      peer.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n");
    } else {
      // The number in the path is the body size: "/11" gives 11 bytes.
      peer.send(reply(200, std::string(std::stoi(std::string(req.target().substr(1))), 'x')));
    }
    return true;
  });
  Agent agent;
  struct Case {
    const char* path;
    // A body of exactly 10 bytes still passes; the limit refuses from 11 on.
    bool ok;
  } cases[] = {{"/10", true}, {"/11", false}, {"/chunked", false}, {"/0", true}};
  for (const auto& c : cases) {
    Request r = get(server.url(c.path));
    r.bodyLimit = 10;
    auto response = agent.request(r);
    EXPECT_EQ(response.ok(), c.ok) << c.path;
    if (!response.ok()) {
      EXPECT_EQ(response.error().kind, NetError::Kind::BodyLimit) << c.path;
      EXPECT_NE(response.error().message.find("larger than 10 bytes"), std::string::npos);
    }
  }
}

TEST(NetAgent, DroppedConnectionIsAnIoError) {
  LoopbackServer server([](const ServerRequest& req, Peer& peer) {
    // Together with "/nothing", the cut comes before any byte, inside the headers and inside the
    // body. Each must be an error, not a short success.
    if (req.target() == "/partial") peer.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    if (req.target() == "/headers") peer.send("HTTP/1.1 200 OK\r\nContent-Le");
    peer.drop();
    return false;
  });
  Agent agent;
  for (const char* path : {"/nothing", "/partial", "/headers"}) {
    auto response = agent.request(get(server.url(path)));
    ASSERT_FALSE(response.ok()) << path;
    EXPECT_EQ(response.error().kind, NetError::Kind::Io) << path << ": " << response.error().message;
    EXPECT_NE(response.error().message.find("closed the connection"), std::string::npos)
        << response.error().message;
  }
}

TEST(NetAgent, RefusedConnectAndBadUrls) {
  Agent agent;
  // A port nobody listens on: bind one and close it.
  std::uint16_t port;
  {
    // The system picks a free port, and leaving this block destroys the server and closes its
    // listener.
    LoopbackServer probe(okReply);
    port = probe.port();
  }
  auto refused = agent.request(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, NetError::Kind::Connect);

  // Each of these must fail as a URL error, not a connect error. Plain http is refused for hosts
  // that are not loopback, and request() does not take ws even for a loopback host.
  for (const char* url : {"ftp://127.0.0.1/", "not a url", "http:///path", "http://example.com/",
                          "http://10.0.0.1:80/", "ws://127.0.0.1/v1/ws"}) {
    auto response = agent.request(get(url));
    ASSERT_FALSE(response.ok()) << url;
    EXPECT_EQ(response.error().kind, NetError::Kind::Url) << url;
  }
  auto plain = agent.request(get("http://example.com/x"));
  EXPECT_EQ(plain.error().message,
            "refusing plain http to example.com: only loopback hosts may be reached without TLS");
}

TEST(NetAgent, CustomConnectorIsAskedForNewConnectionsOnly) {
  // Counts the calls and passes them on to the default connector, except for one target that it
  // refuses with its own error.
  struct Counting : Connector {
    DefaultConnector inner;
    std::atomic<int> calls{0};
    NetResult<std::unique_ptr<Connection>> connect(const Url& url, Clock::time_point deadline) override {
      ++calls;
      if (url.target == "/refuse") return NetError{NetError::Kind::Connector, "no thanks"};
      return inner.connect(url, deadline);
    }
  };
  LoopbackServer server(okReply);
  // Shared with the settings, so the test can still read the count while agents use the connector.
  auto counting = std::make_shared<Counting>();
  AgentSettings settings;
  settings.connector = counting;
  Agent agent(settings);
  ASSERT_TRUE(agent.request(get(server.url("/1"))).ok());
  ASSERT_TRUE(agent.request(get(server.url("/2"))).ok());
  EXPECT_EQ(counting->calls.load(), 1);

  // A new agent has no idle connection. The first one could reuse its own for this origin and
  // would not ask the connector.
  Agent other(settings);
  auto refused = other.request(get(server.url("/refuse")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, NetError::Kind::Connector);
  EXPECT_EQ(refused.error().message, "no thanks");
}

TEST(NetAgent, UrlParts) {
  // The user name and the fragment are dropped, the host keeps its capitals, and "%2F" stays
  // encoded in the target.
  auto u = Url::parse("https://user@Example.com:8443/a%2Fb/c?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->authority, "Example.com:8443");
  EXPECT_EQ(u->target, "/a%2Fb/c?q=1");
  EXPECT_EQ(u->origin(), "https://Example.com:8443");
  // The brackets belong to the authority but not to the host. The missing port becomes 80 without
  // being added to the authority, and the empty path becomes "/".
  auto v6 = Url::parse("http://[::1]");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 80);
  EXPECT_EQ(v6->target, "/");
  EXPECT_EQ(v6->authority, "[::1]");
  EXPECT_TRUE(isLoopbackHost("::1"));
  // Other addresses starting with 127 count as loopback too, while a name that merely begins with
  // "localhost" does not.
  EXPECT_TRUE(isLoopbackHost("127.8.0.1"));
  EXPECT_TRUE(isLoopbackHost("localhost"));
  EXPECT_FALSE(isLoopbackHost("localhost.example.com"));
  EXPECT_FALSE(isLoopbackHost("10.0.0.1"));
  auto wss = Url::parse("wss://sync.example/api/v1/ws?x=1");
  ASSERT_TRUE(wss);
  EXPECT_EQ(wss->port, 443);
  EXPECT_TRUE(wss->isTls());
  EXPECT_TRUE(wss->isWebSocket());
  EXPECT_EQ(wss->target, "/api/v1/ws?x=1");
  auto ws = Url::parse("ws://127.0.0.1/v1/ws");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->port, 80);
  EXPECT_FALSE(ws->isTls());
}

TEST(NetAgent, ASuccessfulBodyGoesToTheDescriptorAsItArrivesAndOthersStayInTheResponse) {
  // 3 << 20 is 3145728 bytes, which fits under the 4194304-byte limit set below.
  const std::string big(3 << 20, 'x');
  LoopbackServer server([&](const ServerRequest& req, Peer& peer) {
    if (req.target() == "/file") {
      peer.send(reply(200, big));
    } else {
      peer.send(reply(404, "missing"));
    }
    return true;
  });
  Agent agent;
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // The descriptor still belongs to the FILE, so fclose at the end closes it.
  int fd = ::fileno(file);
  Request request = get(server.url("/file"));
  request.bodyFd = fd;
  request.bodyLimit = 4 << 20;
  auto response = agent.request(request);
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 200u);
  EXPECT_TRUE(response->body.empty());
  // Seeking to the end returns the file's size, which shows the whole body was written.
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(big.size()));

  // A fresh request, so bodyFd has to be set again.
  request = get(server.url("/other"));
  request.bodyFd = fd;
  response = agent.request(request);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 404u);
  EXPECT_EQ(response->text(), "missing");
  // The size is unchanged: the 404 text was not appended to the file.
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(big.size()));

  // A descriptor that cannot be written fails the request with the reason.
  request = get(server.url("/file"));
  // Opened for reading only, so the first write fails. The test closes this descriptor itself
  // after the request.
  request.bodyFd = ::open("/dev/null", O_RDONLY);
  response = agent.request(request);
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().message.find("can't write the response body: Bad file descriptor"), std::string::npos)
      << response.error().message;
  ::close(request.bodyFd);
  std::fclose(file);
}
