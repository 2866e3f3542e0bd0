// Version restore.
#include "engine/restore/restore.hpp"

#include "engine/remote/remote.hpp"
#include "transport/http/transport.hpp"

namespace engine::restore {

// A record without a file id falls through to the tombstone; with neither, the path is answered
// with an invalid-request error.
Result<std::string> file_id_for(Engine& engine, std::string_view path) {
  const auto record = VL_TRY(engine.state.file(path));
  if (record && record->file_id) return *record->file_id;
  auto tombstone = VL_TRY(engine.state.tombstone(path));
  if (tombstone) return *std::move(tombstone);
  return error::Error::invalid(std::string(path) + " is not synced");
}

Result<std::vector<wire::RemoteFile>> restore_ancestors(Engine& engine, std::string_view path) {
  std::vector<std::string_view> ancestors;
  // Cuts at each slash from the right, so "a/b/c" gives "a/b" and then "a". A slash at position 0
  // ends the loop, which also keeps cut - 1 from wrapping.
  for (auto cut = path.rfind('/'); cut != std::string_view::npos && cut > 0; cut = path.rfind('/', cut - 1)) {
    ancestors.push_back(path.substr(0, cut));
  }
  std::vector<wire::RemoteFile> restored;
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    const auto record = VL_TRY(engine.state.file(*it));
    if (record && record->file_id) continue;
    const auto file_id = VL_TRY(engine.state.tombstone(*it));
    if (!file_id) continue;
    auto history = engine.transport->versions(engine.name, *file_id);
    if (!history) continue;
    // Only the first entry that is not a delete is tried: the break is reached after a failed
    // restore too. The choice depends on the order in which the server lists the versions.
    for (const auto& version : history->versions) {
      if (version.op == "delete") continue;
      auto reply = engine.transport->restore(engine.name, *file_id, version.version);
      if (reply) restored.push_back(std::move(reply->file));
      break;
    }
  }
  return restored;
}

Result<wire::RemoteFile> restore(Engine& engine, Apply& apply, std::string_view path, std::uint64_t version) {
  // Looked up before any request is sent, so a path that was never synced fails without changing
  // anything on the server.
  const std::string file_id = VL_TRY(file_id_for(engine, path));
  Report report;
  // Folders are applied before the file, so that its parents are known when its own entry follows.
  // They stay restored if a later step fails.
  for (const auto& folder : VL_TRY(restore_ancestors(engine, path))) {
    VL_CHECK(apply.apply_entry(engine, folder, report));
  }
  auto reply = VL_TRY(engine.transport->restore(engine.name, file_id, version));
  VL_CHECK(apply.apply_entry(engine, reply.file, report));
  // Comes last because applying an entry may leave its download or placeholder deferred.
  VL_CHECK(apply.process_pending(engine, report));
  return std::move(reply.file);
}

}  // namespace engine::restore

namespace engine {
namespace {

// Restored entries go through the remote side exactly as feed entries do.
class RemoteApply final : public restore::Apply {
 public:
  Result<void> apply_entry(Engine& engine, const wire::RemoteFile& entry, Report& report) override {
    return remote::apply_entry(engine, entry, report);
  }
  Result<void> process_pending(Engine& engine, Report& report) override {
    return remote::process_pending(engine, report);
  }
};

}  // namespace

Result<wire::RemoteFile> Engine::restore(std::string_view path, std::uint64_t version) {
  RemoteApply apply;
  return restore::restore(*this, apply, path, version);
}

}  // namespace engine
