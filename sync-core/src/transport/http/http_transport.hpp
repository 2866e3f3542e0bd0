#pragma once
// The engine's HTTP transport. Three agents: `api_agent` for the seven API operations (bearer token,
// device headers, JSON bodies gzipped where it pays; connections through TakeWarm), `probe_agent` for the
// API warm-up (5 s; KeepWarm) and `transfer_agent` for presigned pack URLs (ten times the API limit). It
// never repeats a request; see InterfaceTransport for the one retry after a 401.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Net/Agent.hpp"
#include "transport/http/transport.hpp"
#include "transport/http/warm.hpp"

namespace transport {

struct TransportConfig {
  std::string base_url;  // trailing '/' characters are ignored
  std::string device_id;
  std::string device_name;
  std::string device_os;
  std::string user_agent;
  std::chrono::nanoseconds timeout{std::chrono::seconds(30)};  // the time limit of one API request
  // The bearer-token source; called on the requesting thread, so it must be thread-safe.
  std::function<Result<std::string>()> token;
  // Extra trusted CA certificates (PEM), beside the system's store, for the API and pack URLs.
  std::optional<std::string> ca_file;
};

class HttpTransport final : public Transport {
 public:
  static constexpr std::size_t kBodyLimit = std::size_t{256} << 20;
  static constexpr std::chrono::seconds kWarmUpLimit{5};

  // Builds the Warm slot and the three agents; sends nothing. `now` is the Warm slot's clock.
  explicit HttpTransport(TransportConfig config, http::Monotonic now = std::chrono::steady_clock::now);

  Result<wire::CommitResponse> commit(std::string_view ns, const wire::CommitRequest& request) override;
  Result<wire::CommitResponse> confirm(std::string_view ns, std::string_view commit_id,
                                       const wire::ConfirmRequest& request) override;
  Result<wire::FeedResponse> feed(std::string_view ns, std::uint64_t cursor, std::uint32_t limit) override;
  Result<wire::LocateResponse> locate(std::string_view ns, const std::vector<std::string>& hashes) override;
  Result<wire::VersionsResponse> versions(std::string_view ns, std::string_view file_id) override;
  Result<wire::RestoreResponse> restore(std::string_view ns, std::string_view file_id,
                                        std::uint64_t version) override;
  Result<wire::StatusResponse> status(std::string_view ns) override;
  Result<void> put_pack(std::string_view url, Bytes& bytes) override;
  Result<Bytes> get_range(std::string_view url, std::uint64_t start, std::uint64_t end) override;
  std::optional<std::string> pack_origin() override;
  void preconnect(std::string_view url) override;
  void preconnect_api() override;

  const TransportConfig& config() const { return config_; }
  // The URL of an API request: the trimmed base, "/v1/sync/", the namespace, "/" and the path.
  std::string api_url(std::string_view ns, std::string_view path) const;

 private:
  struct Reply {
    std::string url;
    platform::net::Response response;
  };
  // Sends one API request (token, headers, a gzip body for POST where it pays); statuses of 400 and above
  // are errors.
  Result<Reply> api(std::string_view ns, std::string_view path, const std::string* json_body);
  template <class T>
  Result<T> read_reply(const Reply& reply, Result<T> (*parse)(std::string_view));

  TransportConfig config_;
  std::shared_ptr<http::Warm> warm_;
  platform::net::Agent api_agent_;
  platform::net::Agent probe_agent_;
  platform::net::Agent transfer_agent_;
  std::mutex origin_mutex_;
  std::optional<std::string> origin_;
};

// Helpers of the transport, public for their tests.
namespace http {
// One gzip member (RFC 1952) at deflate level 1 with the default header.
Bytes gzip(std::string_view data);
// The gzip of a request body, or none when string matching would barely shrink it (Base64 of
// incompressible bytes): such a body is sent as it is.
std::optional<Bytes> gzip_if_it_pays(std::string_view data);
// A text as one URL path segment: everything but unreserved characters percent-encoded, and "." and ".."
// written as %2E so that no segment can move the request to another path.
std::string path_segment(std::string_view text);
// The error of a reply with an error status: its problem body, or the first 512 bytes of it as the detail.
error::TransportError error_reply(unsigned status, const Bytes& body);
// UTF-8 with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// scheme "://" host-and-port of an http or https URL (written exactly so), or none.
std::optional<std::string> url_origin(std::string_view url);
}  // namespace http

}  // namespace transport
