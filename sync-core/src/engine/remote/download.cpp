// Placing the files and links of a pull: placeholders in on-demand mode, else downloads written through a
// temporary name beside the target, verified against the entry's hash, flushed, dated and renamed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/outcomes/outcomes.hpp"
#include "engine/remote/fetch.hpp"
#include "engine/remote/remote.hpp"
#include "fsutil/files.hpp"
#include "fsutil/root.hpp"
#include "paths/utf8.hpp"
#include "transport/http/transport.hpp"
#include "wire/base64.hpp"
#include "wire/rfc3339.hpp"

namespace engine::remote {
namespace {

bool large(const wire::RemoteFile& entry) { return entry.size.value_or(0) > kBatchBytes; }

// Failures of a batch fetch that end the pull rather than the batch's entries.
bool ends_pull(const error::Error& failure) {
  if (failure.is_state()) return true;
  if (failure.kind() != error::Error::Kind::Transport) return false;
  const auto& transport = failure.transport_error();
  if (transport.kind() != error::TransportError::Kind::Http) return true;
  return transport.status() == 401 || transport.status() >= 500;
}

std::optional<state::Conflict> case_clash_at(const std::vector<state::Conflict>& conflicts, std::string_view path) {
  for (const auto& conflict : conflicts) {
    if (conflict.kind == state::ConflictKind::CaseClash && conflict.path == path) return conflict;
  }
  return std::nullopt;
}

Result<std::string> decode_inline(const std::string& text) {
  auto bytes = wire::base64_decode(text);
  if (!bytes.ok()) return error::Error::integrity(bytes.error().message());
  return std::move(bytes).value();
}

// A temporary file in the target's folder, removed unless released.
struct TempFile {
  int dir;
  std::string name;
  bool armed = true;
  ~TempFile() {
    if (armed) ::unlinkat(dir, name.c_str(), 0);
  }
};

Result<void> install_placeholder(Engine& engine, const wire::RemoteFile& entry, Report& report) {
  if (!entry.hash) return error::Error::integrity(entry.path + " has no hash");
  const fsutil::Root tree = VL_TRY(fsutil::Root::open(engine.root));
  // Its folders exist locally, as for a download: a placeholder whose folder is missing would read as
  // removed with that folder. Where they cannot be made, the entry waits.
  VL_TRY(tree.parent(entry.path, true));
  if (const auto local = VL_TRY(tree.stat(entry.path))) {
    if (local->kind == wire::Kind::File) {
      auto hash = local_content_hash(engine, entry.path);
      if (hash.ok() && *hash == *entry.hash) return record_download(engine, entry, *local);
    }
    const auto row = VL_TRY(engine.state.file(entry.path));
    // An unchanged file or link goes (a link holds nothing of its own); anything else is kept as a copy.
    if (row && row->materialized && local->kind != wire::Kind::Dir && VL_TRY(unchanged_since_base(engine, *row, *local))) {
      const fsutil::Parent parent = VL_TRY(tree.parent(entry.path));
      if (::unlinkat(parent.dir.get(), parent.name.c_str(), 0) != 0) return error::Error::io(errno);
    } else {
      VL_TRY(make_conflict_copy(engine, entry.path, state::ConflictKind::Conflict, report));
    }
  }
  VL_CHECK(engine.state.put_file(state::FileRecord{
      .path = entry.path,
      .file_id = entry.file_id,
      .kind = entry.kind,
      .inode = std::nullopt,
      .base_hash = entry.hash,
      .base_version = entry.version,
      .base_mtime = wire::parse_rfc3339_nanos(entry.mtime),
      .base_size = entry.size,
      .remote_version = entry.version,
      .remote_hash = entry.hash,
      .materialized = false,
  }));
  if (entry.chunks && !entry.chunks->empty()) {
    VL_CHECK(engine.state.put_chunk_list(entry.file_id, entry.version, *entry.hash, *entry.chunks));
  }
  report.placeholders.push_back(entry.path);
  return {};
}

// Writes the entry's verified content to the temporary file.
Result<void> write_content(Engine& engine, const wire::RemoteFile& entry, const Blobs& blobs, const fsutil::Parent& parent,
                           const std::string& temp) {
  const std::string& expected = *entry.hash;
  const auto mismatch = [&] { return error::Error::integrity(entry.path + " does not match its hash"); };
  if (entry.kind == wire::Kind::Symlink) {
    std::string target;
    if (entry.inline_content) {
      target = VL_TRY(decode_inline(*entry.inline_content));
    } else {
      const auto blob = blobs.find(expected);
      if (blob == blobs.end()) return error::Error::integrity("symlink target missing");
      target.assign(blob->second.begin(), blob->second.end());
    }
    if (hash::hash_bytes(target) != expected) return mismatch();
    if (!paths::is_utf8(target)) return error::Error::integrity("symlink target is not UTF-8");
    if (::symlinkat(target.c_str(), parent.dir.get(), temp.c_str()) != 0) return error::Error::io(errno);
    return {};
  }

  const fsutil::UniqueFd fd(
      ::openat(parent.dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return error::Error::io(errno);
  ContentWriter out(fd.get());
  bool checked = false;  // the content was checked against the file's hash where it was fetched
  if (entry.inline_content) {
    VL_CHECK(out.append(VL_TRY(decode_inline(*entry.inline_content))));
  } else if (large(entry)) {
    // Never held whole in memory: a few chunks at a time.
    VL_CHECK(stream_chunks(*engine.transport, engine.name, blob_hashes(entry), kStreamGroup,
                           engine.options.download_workers, out));
  } else if (const auto hashes = blob_hashes(entry); hashes.size() == 1 && hashes[0] == expected) {
    // One blob named by the file's own hash, checked against it when it was fetched.
    const auto blob = blobs.find(expected);
    if (blob == blobs.end()) return error::Error::integrity("blob " + expected + " missing");
    VL_CHECK(out.write(blob->second));
    checked = true;
  } else {
    std::vector<std::span<const std::uint8_t>> pieces;
    for (const auto& hash : hashes) {
      const auto blob = blobs.find(hash);
      if (blob == blobs.end()) return error::Error::integrity("blob " + hash + " missing");
      pieces.emplace_back(blob->second);
    }
    VL_CHECK(out.append(pieces));
  }
  if (!checked && out.hex() != expected) return mismatch();
  if (::fsync(fd.get()) != 0) return error::Error::io(errno);
  if (const auto mtime = wire::parse_rfc3339_nanos(entry.mtime)) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, fsutil::from_ns(*mtime)};
    if (::futimens(fd.get(), times) != 0) return error::Error::io(errno);
  }
  return {};
}

Result<void> download_one(Engine& engine, const wire::RemoteFile& entry, const Blobs& blobs,
                          const std::vector<state::Conflict>& conflicts, Report& report) {
  if (!entry.hash) return error::Error::integrity(entry.path + " has no hash");
  const fsutil::Root tree = VL_TRY(fsutil::Root::open(engine.root));
  std::string target = entry.path;
  bool recording = true;
  if (const auto clash = case_clash_at(conflicts, entry.path)) {
    if (clash->copy_path.empty() || VL_TRY(tree.stat(clash->copy_path))) return {};
    target = clash->copy_path;
    recording = false;
  } else if (!VL_TRY(engine.state.file(entry.path))) {
    if (const auto found = find_case_clash(engine, entry.path)) {
      const auto diverted = VL_TRY(divert_case_clash(engine, entry, *found, report));
      if (!diverted) return {};
      target = *diverted;
      recording = false;
    }
  }

  const fsutil::Parent parent = VL_TRY(tree.parent(target, true));
  TempFile temp{parent.dir.get(), fsutil::temp_name(".vl-")};
  VL_CHECK(write_content(engine, entry, blobs, parent, temp.name));

  if (recording) {
    VL_CHECK(restore_write_access(engine, entry.file_id, entry.path));
    const auto row = VL_TRY(engine.state.file(entry.path));
    if (const auto local = VL_TRY(fsutil::stat_at(parent.at()))) {
      const bool replace = row && VL_TRY(unchanged_since_base(engine, *row, *local));
      if (!replace) {
        auto hash = local->kind == entry.kind ? local_content_hash(engine, entry.path) : Result<std::string>(std::string());
        if (hash.ok() && *hash == *entry.hash) return record_download(engine, entry, *local);
        VL_TRY(make_conflict_copy(engine, entry.path, state::ConflictKind::Conflict, report));
      }
    }
  }
  if (::renameat(parent.dir.get(), temp.name.c_str(), parent.dir.get(), parent.name.c_str()) != 0) {
    return error::Error::io(errno);
  }
  temp.armed = false;
  if (recording) {
    const auto placed = VL_TRY(fsutil::stat_at(parent.at()));
    if (!placed) return error::Error::integrity("downloaded file vanished");
    VL_CHECK(record_download(engine, entry, *placed));
  }
  report.downloaded.push_back(target);
  return {};
}

// The blobs of the batch's entries; nothing to fetch costs no request. No blob may be longer than the
// largest file that needs it, and all of them together no longer than a batch.
Result<void> fetch_batch(Engine& engine, const std::vector<const wire::RemoteFile*>& batch, Blobs& into) {
  std::vector<std::string> hashes;
  FetchBounds bounds;
  bounds.total = kBatchBytes;
  for (const auto* entry : batch) {
    if (entry->inline_content || large(*entry)) continue;
    const std::uint64_t most = entry->size.value_or(kBatchBytes);
    for (auto& hash : blob_hashes(*entry)) {
      auto [it, added] = bounds.each.try_emplace(hash, most);
      if (!added) it->second = std::max(it->second, most);
      hashes.push_back(std::move(hash));
    }
  }
  if (hashes.empty()) return {};
  into = VL_TRY(fetch_blobs(*engine.transport, engine.name, hashes, engine.options.download_workers, bounds));
  return {};
}

}  // namespace

Result<void> record_download(Engine& engine, const wire::RemoteFile& entry, const fsutil::LocalMeta& meta) {
  VL_CHECK(engine.state.put_file(state::FileRecord{
      .path = entry.path,
      .file_id = entry.file_id,
      .kind = entry.kind,
      .inode = meta.inode,
      .base_hash = entry.hash,
      .base_version = entry.version,
      .base_mtime = meta.mtime,
      .base_size = meta.size,
      .remote_version = entry.version,
      .remote_hash = entry.hash,
      .materialized = true,
      .base_ctime = meta.ctime,
  }));
  if (entry.hash && entry.chunks && !entry.chunks->empty()) {
    VL_CHECK(engine.state.put_chunk_list(entry.file_id, entry.version, *entry.hash, *entry.chunks));
  }
  return sync_read_only(engine, entry);
}

Result<void> record_folder(Engine& engine, const wire::RemoteFile& entry, const fsutil::LocalMeta& meta) {
  return engine.state.put_file(state::FileRecord{
      .path = entry.path,
      .file_id = entry.file_id,
      .kind = wire::Kind::Dir,
      .inode = meta.inode,
      .base_hash = std::nullopt,
      .base_version = entry.version,
      .base_mtime = meta.mtime,
      .base_size = 0,
      .remote_version = entry.version,
      .remote_hash = std::nullopt,
      .materialized = true,
      .base_ctime = meta.ctime,
  });
}

Result<void> download_files(Engine& engine, const std::vector<wire::RemoteFile>& entries, Report& report) {
  std::vector<const wire::RemoteFile*> downloads;
  std::vector<state::Conflict> conflicts = VL_TRY(engine.state.conflicts());
  if (!engine.options.on_demand) {
    for (const auto& entry : entries) downloads.push_back(&entry);
  } else {
    std::vector<const wire::RemoteFile*> placeholders;
    for (const auto& entry : entries) {
      bool download = case_clash_at(conflicts, entry.path).has_value();
      if (!download && !VL_TRY(engine.state.file(entry.path))) download = find_case_clash(engine, entry.path).has_value();
      if (!download) download = entry.kind == wire::Kind::Symlink || entry.path == ".syncignore";
      (download ? downloads : placeholders).push_back(&entry);
    }
    for (const auto* entry : placeholders) {
      VL_CHECK(finish_pending(engine, *entry, install_placeholder(engine, *entry, report), report));
    }
  }

  // Batches of about 64 MiB of declared content; inline and very large entries go alone.
  std::vector<std::vector<const wire::RemoteFile*>> batches;
  std::vector<const wire::RemoteFile*> open;
  std::uint64_t open_bytes = 0;
  for (const auto* entry : downloads) {
    if (entry->inline_content || large(*entry)) {
      batches.push_back({entry});
      continue;
    }
    const std::uint64_t size = entry->size.value_or(0);
    if (!open.empty() && open_bytes + size > kBatchBytes) {
      batches.push_back(std::move(open));
      open.clear();
      open_bytes = 0;
    }
    open.push_back(entry);
    open_bytes += size;
  }
  if (!open.empty()) batches.push_back(std::move(open));

  // Fetches the blobs of some entries and places them; a fetch failure of a kind that does not end the
  // pull fails those entries.
  const auto place = [&](const std::vector<const wire::RemoteFile*>& entries, bool alone) -> Result<bool> {
    Blobs blobs;
    if (auto fetched = fetch_batch(engine, entries, blobs); !fetched.ok()) {
      if (ends_pull(fetched.error())) return std::move(fetched).error();
      if (!alone) return false;
      // A refusal (HTTP 403) stays what it is, so that the entries are retried as a permission failure.
      const bool refused = fetched.error().kind() == error::Error::Kind::Transport &&
                           fetched.error().transport_error().kind() == error::TransportError::Kind::Http &&
                           fetched.error().transport_error().status() == 403;
      const Result<void> failed = refused ? fetched.error() : error::Error::invalid(fetched.error().to_string());
      for (const auto* entry : entries) VL_CHECK(finish_pending(engine, *entry, failed, report));
      return true;
    }
    for (const auto* entry : entries) {
      // State may have moved on between entries (a conflict recorded just now).
      conflicts = VL_TRY(engine.state.conflicts());
      VL_CHECK(finish_pending(engine, *entry, download_one(engine, *entry, blobs, conflicts, report), report));
    }
    return true;
  };
  for (const auto& batch : batches) {
    if (VL_TRY(place(batch, batch.size() == 1))) continue;
    // One bad blob (or a batch larger than its files declared) must not hold back the files that do not
    // need it: each file is fetched on its own, and only those whose own blobs fail wait for a retry.
    for (const auto* entry : batch) VL_TRY(place({entry}, true));
  }
  return {};
}

}  // namespace engine::remote
