#include "engine/remote/fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "crypto/blob_key.hpp"
#include "hash/fastcdc.hpp"
#include "spans/spans.hpp"
#include "wire/base64.hpp"

namespace engine::remote {
namespace {

// The smallest piece a long ranged read is cut into.
constexpr std::uint64_t kSmallestPiece = std::uint64_t{1} << 20;

struct Job {
  std::string url;
  spans::Span span;
  std::vector<wire::BlobLocation> members;
};

using Pairs = std::vector<std::pair<std::string, Blob>>;

// Where the location lies in a body of `size` bytes read from `start`, if it lies wholly inside.
std::optional<std::pair<std::size_t, std::size_t>> place_of(const wire::BlobLocation& location, std::uint64_t start,
                                                             std::uint64_t size) {
  if (!location.offset || !location.length || *location.offset < start) return std::nullopt;
  const std::uint64_t from = *location.offset - start;
  if (*location.length > UINT64_MAX - from || from + *location.length > size) return std::nullopt;
  return std::pair{static_cast<std::size_t>(from), static_cast<std::size_t>(*location.length)};
}

// Whether the members may be decrypted where they lie and share the body: not when two of them share bytes
// (each must see its own ciphertext) or when the body is mostly bytes between blobs (it would outlive the
// read with them).
bool shares_body(const Job& job, std::uint64_t size) {
  std::vector<std::pair<std::size_t, std::size_t>> places;
  std::uint64_t sealed = 0;
  for (const auto& location : job.members) {
    const auto place = place_of(location, job.span.start, size);
    if (!place) return false;
    places.push_back(*place);
    sealed += place->second;
  }
  std::sort(places.begin(), places.end());
  for (std::size_t i = 1; i < places.size(); ++i) {
    if (places[i].first < places[i - 1].first + places[i - 1].second) return false;
  }
  return sealed >= size - size / 8;
}

Result<Pairs> run_job(transport::Transport& transport, const Job& job) {
  auto body = std::make_shared<transport::Bytes>(VL_TRY(transport.get_range(job.url, job.span.start, job.span.end)));
  if (body->size() != job.span.end - job.span.start) return error::Error::integrity("short ranged read");
  const bool in_place = shares_body(job, body->size());
  Pairs out;
  out.reserve(job.members.size());
  for (const auto& location : job.members) {
    const crypto::BlobKey key =
        VL_TRY(crypto::BlobKey::from_b64(location.key.value_or(""), location.nonce.value_or("")));
    const auto place = place_of(location, job.span.start, body->size());
    if (!place) return error::Error::integrity("blob " + error::excerpt(location.hash) + " lies outside its ranged read");
    const auto [from, length] = *place;
    Blob plain;
    if (in_place) {
      const std::span<std::uint8_t> sealed(body->data() + from, length);
      VL_CHECK(crypto::decrypt_into(key, sealed, sealed.first(length - std::min(length, crypto::kTagSize))));
      plain = Blob(body, from, length - crypto::kTagSize);
    } else {
      plain = VL_TRY(crypto::decrypt(key, std::span<const std::uint8_t>(body->data() + from, length)));
    }
    if (hash::hash_bytes(plain) != location.hash) {
      return error::Error::integrity("blob " + error::excerpt(location.hash) + " does not match");
    }
    out.emplace_back(location.hash, std::move(plain));
  }
  return out;
}

// Runs the jobs on up to `workers` scoped threads; the first failure wins and stops the others.
Result<void> run_jobs(transport::Transport& transport, std::vector<Job> jobs, std::size_t workers, Blobs& into) {
  std::mutex jobs_lock, results_lock, failure_lock;
  Pairs results;
  std::optional<error::Error> failure;
  auto worker = [&] {
    for (;;) {
      {
        std::lock_guard lock(failure_lock);
        if (failure) return;
      }
      std::optional<Job> job;
      {
        std::lock_guard lock(jobs_lock);
        if (jobs.empty()) return;
        job.emplace(std::move(jobs.back()));
        jobs.pop_back();
      }
      auto done = run_job(transport, *job);
      if (done.ok()) {
        std::lock_guard lock(results_lock);
        for (auto& pair : *done) results.push_back(std::move(pair));
      } else {
        std::lock_guard lock(failure_lock);
        if (!failure) failure = std::move(done).error();
      }
    }
  };
  const std::size_t count = std::min(std::max<std::size_t>(workers, 1), std::max<std::size_t>(jobs.size(), 1));
  {
    std::vector<std::jthread> threads;
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back(worker);
  }
  if (failure) return *failure;
  for (auto& [hash, bytes] : results) into[hash] = std::move(bytes);
  return {};
}

}  // namespace

FetchBounds stream_bounds(std::size_t group) {
  FetchBounds bounds;
  bounds.blob = hash::fastcdc::kMaximumMax;
  bounds.total = bounds.blob * std::max<std::size_t>(group, 1);
  return bounds;
}

Result<Blobs> fetch_blobs(transport::Transport& transport, std::string_view ns, const std::vector<std::string>& hashes,
                          std::size_t workers, const FetchBounds& bounds) {
  std::vector<std::string> wanted = hashes;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  Blobs blobs;
  for (std::size_t first = 0; first < wanted.size(); first += kLocateBatch) {
    const std::size_t last = std::min(wanted.size(), first + kLocateBatch);
    const std::vector<std::string> batch(wanted.begin() + static_cast<std::ptrdiff_t>(first),
                                         wanted.begin() + static_cast<std::ptrdiff_t>(last));
    const wire::LocateResponse reply = VL_TRY(transport.locate(ns, batch));
    if (!reply.missing.empty()) {
      return error::Error::integrity("blob " + error::excerpt(reply.missing.front()) + " is missing on the server");
    }
    // Every location counts, repeated ones too: each is read and decrypted on its own.
    std::uint64_t held = 0;
    for (const auto& location : reply.blobs) {
      const auto named = bounds.each.find(location.hash);
      const std::uint64_t most = named != bounds.each.end() ? named->second : bounds.blob;
      std::uint64_t plain = 0;
      if (location.inline_content) {
        const std::string& text = *location.inline_content;
        const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
        plain = (text.size() + 3) / 4 * 3 - std::min((text.size() + 3) / 4 * 3, pad);
      } else if (location.pack_key) {
        const std::uint64_t sealed = location.length.value_or(0);
        plain = sealed > crypto::kTagSize ? sealed - crypto::kTagSize : 0;
      }
      if (plain > most) {
        return error::Error::integrity("blob " + error::excerpt(location.hash) + " is longer than its file allows");
      }
      held = plain > UINT64_MAX - held ? UINT64_MAX : held + plain;
      if (held > bounds.total) {
        return error::Error::integrity("the blobs of one download exceed " + std::to_string(bounds.total) + " bytes");
      }
    }
    std::unordered_map<std::string, std::string> urls;
    for (const auto& pack : reply.packs) urls[pack.pack_key] = pack.url;
    std::vector<std::string> order;  // pack keys in first-seen order
    std::unordered_map<std::string, std::vector<wire::BlobLocation>> groups;
    for (const auto& location : reply.blobs) {
      if (location.inline_content) {
        auto bytes = wire::base64_decode(*location.inline_content);
        if (!bytes.ok()) {
          return error::Error::integrity("inline blob " + error::excerpt(location.hash) + ": " + bytes.error().message());
        }
        if (hash::hash_bytes(*bytes) != location.hash) {
          return error::Error::integrity("inline blob " + error::excerpt(location.hash) + " does not match");
        }
        blobs[location.hash] = Blob(bytes->begin(), bytes->end());
      } else if (location.pack_key) {
        auto [it, added] = groups.try_emplace(*location.pack_key);
        if (added) order.push_back(*location.pack_key);
        it->second.push_back(location);
      }
    }
    // Pieces small enough that each worker gets two or more: a fetch ends with its slowest read, and one
    // read per worker would leave the others idle behind it.
    const std::uint64_t piece =
        std::clamp<std::uint64_t>(held / (2 * std::max<std::size_t>(workers, 1)), kSmallestPiece, spans::kPieceBytes);
    std::vector<Job> jobs;
    for (const auto& key : order) {
      const auto url = urls.find(key);
      if (url == urls.end()) return error::Error::integrity("no URL for pack " + error::excerpt(key));
      const auto& group = groups[key];
      std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
      ranges.reserve(group.size());
      for (const auto& location : group) ranges.emplace_back(location.offset.value_or(0), location.length.value_or(0));
      for (auto& span : spans::merge(ranges)) {
        // Read through small gaps, but never mostly gap: each read of such a span would hold far more
        // than its blobs (the gaps may grow by a fifth with every blob that joins).
        std::uint64_t wanted_bytes = 0;
        for (std::size_t member : span.members) wanted_bytes += ranges[member].second;
        if (span.members.size() > 1 && span.end - span.start > 2 * wanted_bytes + spans::kMaxGap) {
          for (std::size_t member : span.members) {
            const auto [offset, length] = ranges[member];
            jobs.push_back(Job{url->second, spans::Span{{member}, offset, offset + length}, {group[member]}});
          }
          continue;
        }
        // A pack's blobs lie end to end, so one span can be a whole pack: pieces of it keep every worker busy.
        for (auto& part : spans::split(span, ranges, piece)) {
          Job job{url->second, std::move(part), {}};
          for (std::size_t member : job.span.members) job.members.push_back(group[member]);
          jobs.push_back(std::move(job));
        }
      }
    }
    VL_CHECK(run_jobs(transport, std::move(jobs), workers, blobs));
  }
  for (const auto& hash : wanted) {
    if (!blobs.contains(hash)) return error::Error::integrity("blob " + hash + " was not returned");
  }
  return blobs;
}

Result<void> ContentWriter::write(std::span<const std::uint8_t> bytes) {
  // Disk writes are started in steps of this many bytes: large requests, yet the disk busy early.
  constexpr std::uint64_t kWritebackStep = std::uint64_t{4} << 20;
  const std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error::Error::io(errno);
    data += n;
    size -= static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
  if (written_ - started_ >= kWritebackStep) {
    // Only started, never awaited here: waiting would take a write failure away from the flush.
    (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                            SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }
  return {};
}

Result<void> ContentWriter::append(const std::vector<std::span<const std::uint8_t>>& pieces) {
  // Below this much a second thread costs more than it saves.
  constexpr std::size_t kHashApart = std::size_t{1} << 20;
  std::size_t total = 0;
  for (const auto piece : pieces) total += piece.size();
  const auto hash_all = [&] {
    for (const auto piece : pieces) hasher_.update(piece);
  };
  if (total < kHashApart) hash_all();
  auto hashed = total < kHashApart ? std::future<void>() : std::async(std::launch::async, hash_all);
  Result<void> written;
  for (const auto piece : pieces) {
    written = write(piece);
    if (!written.ok()) break;
  }
  if (hashed.valid()) hashed.wait();
  return written;
}

Result<void> stream_chunks(const FetchGroup& fetch, const std::vector<std::string>& hashes, std::size_t group,
                           bool overlap, ContentWriter& out, const GroupWritten& written) {
  group = std::max<std::size_t>(group, 1);
  const auto start = [&](std::size_t first) {
    std::vector<std::string> wanted(hashes.begin() + static_cast<std::ptrdiff_t>(first),
                                    hashes.begin() + static_cast<std::ptrdiff_t>(std::min(hashes.size(), first + group)));
    return std::async(overlap ? std::launch::async : std::launch::deferred,
                      [&fetch, wanted = std::move(wanted)] { return fetch(wanted); });
  };
  // A failure leaves the download in flight to finish before the group's bytes go.
  std::future<Result<Blobs>> next;
  if (!hashes.empty()) next = start(0);
  for (std::size_t first = 0; first < hashes.size(); first += group) {
    const Blobs blobs = VL_TRY(next.get());
    if (first + group < hashes.size()) next = start(first + group);
    std::vector<std::span<const std::uint8_t>> pieces;
    for (std::size_t i = first; i < std::min(hashes.size(), first + group); ++i) {
      const auto found = blobs.find(hashes[i]);
      if (found == blobs.end()) return error::Error::integrity("blob " + hashes[i] + " missing");
      pieces.emplace_back(found->second);
    }
    VL_CHECK(out.append(pieces));
    if (written && first + group < hashes.size()) VL_CHECK(written(out.written()));
  }
  return {};
}

Result<void> stream_chunks(transport::Transport& transport, std::string_view ns, const std::vector<std::string>& hashes,
                           std::size_t group, std::size_t workers, ContentWriter& out) {
  const FetchGroup fetch = [&](const std::vector<std::string>& wanted) {
    return fetch_blobs(transport, ns, wanted, workers, stream_bounds(group));
  };
  return stream_chunks(fetch, hashes, group, true, out);
}

}  // namespace engine::remote
