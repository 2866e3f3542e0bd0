/*
 * Hashes a file in one pass, either as a whole or together with its content-defined chunks, chosen
 * by size. For chunks, Pipeline's calling thread reads blocks into a ring of slots and finds cuts
 * in file order, one thread feeds the whole-file hash, and workers scan blocks for cut candidates
 * and hash finished chunks. A block's slot is reused only when all these stages are done with it.
 * Progress is shared under one mutex, while block bytes are read without it.
 */
#include "hash/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hash/blake3.hpp"

namespace hash {
namespace {

// Owns a descriptor and closes it on scope exit; copying is deleted so that no two objects close
// the same one.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The caller must close the returned descriptor. The read-ahead advice is only a hint, so its
// result is ignored.
Result<int> open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error::Error::io(errno);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

// Fills buf up to size bytes; fewer only at the end of the file.
Result<std::size_t> read_full(int fd, std::uint8_t* buf, std::size_t size) {
  // read may return less than asked before the end. Filling the buffer regardless keeps every
  // block but the last at full size, which the offset arithmetic in Pipeline relies on.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error::Error::io(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<Digest> digest_whole(int fd) {
  std::vector<std::uint8_t> buf(kReadSize);
  Hasher whole;
  for (;;) {
    const std::size_t n = VL_TRY(read_full(fd, buf.data(), buf.size()));
    if (n == 0) break;
    whole.update(buf.data(), n);
  }
  return Digest{whole.hex(), std::nullopt};
}

// The gear hash at a position depends only on the 64 bytes ending there (older bytes are shifted out),
// so the cut candidates of every read block can be found in parallel, each block warmed up with the 63
// bytes before it. Only the first 63 positions after a chunk's minimum see a hash that started within
// the chunk; the resolver computes those exactly and takes the rest from the candidate lists, which gives
// exactly the cuts of fastcdc::cut.
class Pipeline {
 public:
  // The ring holds two maximum-size chunks, rounded up to blocks, plus the slack. The worker count
  // is 1 to 5: 8 hardware threads clamp to 6 and give 5, and an unknown count of 0 clamps to 2 and
  // gives 1.
  Pipeline(int fd, const fastcdc::Params& params)
      : fd_(fd),
        p_(params),
        slots_(2 * ((params.maximum + kReadSize - 1) / kReadSize) + kSlack),
        workers_wanted_(std::clamp<unsigned>(std::thread::hardware_concurrency(), 2, 6) - 1) {
    for (auto& s : slots_) s.buf = std::make_unique<std::uint8_t[]>(kWarm + kReadSize);
  }

  Result<Digest> run();

 private:
  static constexpr std::size_t kWarm = 63;
  // Reads beyond the two maximum-size chunks the cut search and the chunk hashing need at least; they
  // keep the stages from waiting on each other.
  static constexpr std::size_t kSlack = 16;
  static constexpr std::uint8_t kFlagS = 1, kFlagL = 2;

  struct Candidate {
    std::uint64_t offset;
    std::uint8_t flags;
  };
  // `size`, `scanned`, `pending_chunks` and `candidates` change under mu_. The bytes are written
  // before the block is announced and stay unchanged until it is released, so threads may read
  // them unlocked.
  struct Slot {
    std::unique_ptr<std::uint8_t[]> buf;  // kWarm bytes before the block, then the block
    std::size_t size = 0;
    bool scanned = false;
    int pending_chunks = 0;
    std::vector<Candidate> candidates;
    const std::uint8_t* data() const { return buf.get() + kWarm; }
  };
  struct Task {
    bool scan;
    std::uint64_t index;  // block to scan, or chunk to hash
  };

  // Valid only for blocks from blocks_released_ up to the one being read; an older number would
  // land on a slot that has been reused.
  Slot& slot(std::uint64_t block) { return slots_[block % slots_.size()]; }
  std::uint64_t block_start(std::uint64_t block) const { return block * kReadSize; }
  std::uint8_t byte_at(std::uint64_t offset) { return slot(offset / kReadSize).data()[offset % kReadSize]; }

  void scan(std::uint64_t block);
  void hash_chunk(std::uint64_t index);
  void whole_loop();
  void worker_loop();
  bool resolve_one();
  void release_blocks();
  void fail(error::Error e);

  const int fd_;
  const fastcdc::Params p_;
  std::vector<Slot> slots_;
  const unsigned workers_wanted_;

  std::mutex mu_;
  std::condition_variable main_cv_, whole_cv_, work_cv_;
  // Block counts, with released <= whole <= read at all times.
  std::uint64_t blocks_read_ = 0, blocks_released_ = 0, blocks_whole_ = 0;
  std::uint64_t bytes_read_ = 0;
  bool eof_ = false, stop_ = false;
  std::optional<error::Error> error_;
  std::deque<Task> tasks_;
  std::size_t tasks_running_ = 0;
  std::deque<ChunkRef> chunks_;  // element addresses stay put while the list grows
  std::uint64_t next_cut_ = 0;   // start of the next chunk to find
  Hasher whole_;
};

void Pipeline::scan(std::uint64_t block) {
  Slot& s = slot(block);
  const auto& g = fastcdc::gear();
  // A hash that clears either mask also clears their common bits, so one test rejects most
  // positions. It can let too much through: with masks 011 and 110, hash 101 clears the common bit
  // 010 but neither mask, so the flags are worked out afterwards.
  const std::uint64_t ms = p_.mask_s, ml = p_.mask_l, common = ms & ml;
  const std::uint64_t base = block_start(block);
  std::uint64_t h = 0;
  const std::uint8_t* warm = s.buf.get();
  // Block 0 is warmed with zeros, which is harmless: the resolver uses no candidate whose 64-byte
  // window starts before the chunk.
  for (std::size_t i = 0; i < kWarm; ++i) h = (h << 1) + g[warm[i]];
  const std::uint8_t* d = s.data();
  std::vector<Candidate> found;
  for (std::size_t i = 0; i < s.size; ++i) {
    h = (h << 1) + g[d[i]];
    if ((h & common) == 0) [[unlikely]] {
      const std::uint8_t flags = ((h & ms) == 0 ? kFlagS : 0) | ((h & ml) == 0 ? kFlagL : 0);
      if (flags) found.push_back({base + i, flags});
    }
  }
  std::lock_guard lock(mu_);
  s.candidates = std::move(found);
  s.scanned = true;
}

void Pipeline::hash_chunk(std::uint64_t index) {
  ChunkRef* c;
  {
    // The lock covers the lookup, since the resolver may be appending to the deque. The reference
    // stays valid afterwards, and offset and length no longer change.
    std::lock_guard lock(mu_);
    c = &chunks_[index];
  }
  Hasher h;
  std::uint64_t at = c->offset;
  const std::uint64_t end = c->offset + c->length;
  while (at < end) {
    const std::uint64_t block = at / kReadSize;
    const std::size_t from = at % kReadSize;
    // Takes what is left of the chunk or of the block, whichever is less. With R for kReadSize, a
    // chunk of 30 bytes at R - 10 takes 10 bytes from block 0, then 20 from block 1.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, kReadSize - from));
    h.update(slot(block).data() + from, n);
    at += n;
  }
  std::string hex = h.hex();
  std::lock_guard lock(mu_);
  c->hash = std::move(hex);
  // Undoes, over the same range of blocks, the count resolve_one raised; at zero the chunk no
  // longer holds them.
  for (std::uint64_t b = c->offset / kReadSize; b * kReadSize < end; ++b) --slot(b).pending_chunks;
}

void Pipeline::whole_loop() {
  for (;;) {
    const Slot* s;
    {
      std::unique_lock lock(mu_);
      whole_cv_.wait(lock, [&] { return stop_ || blocks_whole_ < blocks_read_ || eof_; });
      // Being caught up here means the end was reached, because the wait ends only on a stop, a
      // new block or eof_. The last block and eof_ are published under one lock, so that block
      // isn't missed.
      if (stop_ || blocks_whole_ == blocks_read_) return;
      s = &slot(blocks_whole_);
    }
    whole_.update(s->data(), s->size);
    std::lock_guard lock(mu_);
    ++blocks_whole_;
    main_cv_.notify_one();
  }
}

void Pipeline::worker_loop() {
  for (;;) {
    Task t;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and nothing left to do
      t = tasks_.front();
      tasks_.pop_front();
      ++tasks_running_;
    }
    if (t.scan) {
      scan(t.index);
    } else {
      hash_chunk(t.index);
    }
    std::lock_guard lock(mu_);
    --tasks_running_;
    main_cv_.notify_one();
  }
}

// Finds the next cut, when the bytes and candidates it needs are there. Called with mu_ held.
bool Pipeline::resolve_one() {
  const std::uint64_t s = next_cut_;
  const std::uint64_t available = bytes_read_ - s;
  if (available == 0) return false;
  // A cut may lie anywhere up to the maximum, so before the end of the file that many bytes must
  // be present; otherwise the cut would depend on how far reading had got.
  if (!eof_ && available < p_.maximum) return false;
  const std::uint64_t n = std::min<std::uint64_t>(available, p_.maximum);
  for (std::uint64_t b = s / kReadSize; block_start(b) < s + n; ++b) {
    if (!slot(b).scanned) return false;
  }
  // Without a match the chunk takes all n bytes: the maximum, or the rest of the file. A rest no
  // longer than the minimum isn't searched at all.
  std::uint64_t len = n;
  if (n > p_.minimum) {
    const std::uint64_t center = std::min<std::uint64_t>(p_.average, n);
    // Positions from q0 to lim_s are tested with mask_s, later ones with mask_l. Each limit is
    // rounded down to even, 7 to 6, and changing that would move cuts. For a minimum of 256 KiB,
    // q0 is 262144 and the exact part ends before 262207.
    const std::uint64_t q0 = 2 * (p_.minimum / 2), lim_s = 2 * (center / 2), lim_l = 2 * (n / 2);
    const auto& g = fastcdc::gear();
    std::uint64_t h = 0;
    bool found = false;
    const std::uint64_t exact_end = std::min(q0 + kWarm, lim_l);
    for (std::uint64_t q = q0; q < exact_end; ++q) {
      h = (h << 1) + g[byte_at(s + q)];
      if ((h & (q < lim_s ? p_.mask_s : p_.mask_l)) == 0) {
        // The byte at q is not part of this chunk; it becomes the first byte of the next one.
        len = q;
        found = true;
        break;
      }
    }
    for (std::uint64_t b = (s + exact_end) / kReadSize; !found && block_start(b) < s + lim_l; ++b) {
      const auto& list = slot(b).candidates;
      // The first block's list may begin before the exact part ends, or even before this chunk, so
      // those entries are skipped. Offsets are in ascending order because scan appends them that
      // way.
      auto from = std::lower_bound(list.begin(), list.end(), s + exact_end,
                                   [](const Candidate& c, std::uint64_t at) { return c.offset < at; });
      for (auto it = from; it != list.end(); ++it) {
        const Candidate& c = *it;
        const std::uint64_t q = c.offset - s;
        if (q >= lim_l) break;
        if (c.flags & (q < lim_s ? kFlagS : kFlagL)) {
          len = q;
          found = true;
          break;
        }
      }
    }
  }
  chunks_.push_back(ChunkRef{{}, s, len});
  // The blocks are held before mu_ is let go, so release_blocks can't free them while the hash
  // task waits.
  for (std::uint64_t b = s / kReadSize; block_start(b) < s + len; ++b) ++slot(b).pending_chunks;
  tasks_.push_front({false, chunks_.size() - 1});  // oldest work first: it frees blocks
  work_cv_.notify_one();
  next_cut_ = s + len;
  return true;
}

// Frees the oldest blocks that every stage is done with. Called with mu_ held.
void Pipeline::release_blocks() {
  while (blocks_released_ < blocks_read_) {
    Slot& s = slot(blocks_released_);
    // Blocks are freed strictly in order, so one that is still needed holds back all later ones.
    // The last condition keeps a block that reaches past next_cut_, since its end belongs to a
    // chunk not yet cut.
    if (blocks_whole_ <= blocks_released_ || !s.scanned || s.pending_chunks != 0 ||
        block_start(blocks_released_) + s.size > next_cut_) {
      return;
    }
    // Must be reset, or resolve_one would take the slot's next block as already scanned.
    s.scanned = false;
    s.candidates.clear();
    s.size = 0;
    ++blocks_released_;
  }
}

// Takes mu_ itself, so it must be called without it. The first error is kept, and queued tasks are
// dropped so that the workers leave at once.
void Pipeline::fail(error::Error e) {
  std::lock_guard lock(mu_);
  if (!error_) error_ = std::move(e);
  stop_ = true;
  tasks_.clear();
  whole_cv_.notify_all();
  work_cv_.notify_all();
}

Result<Digest> Pipeline::run() {
  std::vector<std::thread> threads;
  threads.emplace_back([this] { whole_loop(); });
  for (unsigned i = 0; i < workers_wanted_; ++i) threads.emplace_back([this] { worker_loop(); });

  std::uint8_t tail[kWarm] = {};  // the last 63 bytes read so far
  for (;;) {
    std::unique_lock lock(mu_);
    release_blocks();
    while (resolve_one()) {
    }
    if (eof_ && next_cut_ == bytes_read_ && tasks_.empty() && tasks_running_ == 0 && blocks_whole_ == blocks_read_) {
      break;
    }
    if (!eof_ && blocks_read_ - blocks_released_ < slots_.size()) {
      const std::uint64_t block = blocks_read_;
      Slot& s = slot(block);
      // Reading needs no lock: no other thread looks at this slot until blocks_read_ counts it and
      // its scan task is queued.
      lock.unlock();
      std::memcpy(s.buf.get(), tail, kWarm);
      auto got = read_full(fd_, s.buf.get() + kWarm, kReadSize);
      if (!got) {
        fail(std::move(got).error());
        break;
      }
      const std::size_t n = *got;
      if (n >= kWarm) {
        std::memcpy(tail, s.data() + n - kWarm, kWarm);
      } else {
        // A short block doesn't fill the tail alone: for n = 3 the oldest 3 bytes drop out, 60
        // move forward and the 3 new ones follow.
        std::memmove(tail, tail + n, kWarm - n);
        std::memcpy(tail + kWarm - n, s.data(), n);
      }
      lock.lock();
      // A file ending exactly on a block boundary is noticed by the next read, which returns 0 and
      // adds no block.
      if (n < kReadSize) eof_ = true;
      if (n > 0) {
        s.size = n;
        bytes_read_ += n;
        ++blocks_read_;
        tasks_.push_back({true, block});
        work_cv_.notify_one();
      }
      whole_cv_.notify_one();
      continue;
    }
    // Reached when the ring is full or the file has been read. Each wake-up runs the whole loop
    // again, so a spurious one does no harm.
    main_cv_.wait(lock);
  }
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    whole_cv_.notify_all();
    work_cv_.notify_all();
  }
  // After the joins error_, whole_ and chunks_ can be read without the lock. Chunks are in file
  // order whatever order their hashing ended in, and an empty file gives an empty list.
  for (auto& t : threads) t.join();
  if (error_) return *error_;
  return Digest{whole_.hex(), std::vector<ChunkRef>(chunks_.begin(), chunks_.end())};
}

}  // namespace

std::optional<fastcdc::Params> chunk_tier(std::uint64_t size) {
  constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;
  if (size <= kWholeFileLimit) return std::nullopt;
  std::uint64_t average = 4 * MiB;
  // Upper bounds are inclusive: exactly 2 GiB still averages 1 MiB. A 3 GiB file averages 2 MiB,
  // with chunks from 512 KiB to 8 MiB.
  if (size <= std::uint64_t{1} << 31) {
    average = 1 * MiB;
  } else if (size <= std::uint64_t{1} << 32) {
    average = 2 * MiB;
  }
  return fastcdc::Params::make(average / 4, average, average * 4, 1).value();
}

Result<Digest> digest_chunked(const std::filesystem::path& path, const fastcdc::Params& params) {
  Fd fd(VL_TRY(open_for_reading(path)));
  return Pipeline(fd.get(), params).run();
}

Result<Digest> digest_file(const std::filesystem::path& path, std::uint64_t size) {
  Fd fd(VL_TRY(open_for_reading(path)));
  return digest_fd(fd.get(), size);
}

// `size` only picks the method; the bytes are read from the descriptor's current position to the
// end. The descriptor stays open and remains the caller's.
Result<Digest> digest_fd(int fd, std::uint64_t size) {
  if (size > kChunkLimit) return error::Error::io_message("file too large to chunk");
  const auto tier = chunk_tier(size);
  if (!tier) return digest_whole(fd);
  return Pipeline(fd, *tier).run();
}

}  // namespace hash
