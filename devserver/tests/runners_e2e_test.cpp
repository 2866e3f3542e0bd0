// The runner broker routes of vellumar-devserver and their test control, over loopback.
#include "devserver/testing/dev_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace devserver::testing;
using namespace std::chrono_literals;

namespace {

// Checks every 10 ms and returns only once the condition holds. It sets no deadline of its own, so
// use it for states the server is bound to reach.
template <class F>
void wait_until(F condition) {
  while (!condition()) std::this_thread::sleep_for(10ms);
}

// A raw connection that sends one request and can be closed before the reply.
class RawRequest {
 public:
  // Returns once the request bytes are handed to the socket and never reads a reply. The server
  // may not have acted on the request yet, so the tests follow up by polling runner_claims().
  RawRequest(const DevServer& server, const std::string& method, const std::string& path, const std::string& token,
             const std::string& body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a closed peer into an error return; without it, SIGPIPE would end the
    // whole test process.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
      throw std::runtime_error("send failed");
  }
  ~RawRequest() { close(); }
  // Resetting fd_ makes a second call harmless: after an explicit close(), the destructor would
  // otherwise close a descriptor number that may already belong to something else in the process.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace

class Runners : public ::testing::Test {
 protected:
  // These initialise in declaration order, and each needs the one before it: the account is
  // created on the running server, and the token comes from the account's credential.
  DevServer server;
  Account account = server.create_account();
  std::string token = server.access_token(account.credential);

  Reply get(const std::string& path) const { return server.get("/v1/runners/github/" + path, token); }
  Reply post(const std::string& path, const json& body) const {
    return server.post_json("/v1/runners/github/" + path, body, token);
  }
  // The labels map a platform to what the runner offers for it, by default "self-hosted" and
  // "linux" for linux. A wait of 0 asks for an answer at once, even if no job matches.
  json claim_body(std::int64_t wait, json labels = {{"linux", {"self-hosted", "linux"}}}) const {
    return {{"platforms", {"linux"}}, {"labels", labels}, {"waitSeconds", wait}};
  }
  std::int64_t queue(const json& labels = json::array(), const std::string& platform = "linux") {
    return server.queue_runner_job(
        {{"sub", account.sub}, {"target", "acme/widget"}, {"platform", platform}, {"labels", labels}});
  }
};

TEST_F(Runners, AccessConfigurationAndRepositoryRules) {
  // No access token, or an account without broker access.
  EXPECT_EQ(server.get("/v1/runners/github/config").status, 401u);
  for (const char* path : {"config", "targets", "runners?repo=acme/widget"}) EXPECT_EQ(get(path).status, 404u) << path;
  EXPECT_EQ(post("jobs/claim", claim_body(0)).status, 404u);

  // The account now has access but the broker is unconfigured: config and targets still answer,
  // while the token, runner list and claim routes give 503.
  json config = server.set_runner_broker({{"sub", account.sub},
                                          {"configured", false},
                                          {"repos", {"Acme/Extra"}},
                                          {"targets", {{{"target", "acme/widget"}}, {{"target", "org:acme"}}}}});
  EXPECT_EQ(config["targets"][1], json({{"target", "org:acme"}, {"kind", "org"}, {"url", "https://github.com/acme"},
                                        {"private", false}}));
  EXPECT_EQ(get("config").json_body()["configured"], false);
  EXPECT_EQ(get("targets").json_body()["targets"].size(), 2u);
  for (const Reply& r : {post("registration-token", {{"repo", "acme/widget"}}), post("remove-token", {{"repo", "acme/widget"}}),
                         get("runners?repo=acme/widget"), post("jobs/claim", claim_body(0))}) {
    EXPECT_EQ(r.status, 503u) << r.body;
    EXPECT_EQ(r.json_body()["code"], "runners_unconfigured");
  }

  // Leaving out "configured" has to count as configured, since the 200 cases below depend on it.
  // "Acme/Extra" is allowed through repos alone, and is matched without regard to case.
  server.set_runner_broker({{"sub", account.sub}, {"repos", {"Acme/Extra"}}, {"targets", {{{"target", "acme/widget"}}}}});
  struct Case {
    std::string repo;
    unsigned status;
  } cases[] = {{"acme/widget", 200}, {"ACME/Widget", 200}, {"acme/extra", 200}, {"evil/repo", 403}, {"", 400}};
  for (const Case& c : cases) {
    Reply r = post("registration-token", {{"repo", c.repo}});
    EXPECT_EQ(r.status, c.status) << c.repo << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.json_body()["code"], "forbidden_repo");
    }
    if (c.status == 200) {
      json t = r.json_body();
      // The reply repeats the caller's spelling, so "ACME/Widget" comes back as sent and not in
      // the target's lower case.
      EXPECT_EQ(t["repo"], c.repo);
      EXPECT_NE(t["expiresAt"].get<std::string>().find('.'), std::string::npos) << "with fractional seconds";
    }
  }
  EXPECT_EQ(get("runners?repo=evil/repo").status, 403u);
  // allowAll lifts the repository check: "evil/repo", refused with 403 just above, now gets a
  // token.
  server.set_runner_broker({{"sub", account.sub}, {"allowAll", true}});
  EXPECT_EQ(post("remove-token", {{"repo", "evil/repo"}}).status, 200u);
  json tokens = server.runner_tokens();
  EXPECT_EQ(tokens.back()["kind"], "remove");
  EXPECT_EQ(tokens.back()["target"], "evil/repo");
  EXPECT_EQ(tokens.back()["digest"].get<std::string>().size(), 64u);

  // Malformed bodies and queries.
  for (const Reply& r : {post("registration-token", json::array()), post("registration-token", {{"repo", 7}}),
                         get("runners"), post("jobs/claim", {{"platforms", {"windows"}}, {"labels", json::object()}, {"waitSeconds", 0}}),
                         post("jobs/claim", {{"platforms", {"linux"}}, {"labels", {{"linux", "x"}}}, {"waitSeconds", 0}}),
                         post("jobs/claim", {{"platforms", {"linux"}}, {"labels", json::object()}, {"waitSeconds", "5"}}),
                         post("jobs/release", json::object())})
    EXPECT_EQ(r.status, 400u) << r.body;

  server.set_remote_runners(account.sub, "acme/widget", {{{"id", 1}, {"name", "r"}}});
  EXPECT_EQ(get("runners?repo=acme%2Fwidget").json_body()["runners"], json::array({{{"id", 1}, {"name", "r"}}}));
  // A target with no runners set yields an empty list, not an error.
  EXPECT_EQ(get("runners?repo=org:other").json_body()["runners"], json::array());
}

TEST_F(Runners, ClaimsMatchPlatformAndEveryLabel) {
  server.set_runner_broker({{"sub", account.sub}, {"allowAll", true}});
  // Queued first, so this job is entry 0 of runner_jobs() and the GPU job is entry 1, which the
  // releases check below relies on.
  std::int64_t macJob = queue({"self-hosted"}, "macos");
  std::int64_t gpuJob = queue({"Self-Hosted", "GPU"});
  // The GPU job needs both of its labels, and the default claim offers only "self-hosted" of the
  // two. The other job fails on platform.
  EXPECT_EQ(post("jobs/claim", claim_body(0)).json_body(), json({{"job", nullptr}}));  // no "gpu" offered
  // Labels match without regard to case: "Self-Hosted" and "GPU" are met by "self-hosted" and
  // "gpu".
  json job = post("jobs/claim", claim_body(0, {{"linux", {"self-hosted", "gpu"}}})).json_body()["job"];
  EXPECT_EQ(job["jobId"], gpuJob);
  EXPECT_EQ(job["queuedAt"].get<std::string>().find('.'), std::string::npos) << "without fractional seconds";
  EXPECT_EQ(get("config").json_body()["queuedJobs"], 1);  // the macOS job
  EXPECT_EQ(post("jobs/claim", claim_body(0, {{"linux", {"self-hosted", "gpu"}}})).json_body()["job"], nullptr);

  EXPECT_EQ(post("jobs/release", {{"jobId", gpuJob}}).status, 200u);
  EXPECT_EQ(post("jobs/release", {{"jobId", gpuJob}}).status, 409u);  // not claimed any more
  // Still 1, because the refused second release isn't counted.
  EXPECT_EQ(server.runner_jobs()[1]["releases"], 1);
  // The released GPU job is queued again and linux is among the platforms, but no linux labels are
  // offered, so only the macOS job can match.
  json mac = post("jobs/claim", {{"platforms", {"linux", "macos"}}, {"labels", {{"macos", {"self-hosted"}}}}, {"waitSeconds", 0}})
                 .json_body()["job"];
  EXPECT_EQ(mac["jobId"], macJob);
  EXPECT_EQ(mac["platform"], "macos");
}

TEST_F(Runners, AParkedClaimWaitsForAJobWithoutHoldingTheServer) {
  server.set_runner_broker({{"sub", account.sub}, {"allowAll", true}});
  // Written by the claimer thread, so it may be read only after join().
  Reply answered;
  std::thread claimer([&] { answered = post("jobs/claim", claim_body(30)); });
  // The job must be queued after the claim is parked; otherwise the claim could find it
  // immediately and the waiting would go untested.
  wait_until([&] { return server.runner_claims().size() == 1; });
  EXPECT_EQ(server.runner_claims()[0]["waitSeconds"], 30);
  EXPECT_EQ(get("config").status, 200u);  // served meanwhile
  std::int64_t id = queue({"linux"});
  claimer.join();
  EXPECT_EQ(answered.json_body()["job"]["jobId"], id);
  EXPECT_TRUE(server.runner_claims().empty());

  // A claim whose client goes away is dropped; a job queued afterwards stays queued.
  {
    RawRequest raw(server, "POST", "/v1/runners/github/jobs/claim", token, claim_body(30).dump());
    wait_until([&] { return server.runner_claims().size() == 1; });
    raw.close();
    // Wait for the server to notice the closed connection before queueing, or the next job could
    // still go to the abandoned claim.
    wait_until([&] { return server.runner_claims().empty(); });
  }
  std::int64_t later = queue();
  json jobs = server.runner_jobs();
  EXPECT_EQ(jobs.back()["jobId"], later);
  EXPECT_EQ(jobs.back()["state"], "queued");
  // Zero claims shows the job was never handed out, which the "queued" state alone wouldn't prove,
  // since a released job is queued again too.
  EXPECT_EQ(jobs.back()["claims"], 0);
}

TEST_F(Runners, StoppingEndsParkedClaims) {
  server.set_runner_broker({{"sub", account.sub}, {"allowAll", true}});
  RawRequest first(server, "POST", "/v1/runners/github/jobs/claim", token, claim_body(60).dump());
  RawRequest second(server, "POST", "/v1/runners/github/jobs/claim", token, claim_body(60).dump());
  // Both claims must be parked before the stop. Their connections stay open throughout, so it is
  // the server that has to end them, well before their 60 seconds are up.
  wait_until([&] { return server.runner_claims().size() == 2; });
  EXPECT_EQ(server.stop(), 0);
}
