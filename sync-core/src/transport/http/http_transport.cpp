/*
 * Carries the engine's sync operations over HTTP on agents that differ in time limit and
 * connector. An API operation writes its JSON body if it has one, passes through api(), which adds
 * the token and turns failures into transport errors, and has its reply parsed into a wire type.
 * Pack uploads and range downloads go to the given URLs through the transfer agent, with neither
 * token nor device headers. The API warm-up runs on the probe agent, whose connector leaves the
 * connection in the Warm slot where the API agent's connector looks first. The mutex guards the
 * remembered pack origin alone.
 */
#include "transport/http/http_transport.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "wire/problem_json.hpp"

namespace transport {

namespace net = platform::net;
using error::TransportError;

namespace {

constexpr std::size_t kDetailBytes = 512;

std::string_view trim_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// Saturates instead of overflowing: the default 30 s becomes 300 s, while a limit above a tenth of
// the maximum becomes the maximum, so a caller can pass a huge timeout to mean no limit.
std::chrono::nanoseconds times_ten(std::chrono::nanoseconds limit) {
  constexpr auto kMax = std::chrono::nanoseconds::max();
  return limit > kMax / 10 ? kMax : limit * 10;
}

net::AgentSettings agent_settings(const TransportConfig& config, std::chrono::nanoseconds limit,
                                  std::shared_ptr<net::Connector> connector) {
  net::AgentSettings settings;
  settings.timeLimit = limit;
  settings.tls.extraCaFile = config.ca_file;
  // The transfer agent passes null here, so it has no part in the Warm slot; the API and probe
  // agents pass TakeWarm and KeepWarm.
  settings.connector = std::move(connector);
  return settings;
}

// Called once for the API agent and once for the probe agent with the same CA file, so a parked
// connection was opened under the same TLS settings as one the API agent would open itself.
std::shared_ptr<net::Connector> default_connector(const TransportConfig& config) {
  net::TlsSettings tls;
  tls.extraCaFile = config.ca_file;
  return std::make_shared<net::DefaultConnector>(tls);
}

// The view borrows the bytes, so they must outlive it and stay unchanged while it is in use.
std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// ---- helpers -------------------------------------------------------------------------------------------

namespace http {

namespace {

// One gzip member of `data` at deflate level 1; empty when zlib fails.
Bytes gzip_member(std::string_view data) {
  z_stream z{};
  // 15 window bits + 16: a gzip wrapper with the default header (no name, no comment, mtime 0).
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // The room for the worst case lets the single deflate call below finish the stream; there is no
  // loop to supply more output.
  Bytes out(deflateBound(&z, data.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // Any result but Z_STREAM_END means an incomplete member, which is dropped whole rather than
  // returned cut short.
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

}  // namespace

Bytes gzip(std::string_view data) { return gzip_member(data); }

std::optional<Bytes> gzip_if_it_pays(std::string_view data) {
  // String matching is most of deflate's time and finds next to nothing in Base64 of incompressible
  // bytes (the inline content of binary files). When a sample from the middle of the body gains less
  // than a third from it, the body goes as it is: Huffman codes alone would save at most a quarter of
  // such text, at a pace (about 70 MB/s) slower than the links that saving would pay on.
  constexpr std::size_t kSample = 16384;
  // Bodies under 65536 bytes skip the sample and are compressed outright; from there on the sample
  // is at most a quarter of the body, and the substr offset cannot go below zero.
  if (data.size() >= 4 * kSample) {
    const Bytes sample = gzip(data.substr(data.size() / 2 - kSample / 2, kSample));
    // The test is in whole numbers: a sample of 10922 bytes gives 32766, not above 32768, and the
    // body is compressed; 10923 gives 32769 and it is not.
    if (sample.size() * 3 > kSample * 2) return std::nullopt;
  }
  return gzip(data);
}

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Dots are unreserved and would pass the loop unchanged, so these two whole-segment names are
  // handled first. A longer text such as "a..b" keeps its dots.
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: a negative char would give a negative index into kHex below. For
  // '/', 0x2F, the two halves are 2 and 15, giving "%2F".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The narrowed ranges below keep out overlong forms (after E0 and F0), surrogates (after ED)
    // and values above U+10FFFF (after F4). Later bytes use the full 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    // A stray continuation byte, C0, C1 or anything from F5 up cannot start a sequence, so it is
    // replaced alone and scanning resumes at the next byte.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is replaced as one unit.
    std::size_t k = 1;
    while (k < len && i + k < n) {
      unsigned char b = s[i + k];
      unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
      ++k;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    // Skips just the bytes that were accepted, so the one that broke the sequence is read again as
    // a possible start. E2 82 41 gives one U+FFFD for the first two bytes and then "A".
    i += k;
  }
  return out;
}

TransportError error_reply(unsigned status, const Bytes& body) {
  const auto code = static_cast<std::uint16_t>(status);
  auto problem = wire::problem_from_json(as_text(body));
  if (problem.ok()) return TransportError::http(code, std::move(problem).value());
  wire::Problem excerpt;
  // The cut is made in raw bytes and may split a character; utf8_lossy runs after it and replaces
  // the broken end. The detail can therefore exceed 512 bytes, as one bad byte becomes three.
  excerpt.detail = utf8_lossy(as_text(body).substr(0, kDetailBytes));
  excerpt.status = code;
  return TransportError::http(code, std::move(excerpt));
}

std::optional<std::string> url_origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  return std::string(scheme) + "://" + std::string(authority);
}

}  // namespace http

// ---- the transport -------------------------------------------------------------------------------------

HttpTransport::HttpTransport(TransportConfig config, http::Monotonic now)
    : config_(std::move(config)),
      warm_(std::make_shared<http::Warm>(std::move(now))),
      api_agent_(agent_settings(config_, config_.timeout,
                                std::make_shared<http::TakeWarm>(warm_, default_connector(config_)))),
      probe_agent_(agent_settings(config_, kWarmUpLimit,
                                  std::make_shared<http::KeepWarm>(warm_, default_connector(config_)))),
      transfer_agent_(agent_settings(config_, times_ten(config_.timeout), nullptr)) {}

// Both ns and path are appended as given, so the operations encode commit and file ids with
// path_segment before building the path; encoding here would also escape its '/' and '?'.
std::string HttpTransport::api_url(std::string_view ns, std::string_view path) const {
  std::string url(trim_slashes(config_.base_url));
  url += "/v1/sync/";
  url += ns;
  url += '/';
  url += path;
  return url;
}

Result<HttpTransport::Reply> HttpTransport::api(std::string_view ns, std::string_view path,
                                                const std::string* json_body) {
  Reply reply;
  // Kept in the reply so that a later parse error can name the request it belongs to.
  reply.url = api_url(ns, path);
  // An empty std::function would throw when called, so a missing token source is turned into an
  // error result and takes the same path as a failing one.
  auto token = config_.token ? config_.token() : Result<std::string>(error::Error::invalid("no token source"));
  if (!token.ok()) {
    // No request is sent without a token. The failure is shaped as an HTTP 401, so
    // InterfaceTransport answers it as it does a server's 401: invalidate, then one more call.
    wire::Problem problem;
    problem.status = 401;
    problem.code = "no_token";
    problem.detail = token.error().to_string();
    return TransportError::http(401, std::move(problem));
  }
  net::Request request;
  request.method = json_body ? "POST" : "GET";
  request.url = reply.url;
  request.bodyLimit = kBodyLimit;
  request.headers = {{"Authorization", "Bearer " + token.value()},
                     {"User-Agent", config_.user_agent},
                     {"X-VL-Device", config_.device_id},
                     {"X-VL-Device-Name", config_.device_name},
                     {"X-VL-Device-OS", config_.device_os}};
  if (json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    // The header and the body must be chosen together: Content-Encoding is set just when the
    // packed bytes are sent.
    if (auto packed = http::gzip_if_it_pays(*json_body)) {
      request.headers.emplace_back("Content-Encoding", "gzip");
      request.body = std::move(*packed);
    } else {
      request.body.assign(json_body->begin(), json_body->end());
    }
  }
  auto response = api_agent_.request(std::move(request));
  // Having no response at all is a network error; a response with an error status goes to
  // error_reply instead, which keeps the status for callers to test.
  if (!response) return TransportError::network(response.error().message);
  if (response->status >= 400) return http::error_reply(response->status, response->body);
  reply.response = std::move(response).value();
  return reply;
}

// Turns a parse failure into a protocol error that names the URL, so a malformed reply is told
// apart from a refused request.
template <class T>
Result<T> HttpTransport::read_reply(const Reply& reply, Result<T> (*parse)(std::string_view)) {
  auto parsed = parse(reply.response.text());
  if (!parsed.ok()) return TransportError::protocol(reply.url + ": " + parsed.error().to_string());
  return parsed;
}

Result<wire::CommitResponse> HttpTransport::commit(std::string_view ns, const wire::CommitRequest& request) {
  std::string body;
  wire::write_commit_request(request, body);
  auto reply = VL_TRY(api(ns, "commits", &body));
  return read_reply(reply, &wire::CommitResponse::from_json);
}

Result<wire::CommitResponse> HttpTransport::confirm(std::string_view ns, std::string_view commit_id,
                                                    const wire::ConfirmRequest& request) {
  std::string body;
  wire::write_pack_manifest(request, body);
  auto reply = VL_TRY(api(ns, "commits/" + http::path_segment(commit_id), &body));
  return read_reply(reply, &wire::CommitResponse::from_json);
}

Result<wire::FeedResponse> HttpTransport::feed(std::string_view ns, std::uint64_t cursor, std::uint32_t limit) {
  auto reply = VL_TRY(api(ns, "feed?cursor=" + std::to_string(cursor) + "&limit=" + std::to_string(limit), nullptr));
  // The parser also needs the namespace, which read_reply's one-argument function pointer cannot
  // pass, so its error handling is repeated here.
  auto parsed = wire::FeedResponse::parse_for_namespace(reply.response.text(), ns);
  if (!parsed.ok()) return TransportError::protocol(reply.url + ": " + parsed.error().to_string());
  return parsed;
}

Result<wire::LocateResponse> HttpTransport::locate(std::string_view ns, const std::vector<std::string>& hashes) {
  std::string body;
  wire::write_locate_request(hashes, body);
  auto reply = VL_TRY(api(ns, "blobs/locate", &body));
  return read_reply(reply, &wire::LocateResponse::from_json);
}

Result<wire::VersionsResponse> HttpTransport::versions(std::string_view ns, std::string_view file_id) {
  auto reply = VL_TRY(api(ns, "files/" + http::path_segment(file_id) + "/versions", nullptr));
  return read_reply(reply, &wire::VersionsResponse::from_json);
}

Result<wire::RestoreResponse> HttpTransport::restore(std::string_view ns, std::string_view file_id,
                                                     std::uint64_t version) {
  std::string body;
  wire::write_restore_request(wire::RestoreRequest{version}, body);
  auto reply = VL_TRY(api(ns, "files/" + http::path_segment(file_id) + "/restore", &body));
  return read_reply(reply, &wire::RestoreResponse::from_json);
}

Result<wire::StatusResponse> HttpTransport::status(std::string_view ns) {
  auto reply = VL_TRY(api(ns, "status", nullptr));
  return read_reply(reply, &wire::StatusResponse::from_json);
}

Result<void> HttpTransport::put_pack(std::string_view url, Bytes& bytes) {
  net::Request request;
  request.method = "PUT";
  request.url = std::string(url);
  request.headers = {{"Content-Type", "application/octet-stream"}};
  request.body = std::move(bytes);
  request.bodyLimit = kBodyLimit;
  // Sent by reference, unlike the other requests, so that the body can be taken back out of the
  // request afterwards.
  auto response = transfer_agent_.send(request);
  // This comes before every return, so the caller has its buffer again after a failed upload as
  // well and can retry from it.
  bytes = std::move(request.body);
  if (!response) return TransportError::network(response.error().message);
  // Stricter than api(): a status from 300 up is an error here, since a redirect does not mean
  // that the pack was stored.
  if (response->status <= 299) return {};
  return http::error_reply(response->status, response->body);
}

Result<Bytes> HttpTransport::get_range(std::string_view url, std::uint64_t start, std::uint64_t end) {
  // Also protects the subtraction below: with end at 0, end - 1 would wrap around to the largest
  // 64-bit value.
  if (start >= end) return Bytes{};
  // Recorded before the request, so a download that fails still updates the origin. A URL without
  // a usable origin leaves the former one in place.
  if (auto origin = http::url_origin(url)) {
    std::lock_guard lock(origin_mutex_);
    origin_ = std::move(origin);
  }
  net::Request request;
  request.url = std::string(url);
  // The Range header includes its last byte while end is exclusive: start 100 and end 200 ask for
  // "bytes=100-199".
  request.headers = {{"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1)}};
  request.bodyLimit = kBodyLimit;
  auto response = transfer_agent_.request(std::move(request));
  if (!response) return TransportError::network(response.error().message);
  Bytes& body = response->body;
  const unsigned status = response->status;
  // A server may ignore Range and send the whole object, which is then cut to size. The tail goes
  // first because erasing the front would shift the offset of end: for 2..5 of 10 bytes, 5 are
  // kept, then 2 dropped, leaving 3.
  if (status == 200 && body.size() >= end) {
    body.erase(body.begin() + static_cast<std::ptrdiff_t>(end), body.end());
    body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(start));
    return std::move(body);
  }
  // A partial reply counts only at exactly the requested length; a short one falls through to the
  // protocol error below.
  if (status == 206 && body.size() == end - start) return std::move(body);
  if (status >= 400) return http::error_reply(status, body);
  return TransportError::protocol("range " + std::to_string(start) + ".." + std::to_string(end) + ": HTTP " +
                                  std::to_string(status) + " with " + std::to_string(body.size()) + " bytes");
}

// Returns a copy made under the lock, as another thread may be replacing the origin in get_range.
std::optional<std::string> HttpTransport::pack_origin() {
  std::lock_guard lock(origin_mutex_);
  return origin_;
}

void HttpTransport::preconnect(std::string_view url) {
  net::Request request;
  request.method = "HEAD";
  // Trimming and then adding one slash gives a single '/' at the end however the URL was written.
  request.url = std::string(trim_slashes(url)) + "/";
  // Without its own limit the warm-up would run under the transfer agent's tenfold one.
  request.timeLimit = kWarmUpLimit;
  (void)transfer_agent_.request(std::move(request));
}

// Uses the same base URL as api_url, so the parked connection's origin matches that of later API
// requests. KeepWarm ends this request with an error even when it succeeds, so the result says
// nothing and is dropped.
void HttpTransport::preconnect_api() {
  net::Request request;
  request.method = "HEAD";
  request.url = std::string(trim_slashes(config_.base_url)) + "/";
  (void)probe_agent_.request(std::move(request));
}

}  // namespace transport
