#pragma once
// The engine's twelve server operations. Every error is an error::TransportError (Http, Network or
// Protocol) carried in an error::Error. Implementations are shared between threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "wire/commit.hpp"
#include "wire/feed.hpp"
#include "wire/replies.hpp"

namespace transport {

using Bytes = std::vector<std::uint8_t>;

class Transport {
 public:
  virtual ~Transport() = default;

  virtual Result<wire::CommitResponse> commit(std::string_view ns, const wire::CommitRequest& request) = 0;
  virtual Result<wire::CommitResponse> confirm(std::string_view ns, std::string_view commit_id,
                                               const wire::ConfirmRequest& request) = 0;
  virtual Result<wire::FeedResponse> feed(std::string_view ns, std::uint64_t cursor, std::uint32_t limit) = 0;
  virtual Result<wire::LocateResponse> locate(std::string_view ns, const std::vector<std::string>& hashes) = 0;
  virtual Result<wire::VersionsResponse> versions(std::string_view ns, std::string_view file_id) = 0;
  virtual Result<wire::RestoreResponse> restore(std::string_view ns, std::string_view file_id,
                                                std::uint64_t version) = 0;
  virtual Result<wire::StatusResponse> status(std::string_view ns) = 0;
  // Uploads a pack to a presigned URL. The bytes are left in `bytes` afterwards: its buffer can hold the
  // next pack.
  virtual Result<void> put_pack(std::string_view url, Bytes& bytes) = 0;
  // Bytes [start, end) of the object at a presigned URL; an empty range costs no request.
  virtual Result<Bytes> get_range(std::string_view url, std::uint64_t start, std::uint64_t end) = 0;
  // The storage origin (scheme "://" authority) of the last get_range, if any.
  virtual std::optional<std::string> pack_origin() = 0;
  // Open connections ahead of need; failures are ignored.
  virtual void preconnect(std::string_view url) = 0;
  virtual void preconnect_api() = 0;
};

}  // namespace transport
