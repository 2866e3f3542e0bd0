#include "engine/local/push.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "crypto/blob_key.hpp"
#include "fsutil/files.hpp"
#include "hash/blake3.hpp"
#include "transport/http/transport.hpp"

namespace engine::local {
namespace {

namespace fs = std::filesystem;

std::uint64_t counted_bytes(const Change& c) {
  const bool counts = !c.del && c.kind == wire::Kind::File && c.meta && !(c.content && c.content->inline_bytes);
  return counts ? c.meta->size : 0;
}

std::optional<std::uint64_t> size_of(const Change& c) {
  return c.meta ? std::optional<std::uint64_t>(c.meta->size) : std::nullopt;
}
std::optional<std::int64_t> mtime_of(const Change& c) {
  return c.meta ? std::optional<std::int64_t>(c.meta->mtime) : std::nullopt;
}

bool is_bad_request(const error::Error& err) {
  if (err.kind() != error::Error::Kind::Transport) return false;
  const auto& t = err.transport_error();
  return t.kind() == error::TransportError::Kind::Http && (t.status() == 400 || t.status() == 413 || t.status() == 422);
}

bool has_code(const error::Error& err, std::string_view code) {
  if (err.kind() != error::Error::Kind::Transport) return false;
  const auto& t = err.transport_error();
  return t.kind() == error::TransportError::Kind::Http && t.problem().code == code;
}

bool is_timeout(const error::Error& err) {
  return err.kind() == error::Error::Kind::Transport && err.transport_error().is_timeout();
}

state::ErrorClass rejection_class(const error::Error& err) {
  return err.transport_error().status() == 413 || has_code(err, "too_large") ? state::ErrorClass::Fatal
                                                                             : state::ErrorClass::Transient;
}

struct Source {
  fs::path local_path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string path;
};

struct Pack {
  std::vector<std::uint8_t> bytes;
  std::vector<wire::PackBlob> blobs;
};

}  // namespace

Result<void> push_in_batches(Engine& engine, const std::vector<Change>& changes, Report& report, RemoteSide* remote) {
  std::vector<Change> batch;
  std::uint64_t bytes = 0;
  for (const auto& c : changes) {
    const std::uint64_t size = counted_bytes(c);
    if (!batch.empty() &&
        (batch.size() >= engine.options.batch_max_changes || bytes + size > engine.options.batch_max_bytes)) {
      VL_CHECK(push(engine, std::move(batch), report, 0, remote));
      batch.clear();
      bytes = 0;
    }
    batch.push_back(c);
    bytes += size;
  }
  if (!batch.empty()) VL_CHECK(push(engine, std::move(batch), report, 0, remote));
  return {};
}

Result<void> push(Engine& engine, std::vector<Change> list, Report& report, int depth, RemoteSide* remote) {
  int recommits = 0;
  while (!list.empty()) {
    std::vector<state::InFlight> in_flight;
    for (const auto& c : list) {
      if (c.del || !c.content || !c.meta) continue;
      in_flight.push_back({c.path, c.content->hash, c.meta->size, c.meta->mtime, c.meta->inode});
    }
    VL_CHECK(engine.state.record_in_flight(in_flight));

    wire::CommitRequest request;
    request.files.reserve(list.size());
    for (const auto& c : list) request.files.push_back(c.to_entry());
    auto committed = engine.transport->commit(engine.name, request);
    if (!committed.ok()) {
      const auto& err = committed.error();
      const std::size_t half = list.size() / 2;
      if (is_timeout(err) && list.size() > 1 && depth < kMaxTimeoutDepth) {
        VL_CHECK(push(engine, std::vector<Change>(list.begin(), list.begin() + half), report, depth + 1, remote));
        return push(engine, std::vector<Change>(list.begin() + half, list.end()), report, 0, remote);
      }
      if (is_bad_request(err)) {
        if (list.size() == 1) {
          return engine.record_failure(report, list[0].path, rejection_class(err), err.to_string(),
                                       size_of(list[0]), mtime_of(list[0]));
        }
        VL_CHECK(push(engine, std::vector<Change>(list.begin(), list.begin() + half), report, 0, remote));
        return push(engine, std::vector<Change>(list.begin() + half, list.end()), report, 0, remote);
      }
      return err;
    }
    const wire::CommitResponse& reply = committed.value();
    std::vector<Change> pending = VL_TRY(commit_replies(engine, list, reply, report, remote));
    if (pending.empty()) return {};
    if (!reply.upload) return error::Error(error::TransportError::protocol("pending files without an upload"));
    const wire::Upload& slot = *reply.upload;

    std::unordered_map<std::string, Source> sources;
    for (const auto& c : pending) {
      if (c.del || !c.content || !c.local_path || !c.meta || c.content->inline_bytes) continue;
      if (c.content->chunks) {
        for (const auto& chunk : *c.content->chunks)
          sources[chunk.hash] = Source{*c.local_path, chunk.offset, chunk.length, c.path};
      } else {
        sources[c.content->hash] = Source{*c.local_path, 0, c.meta->size, c.path};
      }
    }

    const std::uint64_t limit = std::max<std::uint64_t>(1, std::min(engine.options.batch_max_bytes, slot.max_bytes));
    std::set<std::string> failed;
    Pack pack;
    for (const auto& blob : reply.missing) {
      auto it = sources.find(blob.hash);
      if (it == sources.end() || failed.contains(it->second.path)) continue;
      const Source& src = it->second;
      auto bytes = fsutil::read_range(src.local_path, src.offset, src.length);
      if (!bytes.ok() || hash::hash_bytes(std::span<const std::uint8_t>(bytes.value())) != blob.hash) {
        failed.insert(src.path);
        engine.local_rescan = true;
        continue;
      }
      const crypto::BlobKey key = VL_TRY(crypto::BlobKey::from_b64(blob.key, blob.nonce));
      const std::uint64_t sealed_size = bytes.value().size() + crypto::kTagSize;
      if (!pack.bytes.empty() && pack.bytes.size() + sealed_size > limit) break;  // the rest waits
      std::vector<std::uint8_t> sealed = crypto::encrypt(key, bytes.value());
      pack.blobs.push_back(wire::PackBlob{blob.hash, pack.bytes.size(), sealed.size()});
      pack.bytes.insert(pack.bytes.end(), sealed.begin(), sealed.end());
    }
    std::erase_if(pending, [&](const Change& c) { return failed.contains(c.path); });
    if (pending.empty()) return {};

    wire::ConfirmRequest manifest;
    const bool empty_pack = pack.bytes.empty();
    if (!empty_pack) {
      const std::uint64_t size = pack.bytes.size();
      VL_CHECK(engine.transport->put_pack(slot.url, std::move(pack.bytes)));
      manifest.packs.push_back(wire::PackManifest{slot.pack_key, size, std::move(pack.blobs)});
    }
    auto confirmed = engine.transport->confirm(engine.name, slot.commit_id, manifest);
    if (!confirmed.ok() && is_timeout(confirmed.error())) {
      confirmed = engine.transport->confirm(engine.name, slot.commit_id, manifest);
      if (!confirmed.ok() && has_code(confirmed.error(), "commit_expired")) {
        engine.uploaded_since_pull = true;
        return {};
      }
    }
    if (!confirmed.ok()) {
      const auto& err = confirmed.error();
      if (has_code(err, "commit_expired") && recommits < kMaxRecommits) {
        ++recommits;
        list = std::move(pending);
        continue;
      }
      if (is_bad_request(err)) {
        for (const auto& c : pending)
          VL_CHECK(engine.record_failure(report, c.path, rejection_class(err), err.to_string(), size_of(c), mtime_of(c)));
        return {};
      }
      return err;
    }
    std::vector<Change> still = VL_TRY(commit_replies(engine, pending, confirmed.value(), report, remote));
    if (empty_pack && !still.empty()) {
      for (const auto& c : still)
        VL_CHECK(engine.record_failure(report, c.path, state::ErrorClass::Transient, "upload made no progress",
                                       size_of(c), mtime_of(c)));
      return {};
    }
    list = std::move(still);
  }
  return {};
}

}  // namespace engine::local
