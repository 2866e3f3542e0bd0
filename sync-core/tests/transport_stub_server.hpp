/*
 * Gives transport tests a loopback server whose replies they script and whose received requests
 * they can inspect. The handler turns a request into a Seen, inflates a gzip body, appends it to
 * the record and then runs the current answer. Script and record are shared between the test and
 * the handler, so both are accessed under one mutex.
 */
#pragma once
// A loopback server for transport tests: it records every request (gzip bodies inflated) and answers with
// what the test scripts.
#include <zlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "Platform/tests/NetTestServer.hpp"

namespace transport_test {

struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // inflated when the request said Content-Encoding: gzip
  // Stays true for a body that was not gzipped.
  bool gzip_ok = true;
};

inline std::string gunzip(const std::string& in, bool& ok) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept the gzip format only.
  ok = inflateInit2(&z, 15 + 16) == Z_OK;
  std::string out;
  if (!ok) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  // Succeeds only if the stream is complete and nothing follows it. Truncated input ends the loop
  // with another code and gives false, with the bytes inflated so far still returned.
  ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

class StubServer {
 public:
  using Answer = std::function<bool(const Seen&, nettest::Peer&)>;

  explicit StubServer(std::optional<nettest::LoopbackServer::Tls> tls = std::nullopt)
      : server_(
            [this](const nettest::ServerRequest& req, nettest::Peer& peer) {
              Seen seen;
              seen.method = std::string(req.method_string());
              seen.target = std::string(req.target());
              for (const auto& f : req) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
              seen.body = req.body();
              if (req[nettest::http::field::content_encoding] == "gzip") seen.body = gunzip(req.body(), seen.gzip_ok);
              Answer answer;
              {
                // The answer is copied under the lock and run after its release, so one that
                // stalls does not block seen() or answer().
                std::lock_guard lock(mutex_);
                seen_.push_back(seen);
                answer = answer_;
              }
              // Until a test scripts something, requests get a 404.
              if (!answer) {
                peer.send(nettest::reply(404, "{}"));
                return true;
              }
              return answer(seen, peer);
            },
            std::move(tls)) {}

  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  // Always the same reply.
  void reply(int status, const std::string& body, const std::string& headers = "") {
    answer([=](const Seen& seen, nettest::Peer& peer) {
      std::string full = nettest::reply(status, body, headers);
      // A HEAD reply keeps its headers but loses the body, which is the tail of the text.
      if (seen.method == "HEAD") full.resize(full.size() - body.size());
      peer.send(full);
      return true;
    });
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string base(const std::string& host = "127.0.0.1") const { return server_.url("", host); }
  nettest::LoopbackServer& server() { return server_; }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
  Answer answer_;
  // Declared last, so it is built after and destroyed before the members that its handler uses.
  nettest::LoopbackServer server_;
};

}  // namespace transport_test
