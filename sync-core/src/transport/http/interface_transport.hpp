#pragma once
// The transport the engine holds: forwards every operation to the HTTP transport; after an HTTP 401 from
// one of the seven API operations it drops the cached access token and runs the operation once more.
#include <functional>
#include <memory>

#include "transport/http/transport.hpp"

namespace transport {

class InterfaceTransport final : public Transport {
 public:
  InterfaceTransport(std::shared_ptr<Transport> inner, std::function<void()> invalidate);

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

 private:
  template <class F>
  auto once_more_after_401(F&& call) -> decltype(call());

  std::shared_ptr<Transport> inner_;
  std::function<void()> invalidate_;
};

}  // namespace transport
