#include "engine/local/push.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "crypto/blob_key.hpp"
#include "engine/local/content.hpp"
#include "fsutil/files.hpp"
#include "hash/blake3.hpp"
#include "transport/http/transport.hpp"

namespace engine::local {
namespace {

namespace fs = std::filesystem;

std::uint64_t counted_bytes(const Change& c) {
  const bool counts = !c.del && c.kind == wire::Kind::File && c.meta && !(c.content && c.content->travels_inline());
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

// The list with the inline bytes let go after hashing read back; a change whose file no longer holds
// the hashed content is left out, and the pass looks again.
std::vector<Change> read_back(Engine& engine, std::vector<Change> list) {
  std::erase_if(list, [&](Change& c) {
    if (!c.content || !c.content->read_at_send || read_back_inline(c)) return false;
    engine.local_rescan = true;
    return true;
  });
  return list;
}

Result<void> record_in_flight(Engine& engine, const std::vector<Change>& list) {
  std::vector<state::InFlight> in_flight;
  for (const auto& c : list) {
    if (c.del || !c.content || !c.meta) continue;
    in_flight.push_back({c.path, c.content->hash, c.meta->size, c.meta->mtime, c.meta->inode});
  }
  return engine.state.record_in_flight(in_flight);
}

wire::CommitRequest request_of(const std::vector<Change>& list) {
  wire::CommitRequest request;
  request.files.reserve(list.size());
  for (const auto& c : list) request.files.push_back(c.to_entry());
  return request;
}

// True when the reply leaves nothing of the list waiting for blobs: the list's last exchange with the server.
bool settles_all(const wire::CommitResponse& reply) {
  return std::none_of(reply.files.begin(), reply.files.end(),
                      [](const wire::FileResult& r) { return r.status == wire::CommitStatus::Pending; });
}

// A batch made ready to go: read back, its in-flight rows recorded and its request built, so that its
// commit can go out the moment the batch before it has its reply. When its changes could not be made or
// recorded, the batch must not be sent and the failure is the batch's.
struct Ready {
  std::vector<Change> list;
  std::optional<error::Error> failed;
  wire::CommitRequest request;
};

void make_ready(Engine& engine, Ready& ready) {
  if (ready.failed || ready.list.empty()) return;
  if (auto recorded = record_in_flight(engine, ready.list); !recorded.ok()) {
    ready.failed = recorded.error();
  } else {
    ready.request = request_of(ready.list);
  }
}

// Cuts the changes of a source into batches as they are asked for.
class Batcher {
 public:
  Batcher(Engine& engine, ChangeSource source) : engine_(engine), source_(std::move(source)) {}

  // Nothing is left to take.
  bool done() {
    fill();
    return !held_ && !failed_;
  }

  // The next batch, read back (possibly empty when none of its changes could be read back), or the
  // failure of the source; the changes taken before a failure are dropped with it.
  Ready take() {
    Ready out;
    std::uint64_t bytes = 0;
    // A full batch asks for no more: the next change is made only when its own batch is.
    while (out.list.size() < engine_.options.batch_max_changes || out.list.empty()) {
      fill();
      if (failed_) {
        out.list.clear();
        out.failed = std::exchange(failed_, std::nullopt);
        return out;
      }
      if (!held_) break;
      const std::uint64_t size = counted_bytes(*held_);
      if (!out.list.empty() && bytes + size > engine_.options.batch_max_bytes) break;
      bytes += size;
      out.list.push_back(std::move(*held_));
      held_.reset();
    }
    out.list = read_back(engine_, std::move(out.list));
    return out;
  }

 private:
  void fill() {
    if (held_ || failed_ || exhausted_) return;
    auto next = source_();
    if (!next.ok()) {
      failed_ = std::move(next).error();
    } else if (!next.value()) {
      exhausted_ = true;
    } else {
      held_ = std::move(*next.value());
    }
  }

  Engine& engine_;
  ChangeSource source_;
  std::optional<Change> held_;  // the first change of the next batch
  std::optional<error::Error> failed_;
  bool exhausted_ = false;
};

// A batch's commit sent while the batch before it still applies its replies.
struct Ahead {
  std::optional<error::Error> failed;
  std::future<Result<wire::CommitResponse>> reply;
};

Ahead send_ahead(Engine& engine, Ready& ready) {
  Ahead ahead;
  if (ready.failed) {
    ahead.failed = ready.failed;
    return ahead;
  }
  ahead.reply = std::async(std::launch::async, [transport = engine.transport, ns = engine.name,
                                                request = std::move(ready.request)] {
    return transport->commit(ns, request);
  });
  return ahead;
}

struct Source {
  fs::path local_path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string path;
};
using Sources = std::unordered_map<std::string, Source>;

// Blobs read back from their files and verified against their hashes, laid out as they go into a pack:
// each blob's bytes followed by room for its tag, so that sealing needs no copy.
struct Laid {
  std::vector<std::string> order;  // the missing hashes this was laid out for, in the server's order
  std::uint64_t limit = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<wire::PackBlob> blobs;  // offsets into `bytes`; lengths of the plaintext
  std::set<std::string> failed;       // sync paths whose bytes no longer match
};

// The room the blobs of `order` take in a pack of at most `limit` bytes.
std::uint64_t room_for(const std::vector<std::string>& order, const Sources& sources, std::uint64_t limit) {
  std::uint64_t room = 0;
  for (const auto& hash : order) {
    auto it = sources.find(hash);
    if (it == sources.end()) continue;
    const std::uint64_t sealed = it->second.length + crypto::kTagSize;
    if (room != 0 && room + sealed > limit) break;
    room += sealed;
  }
  return room;
}

// Lays the blobs out into `bytes`, which must already have the room for them: a buffer the size of a
// pack is taken by the sync thread, so that packs come and go in one place of the heap whichever thread
// reads them.
Laid lay_out(std::vector<std::string> order, const Sources& sources, std::uint64_t limit,
             std::vector<std::uint8_t> bytes) {
  Laid out;
  out.order = std::move(order);
  out.limit = limit;
  out.bytes = std::move(bytes);
  for (const auto& hash : out.order) {
    auto it = sources.find(hash);
    if (it == sources.end() || out.failed.contains(it->second.path)) continue;
    const Source& src = it->second;
    if (!out.bytes.empty() && out.bytes.size() + src.length + crypto::kTagSize > limit) break;  // the rest waits
    const std::size_t at = out.bytes.size();
    const auto read = fsutil::append_range(src.local_path, src.offset, src.length, out.bytes);
    if (!read.ok() || hash::hash_bytes(std::span<const std::uint8_t>(out.bytes).subspan(at)) != hash) {
      out.bytes.resize(at);
      out.failed.insert(src.path);
      continue;
    }
    const std::uint64_t length = out.bytes.size() - at;
    out.bytes.resize(at + length + crypto::kTagSize);
    out.blobs.push_back(wire::PackBlob{hash, at, length});
  }
  return out;
}

// Encrypts the laid-out blobs in place under the keys of the reply's missing blobs, on a few threads: the
// pack waits for it before it can travel.
Result<void> seal(Laid& laid, const std::vector<wire::MissingBlob>& missing) {
  std::unordered_map<std::string_view, const wire::MissingBlob*> by_hash;
  for (const auto& m : missing) by_hash.emplace(m.hash, &m);
  std::vector<crypto::BlobKey> keys;
  keys.reserve(laid.blobs.size());
  for (const auto& blob : laid.blobs) {
    const wire::MissingBlob& m = *by_hash.at(blob.hash);
    keys.push_back(VL_TRY(crypto::BlobKey::from_b64(m.key, m.nonce)));
  }
  const std::span<std::uint8_t> bytes(laid.bytes);
  auto seal_range = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const wire::PackBlob& blob = laid.blobs[i];
      crypto::encrypt_in_place(keys[i], bytes.subspan(blob.offset, blob.length),
                               bytes.subspan(blob.offset + blob.length).first<crypto::kTagSize>());
    }
  };
  constexpr std::size_t kThreads = 4;
  const std::size_t n = laid.blobs.size(), per = (n + kThreads - 1) / kThreads;
  {
    std::vector<std::jthread> helpers;
    for (std::size_t first = per; first < n; first += per) helpers.emplace_back(seal_range, first, std::min(n, first + per));
    seal_range(0, std::min(n, per));
  }
  for (auto& blob : laid.blobs) blob.length += crypto::kTagSize;
  return {};
}

// Commits one list through its upload cycles. `ahead` is the list's first commit when it was already
// sent; `before_last` runs once, just before the replies of the list's last exchange are applied.
Result<void> push_list(Engine& engine, std::vector<Change> list, Report& report, int depth, RemoteSide* remote,
                       std::optional<Ahead> ahead, const std::function<void()>* before_last) {
  auto last_exchange = [&](const wire::CommitResponse& reply) {
    if (before_last && settles_all(reply)) std::exchange(before_last, nullptr)->operator()();
  };
  // The blobs the next cycle is expected to ask for, read while this cycle's pack travels.
  std::future<Laid> next_laid;
  int recommits = 0;
  while (!list.empty()) {
    Result<wire::CommitResponse> committed = wire::CommitResponse{};
    if (ahead) {
      if (ahead->failed) return *ahead->failed;
      committed = ahead->reply.get();
      ahead.reset();
    } else {
      VL_CHECK(record_in_flight(engine, list));
      committed = engine.transport->commit(engine.name, request_of(list));
    }
    if (!committed.ok()) {
      const auto& err = committed.error();
      const std::size_t half = list.size() / 2;
      if (is_timeout(err) && list.size() > 1 && depth < kMaxTimeoutDepth) {
        VL_CHECK(push_list(engine, std::vector<Change>(list.begin(), list.begin() + half), report, depth + 1, remote,
                           std::nullopt, nullptr));
        return push_list(engine, std::vector<Change>(list.begin() + half, list.end()), report, 0, remote, std::nullopt,
                         before_last);
      }
      if (is_bad_request(err)) {
        if (list.size() == 1) {
          return engine.record_failure(report, list[0].path, rejection_class(err), err.to_string(),
                                       size_of(list[0]), mtime_of(list[0]));
        }
        VL_CHECK(push_list(engine, std::vector<Change>(list.begin(), list.begin() + half), report, 0, remote,
                           std::nullopt, nullptr));
        return push_list(engine, std::vector<Change>(list.begin() + half, list.end()), report, 0, remote, std::nullopt,
                         before_last);
      }
      return err;
    }
    const wire::CommitResponse& reply = committed.value();
    last_exchange(reply);
    std::vector<Change> pending = VL_TRY(commit_replies(engine, list, reply, report, remote));
    if (pending.empty()) return {};
    if (!reply.upload) return error::Error(error::TransportError::protocol("pending files without an upload"));
    const wire::Upload& slot = *reply.upload;

    Sources sources;
    for (const auto& c : pending) {
      if (c.del || !c.content || !c.local_path || !c.meta || c.content->travels_inline()) continue;
      if (c.content->chunks) {
        for (const auto& chunk : *c.content->chunks)
          sources[chunk.hash] = Source{*c.local_path, chunk.offset, chunk.length, c.path};
      } else {
        sources[c.content->hash] = Source{*c.local_path, 0, c.meta->size, c.path};
      }
    }

    const std::uint64_t limit = std::max<std::uint64_t>(1, std::min(engine.options.batch_max_bytes, slot.max_bytes));
    std::vector<std::string> order;
    order.reserve(reply.missing.size());
    for (const auto& blob : reply.missing) order.push_back(blob.hash);
    std::optional<Laid> laid;
    if (next_laid.valid()) {
      Laid expected = next_laid.get();
      if (expected.order == order && expected.limit == limit) laid = std::move(expected);
    }
    if (!laid) {
      std::vector<std::uint8_t> room;
      room.reserve(room_for(order, sources, limit));
      laid = lay_out(std::move(order), sources, limit, std::move(room));
    }
    const std::set<std::string> failed = std::move(laid->failed);
    if (!failed.empty()) engine.local_rescan = true;
    VL_CHECK(seal(*laid, reply.missing));
    std::erase_if(pending, [&](const Change& c) { return failed.contains(c.path); });
    if (pending.empty()) return {};

    wire::ConfirmRequest manifest;
    const bool empty_pack = laid->bytes.empty();
    if (!empty_pack) {
      // The next cycle asks for what this pack leaves out, in the same order: read it meanwhile.
      std::unordered_set<std::string_view> packed;
      for (const auto& blob : laid->blobs) packed.insert(blob.hash);
      std::vector<std::string> rest;
      bool readable = false;
      for (const auto& hash : laid->order) {
        if (packed.contains(hash)) continue;
        auto it = sources.find(hash);
        if (it != sources.end() && failed.contains(it->second.path)) continue;
        readable = readable || it != sources.end();
        rest.push_back(hash);
      }
      if (readable) {
        std::erase_if(sources, [&](const auto& s) { return failed.contains(s.second.path); });
        std::vector<std::uint8_t> room;
        room.reserve(room_for(rest, sources, limit));
        next_laid = std::async(std::launch::async, [rest = std::move(rest), sources = std::move(sources), limit,
                                                    room = std::move(room)]() mutable {
          return lay_out(std::move(rest), sources, limit, std::move(room));
        });
      }
      const std::uint64_t size = laid->bytes.size();
      VL_CHECK(engine.transport->put_pack(slot.url, std::move(laid->bytes)));
      manifest.packs.push_back(wire::PackManifest{slot.pack_key, size, std::move(laid->blobs)});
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
    last_exchange(confirmed.value());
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

}  // namespace

Result<void> push_in_batches(Engine& engine, ChangeSource changes, Report& report, RemoteSide* remote) {
  Batcher batcher(engine, std::move(changes));
  // A commit sent ahead whose batch is never pushed (an earlier batch failed) is still awaited here; its
  // in-flight rows let the next pull recognise it as this device's own.
  std::optional<Ahead> ahead;
  // The two batches after the one being pushed, made ready meanwhile: the first goes as soon as the
  // current one has its last reply, the second gets ready while the server takes it.
  std::optional<Ready> next, after;
  while (next || !batcher.done()) {
    Ready current = next ? std::move(*next) : batcher.take();
    next = std::move(after);
    after.reset();
    std::optional<Ahead> first = std::move(ahead);
    ahead.reset();
    if (current.failed) return *current.failed;
    if (current.list.empty()) continue;
    std::function<void()> send_next = [&] {
      if (!next) {
        if (batcher.done()) return;
        next = batcher.take();
        make_ready(engine, *next);
      }
      if (next->list.empty() && !next->failed) return;
      ahead = send_ahead(engine, *next);
      if (!next->failed && !batcher.done()) {
        after = batcher.take();
        make_ready(engine, *after);
      }
    };
    VL_CHECK(push_list(engine, std::move(current.list), report, 0, remote, std::move(first), &send_next));
  }
  return {};
}

Result<void> push_in_batches(Engine& engine, const std::vector<Change>& changes, Report& report, RemoteSide* remote) {
  return push_in_batches(
      engine,
      [&changes, i = std::size_t{0}]() mutable -> Result<std::optional<Change>> {
        if (i == changes.size()) return std::optional<Change>();
        return std::optional<Change>(changes[i++]);
      },
      report, remote);
}

Result<void> push(Engine& engine, std::vector<Change> list, Report& report, int depth, RemoteSide* remote) {
  list = read_back(engine, std::move(list));
  if (list.empty()) return {};
  return push_list(engine, std::move(list), report, depth, remote, std::nullopt, nullptr);
}

}  // namespace engine::local
