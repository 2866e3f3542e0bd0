/*
 * Forwards the C interface's operation seam to the real engine code. Passes, restore and fetch go
 * through the engine object the caller supplies, while the placeholder steps work on a root and a
 * state and build a short-lived Placeholders object per call. The content fetch needs no engine:
 * it wraps the transport in two callbacks and passes them on. The pass object is the only member
 * kept between calls, and locking is left to the caller.
 */
#include "ffi/operations.hpp"

#include "engine/engine_passes.hpp"
#include "engine/remote/fetch.hpp"
#include "wire/replies.hpp"

namespace ffi {
namespace {

class BuildOperations final : public Operations {
 public:
  engine::Passes& passes() override { return passes_; }
  Result<wire::RemoteFile> restore(engine::Engine& engine, std::string_view path, std::uint64_t version) override {
    return engine.restore(path, version);
  }
  Result<state::FileRecord> fetch(engine::Engine& engine, std::string_view path, const std::filesystem::path& dest,
                                  const engine::on_demand::FetchProgress& progress) override {
    return engine.fetch(path, dest, progress);
  }
  Result<void> evict(const std::filesystem::path& root, state::State& state, std::string_view path) override {
    return engine::on_demand::Placeholders(root, state).evict(path);
  }
  Result<void> delete_placeholder(const std::filesystem::path& root, state::State& state,
                                  std::string_view path) override {
    return engine::on_demand::Placeholders(root, state).delete_placeholder(path);
  }
  Result<std::optional<MaterializeTarget>> materialize_target(const std::filesystem::path& root, state::State& state,
                                                               std::string_view path) override {
    return engine::on_demand::Placeholders(root, state).materialize_target(path);
  }
  Result<void> install(const std::filesystem::path& root, state::State& state, const MaterializeTarget& target) override {
    // Only success or failure is passed on; the value install gives is dropped to fit the seam's
    // void result.
    VL_TRY(engine::on_demand::Placeholders(root, state).install(target.record, target.temp_path));
    return {};
  }
  Result<state::FileRecord> fetchable(const std::filesystem::path& root, state::State& state,
                                      std::string_view path) override {
    return engine::on_demand::Placeholders(root, state).fetchable(path);
  }
  Result<std::vector<std::string>> fetch_record(transport::Transport& transport, std::string_view ns,
                                                std::size_t download_workers, const state::FileRecord& record,
                                                const std::optional<std::vector<std::string>>& chunks,
                                                const std::filesystem::path& dest,
                                                const engine::on_demand::FetchProgress& progress) override {
    // Both callbacks capture this call's arguments by reference, so they must not be kept beyond
    // the fetch_record call below.
    const engine::on_demand::FetchBlobs blobs = [&](const std::vector<std::string>& hashes) {
      return engine::remote::fetch_blobs(transport, ns, hashes, download_workers);
    };
    const engine::on_demand::FetchVersions versions =
        [&](std::string_view file_id) -> Result<std::vector<wire::FileVersion>> {
      return VL_TRY(transport.versions(ns, file_id)).versions;
    };
    return engine::on_demand::fetch_record(blobs, versions, record, chunks, dest, progress);
  }

 private:
  // passes() hands out a reference to this member, so whoever uses it must keep the Operations
  // object alive; the sync thread holds its own shared pointer for that.
  engine::EnginePasses passes_;
};

}  // namespace

// Makes a new object per call, so handles don't share a pass object.
std::shared_ptr<Operations> engine_operations() { return std::make_shared<BuildOperations>(); }

}  // namespace ffi
