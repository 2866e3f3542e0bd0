/*
 * Hands an opened connection from a warm-up request to a later real one. KeepWarm opens it and
 * puts it in the shared Warm slot; TakeWarm takes it out, or opens its own when the slot has
 * nothing fit.
 */
#include "transport/http/warm.hpp"

namespace transport::http {

namespace net = platform::net;

Warm::Warm(Monotonic now) : now_(std::move(now)) {}

void Warm::put(std::string key, std::unique_ptr<net::Connection> connection) {
  const auto at = now_();
  std::lock_guard lock(mutex_);
  slot_.reset();  // closes the replaced connection
  slot_ = Parked{std::move(key), std::move(connection), at};
}

std::unique_ptr<net::Connection> Warm::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  // A different key leaves the slot untouched, so the parked connection stays for its own origin.
  if (!slot_ || slot_->key != key) return nullptr;
  Parked parked = std::move(*slot_);
  slot_.reset();
  // Whole seconds are compared: 14.9 s counts as 14 and is still fresh, 15.0 s is not.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now_() - parked.at);
  if (age >= kFreshFor) return nullptr;  // parked.connection closes here
  if (!parked.connection || !parked.connection->isOpen()) return nullptr;
  return std::move(parked.connection);
}

TakeWarm::TakeWarm(std::shared_ptr<Warm> warm, std::shared_ptr<net::Connector> inner)
    : warm_(std::move(warm)), inner_(std::move(inner)) {}

net::NetResult<std::unique_ptr<net::Connection>> TakeWarm::connect(const net::Url& url,
                                                                  net::Clock::time_point deadline) {
  if (auto parked = warm_->take(url.origin())) return parked;
  return inner_->connect(url, deadline);
}

KeepWarm::KeepWarm(std::shared_ptr<Warm> warm, std::shared_ptr<net::Connector> inner)
    : warm_(std::move(warm)), inner_(std::move(inner)) {}

net::NetResult<std::unique_ptr<net::Connection>> KeepWarm::connect(const net::Url& url,
                                                                  net::Clock::time_point deadline) {
  auto opened = inner_->connect(url, deadline);
  // A failed open passes on its own error and leaves whatever was parked before.
  if (!opened) return opened.error();
  warm_->put(url.origin(), std::move(opened).value());
  // Ownership has moved to the slot, so the agent must get no connection; the error stops its
  // request.
  return net::NetError{net::NetError::Kind::Connector, kParked};
}

}  // namespace transport::http
