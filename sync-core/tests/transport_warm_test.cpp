/*
 * Checks a slot that holds one opened connection for later use by another agent. The tests put a
 * connection to a loopback server in the slot, move a fake clock or close the peer, and see
 * whether take hands the connection back. The last test drives the slot through two agents that
 * share it: one connector parks what it opens, the other takes it for a real request. The server's
 * accept and request counts show which connections were used.
 */
#include <gtest/gtest.h>

#include "Platform/Net/Agent.hpp"
#include "Platform/tests/NetTestServer.hpp"
#include "transport/http/warm.hpp"

using namespace std::chrono_literals;
namespace net = platform::net;
using transport::http::KeepWarm;
using transport::http::TakeWarm;
using transport::http::Warm;

namespace {

struct FakeClock {
  // The time point sits behind a shared_ptr so that the function handed to Warm reads the same
  // value that advance changes; a copied time would stay at the start.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  transport::http::Monotonic fn() const {
    return [t = now] { return *t; };
  }
  void advance(std::chrono::steady_clock::duration d) { *now += d; }
};

bool ok(const nettest::ServerRequest&, nettest::Peer& peer) {
  peer.send(nettest::reply(200, "ok"));
  return true;
}

class WarmTest : public ::testing::Test {
 protected:
  nettest::LoopbackServer server{ok};
  FakeClock clock;
  std::shared_ptr<Warm> warm = std::make_shared<Warm>(clock.fn());
  std::shared_ptr<net::DefaultConnector> inner = std::make_shared<net::DefaultConnector>();

  std::unique_ptr<net::Connection> open() {
    auto url = net::Url::parse(server.url("/"));
    auto c = inner->connect(*url, net::Clock::now() + 5s);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
  std::string origin() const { return net::Url::parse(server.url("/"))->origin(); }
};

}  // namespace

TEST_F(WarmTest, TakeHandsOutOnlyAFreshOpenConnectionOfTheSameOrigin) {
  // Age is tested on both sides of the limit: 14.9 s is handed out, exactly 15 s is not. The third
  // case asks for another origin at age 0, so there the origin alone decides.
  struct Case {
    std::chrono::milliseconds age;
    bool same_origin;
    bool taken;
  } cases[] = {{14900ms, true, true}, {15000ms, true, false}, {0ms, false, false}, {100ms, true, true}};
  for (const auto& c : cases) {
    // Kept for an identity check alone: after put the slot owns the connection, so the pointer
    // must not be dereferenced.
    net::Connection* raw;
    {
      auto conn = open();
      raw = conn.get();
      warm->put(origin(), std::move(conn));
    }
    clock.advance(c.age);
    auto taken = warm->take(c.same_origin ? origin() : "http://127.0.0.1:1");
    EXPECT_EQ(taken != nullptr, c.taken) << c.age.count();
    if (taken) {
      EXPECT_EQ(taken.get(), raw);
    }
    if (c.same_origin) {
      EXPECT_EQ(warm->take(origin()), nullptr) << "the slot empties on a matching take";
    }
  }
}

TEST_F(WarmTest, ConnectionClosedByThePeerIsNotHandedOut) {
  // A listener that closes every connection right after accepting it.
  nettest::asio::io_context io;
  nettest::tcp::acceptor acceptor(io, {nettest::asio::ip::make_address("127.0.0.1"), 0});
  std::thread closer([&] {
    nettest::tcp::socket s(io);
    acceptor.accept(s);
    s.close();
  });
  auto url = net::Url::parse("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
  auto conn = inner->connect(*url, net::Clock::now() + 5s);
  ASSERT_TRUE(conn.ok());
  closer.join();
  std::this_thread::sleep_for(50ms);  // let the FIN arrive
  warm->put(url->origin(), std::move(conn).value());
  EXPECT_EQ(warm->take(url->origin()), nullptr);
}

TEST_F(WarmTest, KeepWarmParksAndTakeWarmUsesTheParkedConnection) {
  net::AgentSettings probe;
  probe.timeLimit = 5s;
  probe.connector = std::make_shared<KeepWarm>(warm, inner);
  net::Agent probe_agent(probe);
  net::AgentSettings api;
  api.connector = std::make_shared<TakeWarm>(warm, inner);
  net::Agent api_agent(api);

  net::Request head;
  head.method = "HEAD";
  head.url = server.url("/");
  auto first = probe_agent.request(head);
  ASSERT_FALSE(first.ok());
  // Parking is reported as a failed request: the connection goes to the slot and no HEAD is sent,
  // which is why the request count is still 0 below.
  EXPECT_EQ(first.error().message, KeepWarm::kParked);
  auto second = probe_agent.request(head);  // replaces (and closes) the first parked connection
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(server.acceptedAtLeast(2), 2);
  EXPECT_EQ(server.requests(), 0);

  net::Request get;
  get.url = server.url("/x");
  // The two probes account for two accepts, so a third would mean that one of these GETs opened
  // its own connection.
  ASSERT_TRUE(api_agent.request(get).ok());
  ASSERT_TRUE(api_agent.request(get).ok());
  EXPECT_EQ(server.accepted(), 2) << "the API requests used the parked connection, then the pool";

  // A failing probe connect leaves the slot as it was.
  warm->put(origin(), open());
  head.url = "http://127.0.0.1:1/";
  EXPECT_EQ(probe_agent.request(head).error().kind, net::NetError::Kind::Connect);
  EXPECT_NE(warm->take(origin()), nullptr);
}
