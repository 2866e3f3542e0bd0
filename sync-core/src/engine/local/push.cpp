#include "engine/local/push.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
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
    in_flight.push_back({c.path, c.content->hash, c.meta->size, c.meta->mtime, c.meta->inode, c.meta->ctime});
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
  std::uint64_t queued = 0;  // the number its request was queued under with the relay, if it was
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

// Sends the commits of the batches made ready ahead. A batch goes once the batch before it has had its
// last exchange with the server; for a batch sent ahead that is its commit's reply when the reply leaves
// nothing waiting for blobs. So the thread that receives such a reply sends the batch queued after it at
// once, rather than leaving the server idle until the sync thread comes to the reply (it is busy making
// the next batches ready and applying replies meanwhile). The sync thread then finds that commit sent.
class Relay {
 public:
  explicit Relay(Engine& engine) : shared_(std::make_shared<Shared>(engine.transport, engine.name)) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // Sends nothing more; a commit the relay sent and nobody took is awaited.
  ~Relay() {
    std::future<Result<wire::CommitResponse>> sent;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
      sent = std::move(shared_->sent);
    }
    if (sent.valid()) sent.wait();
  }

  // The commit of `ready`, the batch after the one that just had its last exchange: sent by the relay
  // already, or now. A request queued for a batch that went another way is dropped here.
  Ahead send(Ready& ready) {
    Ahead ahead;
    std::lock_guard lock(shared_->mutex);
    if (ready.failed) {
      ahead.failed = ready.failed;
    } else if (ready.queued != 0 && shared_->sent.valid() && shared_->sent_number == ready.queued) {
      ahead.reply = std::move(shared_->sent);
    } else {
      ahead.reply = start(shared_, std::move(ready.request));
    }
    shared_->queued.reset();
    return ahead;
  }

  // A copy of the request of `ready`, the batch after the one just sent, to go when that one's reply
  // settles it.
  void queue(Ready& ready) {
    if (ready.failed || ready.list.empty()) return;
    std::lock_guard lock(shared_->mutex);
    shared_->queued = ready.request;
    ready.queued = ++shared_->numbers;
  }

 private:
  // Kept by the commits under way too, which may end after the relay.
  struct Shared {
    Shared(std::shared_ptr<transport::Transport> t, std::string n) : transport(std::move(t)), ns(std::move(n)) {}
    const std::shared_ptr<transport::Transport> transport;
    const std::string ns;
    std::mutex mutex;
    bool closed = false;
    std::uint64_t numbers = 0;                 // the number of the latest request queued
    std::optional<wire::CommitRequest> queued;  // that request, until it is sent or dropped
    std::future<Result<wire::CommitResponse>> sent;  // the queued request's commit, once sent
    std::uint64_t sent_number = 0;
  };

  static std::future<Result<wire::CommitResponse>> start(const std::shared_ptr<Shared>& shared,
                                                         wire::CommitRequest request) {
    return std::async(std::launch::async, [shared, request = std::move(request)] {
      auto reply = shared->transport->commit(shared->ns, request);
      if (reply.ok() && settles_all(reply.value())) {
        std::lock_guard lock(shared->mutex);
        if (!shared->closed && shared->queued && !shared->sent.valid()) {
          try {
            shared->sent = start(shared, std::move(*shared->queued));
            shared->sent_number = shared->numbers;
          } catch (const std::system_error&) {
            // No thread to be had now: the sync thread sends the batch from its own copy.
          }
          shared->queued.reset();
        }
      }
      return reply;
    });
  }

  std::shared_ptr<Shared> shared_;
};

struct Source {
  fs::path local_path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string path;
};
using Sources = std::unordered_map<std::string, Source>;

// A blob planned into a pack: where its bytes are read from and the key it is sealed under.
struct Planned {
  std::string hash;
  Source source;
  crypto::BlobKey key;
};

// Packs under way at once: while the oldest travels and waits for its confirm, the next ones are
// committed, read back and sealed.
constexpr std::size_t kPacksInFlight = 3;

// Pack buffers used again from one pack to the next, so that a pack's pages are not faulted in and
// cleared anew each time. Taken by the sync thread, so that packs come and go in one place of the heap
// whichever thread reads them; at most as many are kept as packs can be under way.
class PackBuffers {
 public:
  // A buffer of `size` bytes holding whatever its last pack left, with room for packs up to `limit`.
  std::vector<std::uint8_t> take(std::size_t size, std::size_t limit) {
    std::vector<std::uint8_t> out;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        out = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (out.capacity() < size) {  // growing would copy the old bytes
      out = {};
      out.reserve(std::max(size, limit));
    }
    out.resize(size);
    return out;
  }
  void give_back(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (free_.size() < kPacksInFlight) free_.push_back(std::move(bytes));
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> free_;
};

// Blobs read back from their files and verified against their hashes, laid out as they go into a pack:
// each blob's bytes followed by room for its tag, so that sealing needs no copy.
struct Laid {
  std::vector<std::uint8_t> bytes;
  std::vector<wire::PackBlob> blobs;         // offsets into `bytes`; lengths of the plaintext
  std::vector<const crypto::BlobKey*> keys;  // each blob's key
  std::set<std::string> failed;              // sync paths whose bytes no longer match
};

// Lays the planned blobs out into `bytes`, which must have the room for all of them (their lengths and
// tags); it ends as long as what was laid out.
Laid lay_out(const std::vector<Planned>& planned, std::vector<std::uint8_t> bytes) {
  Laid out;
  out.bytes = std::move(bytes);
  const std::span<std::uint8_t> room(out.bytes);
  std::size_t at = 0;
  for (const auto& p : planned) {
    const Source& src = p.source;
    if (out.failed.contains(src.path)) continue;
    const std::span<std::uint8_t> blob = room.subspan(at, src.length);
    const auto read = fsutil::read_range_into(src.local_path, src.offset, blob);
    if (!read.ok() || read.value() != blob.size() || hash::hash_bytes(blob) != p.hash) {
      out.failed.insert(src.path);
      continue;
    }
    out.blobs.push_back(wire::PackBlob{p.hash, at, src.length});
    out.keys.push_back(&p.key);
    at += src.length + crypto::kTagSize;
  }
  out.bytes.resize(at);
  return out;
}

// Encrypts the laid-out blobs in place, on a few threads: the pack waits for it before it can travel.
void seal(Laid& laid) {
  const std::span<std::uint8_t> bytes(laid.bytes);
  auto seal_range = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const wire::PackBlob& blob = laid.blobs[i];
      crypto::encrypt_in_place(*laid.keys[i], bytes.subspan(blob.offset, blob.length),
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
}

// A pack read back, sealed and uploaded (not uploaded when nothing of it could be read).
struct Sent {
  std::optional<error::Error> failed;  // the upload's failure
  std::set<std::string> unreadable;    // sync paths whose bytes no longer match
  std::uint64_t size = 0;
  std::vector<wire::PackBlob> blobs;
};

// One upload cycle under way: the slot its commit opened, the changes of that commit left waiting for
// blobs, the blobs planned into its pack, and the pack being read back, sealed and uploaded meanwhile.
struct Cycle {
  std::uint64_t number = 0;
  wire::Upload slot;
  std::vector<std::size_t> members;  // indices into the list
  std::vector<std::string> planned;
  std::future<Sent> sent;
};

// Where each change of a list stands in its upload cycles.
enum class Stage {
  Commit,  // to be committed (again): it needs blobs that no pack under way carries
  Wait,    // every blob it needs rides in a pack under way; the confirm of its last cycle settles it
  Done,    // settled by a reply, recorded as a failure, or dropped from this push
};

// Commits one list through its upload cycles, several packs under way at once. Every commit and confirm
// goes out from this thread and its replies are applied as they come, in order; only reading back,
// sealing and uploading packs run beside it, and a pack's confirm waits for its upload. `ahead` is the
// list's first commit when it was already sent; `before_last` runs once, just before the replies of the
// list's last exchange are applied.
class Cycles {
 public:
  Cycles(Engine& engine, PackBuffers& buffers, std::vector<Change> list, Report& report, int depth,
         RemoteSide* remote, const std::function<void()>* before_last)
      : engine_(engine),
        buffers_(buffers),
        list_(std::move(list)),
        stage_(list_.size(), Stage::Commit),
        last_(list_.size(), 0),
        report_(report),
        depth_(depth),
        remote_(remote),
        before_last_(before_last) {}

  Result<void> run(std::optional<Ahead> ahead) {
    for (;;) {
      std::vector<std::size_t> todo = at_stage(Stage::Commit);
      if (!todo.empty() && under_way_.size() < kPacksInFlight) {
        auto committed = VL_TRY(commit(todo, ahead));
        if (!committed) return finish_;
        continue;
      }
      if (under_way_.empty()) return {};
      auto confirmed = VL_TRY(confirm_oldest());
      if (!confirmed) return finish_;
    }
  }

 private:
  std::vector<std::size_t> at_stage(Stage stage) const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < list_.size(); ++i)
      if (stage_[i] == stage) out.push_back(i);
    return out;
  }
  std::vector<Change> changes(const std::vector<std::size_t>& indices) const {
    std::vector<Change> out;
    out.reserve(indices.size());
    for (std::size_t i : indices)
      if (stage_[i] != Stage::Done) out.push_back(list_[i]);
    return out;
  }
  std::unordered_map<std::string_view, std::size_t> by_path(const std::vector<std::size_t>& indices) const {
    std::unordered_map<std::string_view, std::size_t> out;
    for (std::size_t i : indices) out[list_[i].path] = i;  // as the replies pair them: the last change of a path
    return out;
  }

  // The list's last exchange: nothing else is under way or left to commit, and the reply settles all it
  // answers for.
  void last_exchange(const wire::CommitResponse& reply, bool others_left) {
    if (before_last_ && !others_left && under_way_.empty() && settles_all(reply))
      std::exchange(before_last_, nullptr)->operator()();
  }

  // Ends the push with `result` (success or a failure) once the packs under way are no longer uploading.
  Result<bool> end(Result<void> result) {
    finish_ = std::move(result);
    under_way_.clear();  // waits for their uploads
    return false;
  }

  // Commits the changes of `todo` and starts the upload of the next pack. False when the push ends.
  Result<bool> commit(const std::vector<std::size_t>& todo, std::optional<Ahead>& ahead) {
    std::vector<Change> sent = changes(todo);
    Result<wire::CommitResponse> committed = wire::CommitResponse{};
    if (ahead) {
      if (ahead->failed) return *ahead->failed;
      committed = ahead->reply.get();
      ahead.reset();
    } else {
      VL_CHECK(record_in_flight(engine_, sent));
      committed = engine_.transport->commit(engine_.name, request_of(sent));
    }
    const std::uint64_t cycle = ++cycles_;
    for (std::size_t i : todo) last_[i] = cycle;
    if (!committed.ok()) return commit_failed(committed.error());

    const wire::CommitResponse& reply = committed.value();
    last_exchange(reply, false);
    const std::vector<Change> pending = VL_TRY(commit_replies(engine_, sent, reply, report_, remote_));
    const auto index = by_path(todo);
    for (std::size_t i : todo) stage_[i] = Stage::Done;
    std::vector<std::size_t> members;
    for (const auto& c : pending) {
      const std::size_t i = index.at(c.path);
      if (unreadable_.contains(c.path)) continue;  // a later detection brings it back
      stage_[i] = Stage::Wait;
      members.push_back(i);
    }
    if (members.empty()) return true;
    if (!reply.upload) return error::Error(error::TransportError::protocol("pending files without an upload"));
    const wire::Upload& slot = *reply.upload;

    // The blobs of the pending puts, where they are read from; when several changes share a hash, the
    // later one is the source.
    Sources sources;
    for (std::size_t i : members) {
      const Change& c = list_[i];
      if (c.del || !c.content || !c.local_path || !c.meta || c.content->travels_inline()) continue;
      if (c.content->chunks) {
        for (const auto& chunk : *c.content->chunks)
          sources[chunk.hash] = Source{*c.local_path, chunk.offset, chunk.length, c.path};
      } else {
        sources[c.content->hash] = Source{*c.local_path, 0, c.meta->size, c.path};
      }
    }
    // The pack takes the missing blobs in the server's order that no pack under way carries, up to the
    // slot's size; the rest wait for a later cycle.
    const std::uint64_t limit = std::max<std::uint64_t>(1, std::min(engine_.options.batch_max_bytes, slot.max_bytes));
    std::vector<Planned> planned;
    std::uint64_t room = 0;
    for (const auto& blob : reply.missing) {
      auto it = sources.find(blob.hash);
      if (it == sources.end() || carried_.contains(blob.hash)) continue;
      const std::uint64_t sealed = it->second.length + crypto::kTagSize;
      if (room != 0 && room + sealed > limit) break;
      planned.push_back(Planned{blob.hash, it->second, VL_TRY(crypto::BlobKey::from_b64(blob.key, blob.nonce))});
      carried_.insert(blob.hash);
      room += sealed;
    }
    // A change that still needs a blob no pack carries is committed again; with an empty pack nothing more
    // can come of this cycle, and the changes wait for its confirm.
    if (!planned.empty()) {
      std::unordered_set<std::string_view> missing;
      for (const auto& blob : reply.missing) missing.insert(blob.hash);
      auto needs_more = [&](const Change& c) {
        if (!c.content) return false;
        auto open = [&](const std::string& hash) { return missing.contains(hash) && !carried_.contains(hash); };
        if (!c.content->chunks) return open(c.content->hash);
        return std::any_of(c.content->chunks->begin(), c.content->chunks->end(),
                           [&](const hash::ChunkRef& chunk) { return open(chunk.hash); });
      };
      for (std::size_t i : members)
        if (needs_more(list_[i])) stage_[i] = Stage::Commit;
    }

    Cycle next;
    next.number = cycle;
    next.slot = slot;
    next.members = std::move(members);
    for (const auto& p : planned) next.planned.push_back(p.hash);
    std::vector<std::uint8_t> bytes = buffers_.take(room, limit);
    next.sent = std::async(std::launch::async, [transport = engine_.transport, url = slot.url, &buffers = buffers_,
                                                planned = std::move(planned), bytes = std::move(bytes)]() mutable {
      Laid laid = lay_out(planned, std::move(bytes));
      Sent sent;
      sent.unreadable = std::move(laid.failed);
      if (!laid.blobs.empty()) {
        seal(laid);
        sent.size = laid.bytes.size();
        sent.blobs = std::move(laid.blobs);
        if (auto put = transport->put_pack(url, laid.bytes); !put.ok()) sent.failed = put.error();
      }
      buffers.give_back(std::move(laid.bytes));
      return sent;
    });
    under_way_.push_back(std::move(next));
    return true;
  }

  // A failed commit: the cycles under way are confirmed first, then the changes still to commit are
  // halved or cut as the failure asks, each half pushed on its own.
  Result<bool> commit_failed(const error::Error& err) {
    const bool halve = is_timeout(err) || is_bad_request(err);
    if (!halve) return err;
    while (!under_way_.empty()) {
      if (!VL_TRY(confirm_oldest())) return false;
    }
    std::vector<Change> rest = changes(at_stage(Stage::Commit));
    if (rest.empty()) return end({});
    const std::size_t half = rest.size() / 2;
    auto first = std::vector<Change>(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(half));
    auto second = std::vector<Change>(rest.begin() + static_cast<std::ptrdiff_t>(half), rest.end());
    if (is_timeout(err) && rest.size() > 1 && depth_ < kMaxTimeoutDepth) {
      VL_CHECK(Cycles(engine_, buffers_, std::move(first), report_, depth_ + 1, remote_, nullptr).run(std::nullopt));
      return end(Cycles(engine_, buffers_, std::move(second), report_, 0, remote_, before_last_).run(std::nullopt));
    }
    if (!is_bad_request(err)) return err;
    if (rest.size() == 1) {
      return end(engine_.record_failure(report_, rest[0].path, rejection_class(err), err.to_string(),
                                        size_of(rest[0]), mtime_of(rest[0])));
    }
    VL_CHECK(Cycles(engine_, buffers_, std::move(first), report_, 0, remote_, nullptr).run(std::nullopt));
    return end(Cycles(engine_, buffers_, std::move(second), report_, 0, remote_, before_last_).run(std::nullopt));
  }

  // Waits for the oldest cycle's upload, confirms it and applies the reply. False when the push ends.
  Result<bool> confirm_oldest() {
    Cycle cycle = std::move(under_way_.front());
    under_way_.pop_front();
    const std::uint64_t number = cycle.number;
    Sent sent = cycle.sent.get();
    for (const auto& hash : cycle.planned) carried_.erase(hash);
    if (!sent.unreadable.empty()) {
      engine_.local_rescan = true;
      unreadable_.insert(sent.unreadable.begin(), sent.unreadable.end());
      for (std::size_t i = 0; i < list_.size(); ++i)
        if (unreadable_.contains(list_[i].path)) stage_[i] = Stage::Done;
    }
    if (sent.failed) return *sent.failed;
    std::vector<Change> members = changes(cycle.members);
    if (members.empty()) return true;

    wire::ConfirmRequest manifest;
    const bool empty_pack = sent.blobs.empty();
    if (!empty_pack) {
      manifest.packs.push_back(wire::PackManifest{cycle.slot.pack_key, sent.size, std::move(sent.blobs)});
    }
    auto confirmed = engine_.transport->confirm(engine_.name, cycle.slot.commit_id, manifest);
    if (!confirmed.ok() && is_timeout(confirmed.error())) {
      confirmed = engine_.transport->confirm(engine_.name, cycle.slot.commit_id, manifest);
      if (!confirmed.ok() && has_code(confirmed.error(), "commit_expired")) {
        engine_.uploaded_since_pull = true;
        return end({});
      }
    }
    if (!confirmed.ok()) {
      const auto& err = confirmed.error();
      if (has_code(err, "commit_expired") && recommits_ < kMaxRecommits) {
        ++recommits_;
        // Its blobs were not stored: the changes that waited for this cycle are committed again, and the
        // server names what is still missing.
        for (std::size_t i : cycle.members)
          if (stage_[i] == Stage::Wait && last_[i] == number) stage_[i] = Stage::Commit;
        return true;
      }
      if (is_bad_request(err)) {
        for (const auto& c : members) {
          VL_CHECK(engine_.record_failure(report_, c.path, rejection_class(err), err.to_string(), size_of(c),
                                          mtime_of(c)));
        }
        return end({});
      }
      return err;
    }
    last_exchange(confirmed.value(), !at_stage(Stage::Commit).empty());
    const std::vector<Change> still = VL_TRY(commit_replies(engine_, members, confirmed.value(), report_, remote_));
    std::unordered_set<std::string_view> waiting;
    for (const auto& c : still) waiting.insert(c.path);
    for (std::size_t i : cycle.members) {
      if (stage_[i] == Stage::Done) continue;
      if (!waiting.contains(list_[i].path)) {
        stage_[i] = Stage::Done;
      } else if (last_[i] == number && stage_[i] == Stage::Wait) {
        // Nothing later carries its blobs: committed again, unless this cycle could send nothing.
        if (empty_pack) {
          VL_CHECK(engine_.record_failure(report_, list_[i].path, state::ErrorClass::Transient,
                                          "upload made no progress", size_of(list_[i]), mtime_of(list_[i])));
          stage_[i] = Stage::Done;
        } else {
          stage_[i] = Stage::Commit;
        }
      }
    }
    return true;
  }

  Engine& engine_;
  PackBuffers& buffers_;
  const std::vector<Change> list_;
  std::vector<Stage> stage_;
  std::vector<std::uint64_t> last_;  // the number of the last cycle whose commit held the change
  Report& report_;
  const int depth_;
  RemoteSide* const remote_;
  const std::function<void()>* before_last_;
  std::deque<Cycle> under_way_;
  std::unordered_set<std::string> carried_;  // the blobs planned into the packs under way
  std::set<std::string> unreadable_;         // sync paths whose content could not be read back unchanged
  std::uint64_t cycles_ = 0;
  int recommits_ = 0;
  Result<void> finish_;
};

Result<void> push_list(Engine& engine, PackBuffers& buffers, std::vector<Change> list, Report& report, int depth,
                       RemoteSide* remote, std::optional<Ahead> ahead, const std::function<void()>* before_last) {
  return Cycles(engine, buffers, std::move(list), report, depth, remote, before_last).run(std::move(ahead));
}

}  // namespace

Result<void> push_in_batches(Engine& engine, ChangeSource changes, Report& report, RemoteSide* remote) {
  Batcher batcher(engine, std::move(changes));
  PackBuffers buffers;
  // A commit sent ahead whose batch is never pushed (an earlier batch failed) is still awaited here; its
  // in-flight rows let the next pull recognise it as this device's own.
  std::optional<Ahead> ahead;
  // The two batches after the one being pushed, made ready meanwhile: the first goes as soon as the
  // current one has its last reply, the second gets ready while the server takes it.
  std::optional<Ready> next, after;
  Relay relay(engine);  // after them: ended first, it sends nothing more while they are awaited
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
      ahead = relay.send(*next);
      if (!next->failed && !batcher.done()) {
        after = batcher.take();
        make_ready(engine, *after);
        relay.queue(*after);
      }
    };
    VL_CHECK(push_list(engine, buffers, std::move(current.list), report, 0, remote, std::move(first), &send_next));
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
  PackBuffers buffers;
  return push_list(engine, buffers, std::move(list), report, depth, remote, std::nullopt, nullptr);
}

}  // namespace engine::local
