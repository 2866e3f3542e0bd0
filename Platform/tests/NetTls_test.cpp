/*
 * Checks the agent's TLS side against loopback servers whose certificates come from a throw-away
 * CA shared by the suite. An agent accepts a server when it is given that CA and the certificate
 * covers the host in the URL; otherwise the request ends in a Tls error before the server reads
 * any request.
 */
#include <gtest/gtest.h>

#include "Platform/Net/Agent.hpp"
#include "Platform/tests/NetTestServer.hpp"

using namespace platform::net;
using nettest::LoopbackServer;
using nettest::Peer;
using nettest::reply;
using nettest::ServerRequest;

namespace {

class NetTls : public nettest::TlsSuite {
 protected:
  // Callable only while the suite runs, because the shared CA is created in the suite's setup.
  static AgentSettings trusting() {
    AgentSettings settings;
    settings.tls.extraCaFile = ca_->caFile;
    return settings;
  }
  static Request get(const std::string& url) {
    Request r;
    r.url = url;
    return r;
  }
};

}  // namespace

TEST_F(NetTls, ExtraCaIsTrustedAndSniIsSent) {
  std::string sni;
  LoopbackServer server(
      [&](const ServerRequest&, Peer& peer) {
        sni = peer.serverName();
        peer.send(reply(200, "secure"));
        return true;
      },
      LoopbackServer::Tls{ca_->serverCert, ca_->serverKey});
  Agent agent(trusting());
  // The certificate covers both names. They are separate origins, so the third request goes back
  // to the first connection, making two accepts for three requests.
  for (const char* host : {"localhost", "127.0.0.1", "localhost"}) {
    auto response = agent.request(get(server.url("/", host)));
    ASSERT_TRUE(response.ok()) << host << ": " << response.error().message;
    EXPECT_EQ(response->text(), "secure");
  }
  EXPECT_EQ(sni, "localhost");
  // One connection per origin, reused.
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(NetTls, UntrustedOrMismatchedCertificatesAreRefused) {
  LoopbackServer good([](const ServerRequest&, Peer& peer) { peer.send(reply(200, "")); return true; },
                      LoopbackServer::Tls{ca_->serverCert, ca_->serverKey});
  LoopbackServer other([](const ServerRequest&, Peer& peer) { peer.send(reply(200, "")); return true; },
                       LoopbackServer::Tls{ca_->otherCert, ca_->otherKey});
  // The first case has the right name but an unknown CA; the other two trust the CA but ask for a
  // name or address the certificate lacks.
  struct Case {
    std::string url;
    bool trustCa;
    const char* why;
  } cases[] = {
      {good.url("/", "localhost"), false, "unable to get local issuer certificate"},
      {other.url("/", "localhost"), true, "hostname mismatch"},
      {other.url("/", "127.0.0.1"), true, "IP address mismatch"},
  };
  for (const auto& c : cases) {
    // A new agent for each case, so no connection or trust setting carries over.
    Agent agent(c.trustCa ? trusting() : AgentSettings{});
    auto response = agent.request(get(c.url));
    ASSERT_FALSE(response.ok()) << c.url;
    EXPECT_EQ(response.error().kind, NetError::Kind::Tls) << response.error().message;
    EXPECT_NE(response.error().message.find(c.why), std::string::npos) << response.error().message;
  }
  // The refusal comes during the handshake, so neither server received a request.
  EXPECT_EQ(good.requests() + other.requests(), 0);
}

TEST_F(NetTls, MissingCaFileFailsTlsRequests) {
  AgentSettings settings;
  settings.tls.extraCaFile = (ca_->dir.path() / "absent.pem").string();
  Agent agent(settings);
  // The test starts no server on this port. The Tls kind shows that the unreadable CA file is
  // reported rather than a failed connect.
  auto response = agent.request(get("https://127.0.0.1:1/"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, NetError::Kind::Tls);
  EXPECT_NE(response.error().message.find("can't load the CA file"), std::string::npos);
}
