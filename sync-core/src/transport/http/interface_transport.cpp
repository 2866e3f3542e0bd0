/*
 * Wraps another transport and gives API operations a second chance when their token is refused.
 * Each of them hands a lambda to once_more_after_401, which runs it, and on a 401 calls
 * invalidate_ and runs it again. Pack transfers, the origin query and the warm-ups go straight
 * through.
 */
#include "transport/http/interface_transport.hpp"

namespace transport {

InterfaceTransport::InterfaceTransport(std::shared_ptr<Transport> inner, std::function<void()> invalidate)
    : inner_(std::move(inner)), invalidate_(std::move(invalidate)) {}

// The callable may run twice, so the lambdas capture by reference and must not move from their
// arguments.
template <class F>
auto InterfaceTransport::once_more_after_401(F&& call) -> decltype(call()) {
  auto first = call();
  if (first.ok()) return first;
  const error::Error& e = first.error();
  // The checks go from the outer kind inwards, so the status is read only from an HTTP error.
  // Network and protocol errors return at once, because a new token would not help them.
  if (e.kind() != error::Error::Kind::Transport ||
      e.transport_error().kind() != error::TransportError::Kind::Http || e.transport_error().status() != 401) {
    return first;
  }
  // Must come before the second call, which would otherwise be likely to get the same token again.
  // The second result is final, even if it is another 401, so there is no loop.
  invalidate_();
  return call();
}

Result<wire::CommitResponse> InterfaceTransport::commit(std::string_view ns, const wire::CommitRequest& request) {
  return once_more_after_401([&] { return inner_->commit(ns, request); });
}
Result<wire::CommitResponse> InterfaceTransport::confirm(std::string_view ns, std::string_view commit_id,
                                                         const wire::ConfirmRequest& request) {
  return once_more_after_401([&] { return inner_->confirm(ns, commit_id, request); });
}
Result<wire::FeedResponse> InterfaceTransport::feed(std::string_view ns, std::uint64_t cursor, std::uint32_t limit) {
  return once_more_after_401([&] { return inner_->feed(ns, cursor, limit); });
}
Result<wire::LocateResponse> InterfaceTransport::locate(std::string_view ns, const std::vector<std::string>& hashes) {
  return once_more_after_401([&] { return inner_->locate(ns, hashes); });
}
Result<wire::VersionsResponse> InterfaceTransport::versions(std::string_view ns, std::string_view file_id) {
  return once_more_after_401([&] { return inner_->versions(ns, file_id); });
}
Result<wire::RestoreResponse> InterfaceTransport::restore(std::string_view ns, std::string_view file_id,
                                                          std::uint64_t version) {
  return once_more_after_401([&] { return inner_->restore(ns, file_id, version); });
}
Result<wire::StatusResponse> InterfaceTransport::status(std::string_view ns) {
  return once_more_after_401([&] { return inner_->status(ns); });
}
// Not wrapped: HttpTransport sends no bearer token to pack URLs, so dropping the token could not
// cure a 401 from storage.
Result<void> InterfaceTransport::put_pack(std::string_view url, Bytes& bytes) {
  return inner_->put_pack(url, bytes);
}
Result<Bytes> InterfaceTransport::get_range(std::string_view url, std::uint64_t start, std::uint64_t end) {
  return inner_->get_range(url, start, end);
}
std::optional<std::string> InterfaceTransport::pack_origin() { return inner_->pack_origin(); }
void InterfaceTransport::preconnect(std::string_view url) { inner_->preconnect(url); }
void InterfaceTransport::preconnect_api() { inner_->preconnect_api(); }

}  // namespace transport
