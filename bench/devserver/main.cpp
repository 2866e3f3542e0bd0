// bench/devserver: vellumar-devserver answering a commit of as many missing chunks as its 32 MiB body limit
// allows (490,000), beside a commit of 1,000 in the same run; and the latency of another client's status
// requests while the large commit runs, beside the same requests on the idle server.
//
// How to run:
//   cmake -S . -B /work/build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_BUILD_TESTS=OFF
//   cmake --build /work/build-bench -j 4 --target bench-devserver
//   /work/build-bench/bench/devserver/devserver [--chunks N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devserver/testing/dev_server.hpp"

using namespace devserver::testing;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A commit body: one file whose `n` chunks (distinct, well-formed hashes starting at `first`) are all missing.
std::string commit_body(std::size_t n, std::size_t first) {
  std::string chunks;
  chunks.reserve(n * 67);
  char hash[65];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(hash, sizeof hash, "%064zx", (first + i) * 2654435761u + 1);
    if (i > 0) chunks += ',';
    chunks += '"';
    chunks += hash;
    chunks += '"';
  }
  return R"({"files":[{"op":"put","path":"f)" + std::to_string(first) + R"(.bin","kind":"file","hash":")" +
         std::string(64, 'a') + R"(","chunks":[)" + chunks + R"(],"size":1,"baseVersion":0}]})";
}

struct Latencies {
  std::vector<double> ms;
  std::string text() {
    if (ms.empty()) return "none answered";
    std::sort(ms.begin(), ms.end());
    char out[128];
    std::snprintf(out, sizeof out, "median %.2f ms, max %.2f ms over %zu requests", ms[ms.size() / 2], ms.back(),
                  ms.size());
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t big = 490'000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--chunks") == 0) big = std::strtoull(argv[++i], nullptr, 10);

  DevServer server;
  Account alice = server.create_account("alice");
  Account bob = server.create_account("bob");
  const std::vector<std::pair<std::string, std::string>> as_alice = {
      {"Authorization", "Bearer " + server.access_token(alice.credential)}, {"Content-Type", "application/json"}};
  const std::string bob_token = server.access_token(bob.credential);

  auto commit = [&](std::size_t n, std::size_t first) {
    const std::string body = commit_body(n, first);
    auto start = Clock::now();
    Reply r = server.request("POST", "/v1/sync/me/commits", body, as_alice);
    double took = seconds_since(start);
    if (r.status != 200) std::fprintf(stderr, "commit of %zu chunks: HTTP %u %s\n", n, r.status, r.body.substr(0, 200).c_str());
    return took;
  };
  auto status = [&]() {
    auto start = Clock::now();
    server.get("/v1/sync/me/status", bob_token);
    return seconds_since(start) * 1000;
  };

  const double small = commit(1000, 0);
  Latencies idle;
  for (int i = 0; i < 50; ++i) idle.ms.push_back(status());

  std::atomic<bool> done{false};
  double large = 0;
  std::thread committer([&] {
    large = commit(big, 1000);
    done = true;
  });
  Latencies during;
  while (!done) during.ms.push_back(status());
  committer.join();

  std::printf("commit of %7zu missing chunks: %8.3f s\n", std::size_t{1000}, small);
  std::printf("commit of %7zu missing chunks: %8.3f s\n", big, large);
  std::printf("another client's status, idle server:        %s\n", idle.text().c_str());
  std::printf("another client's status, during that commit: %s\n", during.text().c_str());
  return 0;
}
