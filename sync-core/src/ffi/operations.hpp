#pragma once
// The engine operations the C interface sequences: the passes, restore, the engine's own fetch and the
// placeholder steps. The handle reaches them through this seam so that tests can hold a pass mid-way or
// fail one, and so that operations still being built answer with a clear error until they exist.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/on_demand/placeholders.hpp"
#include "engine/passes.hpp"
#include "error/result.hpp"
#include "state/records.hpp"
#include "state/state.hpp"
#include "wire/remote_file.hpp"

namespace ffi {

using engine::on_demand::MaterializeTarget;

class Operations {
 public:
  virtual ~Operations() = default;

  virtual engine::Passes& passes() = 0;
  // Called just before the sync thread is created; a std::system_error thrown here fails the start as the
  // system's refusal to create a thread would.
  virtual void thread_starting() {}
  virtual Result<wire::RemoteFile> restore(engine::Engine& engine, std::string_view path, std::uint64_t version) = 0;
  // Pulls the feed, then writes the path's committed content to `dest`, telling `progress` as it comes in.
  virtual Result<state::FileRecord> fetch(engine::Engine& engine, std::string_view path,
                                          const std::filesystem::path& dest,
                                          const engine::on_demand::FetchProgress& progress) = 0;

  virtual Result<void> evict(const std::filesystem::path& root, state::State& state, std::string_view path) = 0;
  virtual Result<void> delete_placeholder(const std::filesystem::path& root, state::State& state,
                                          std::string_view path) = 0;
  virtual Result<std::optional<MaterializeTarget>> materialize_target(const std::filesystem::path& root,
                                                                       state::State& state, std::string_view path) = 0;
  virtual Result<void> install(const std::filesystem::path& root, state::State& state, const MaterializeTarget& target) = 0;
  virtual Result<state::FileRecord> fetchable(const std::filesystem::path& root, state::State& state,
                                              std::string_view path) = 0;
  // Fetches the record's blobs into `dest` atomically, telling `progress` as they come in; gives the file's
  // chunk list (empty for one blob).
  virtual Result<std::vector<std::string>> fetch_record(transport::Transport& transport, std::string_view ns,
                                                        std::size_t download_workers, const state::FileRecord& record,
                                                        const std::optional<std::vector<std::string>>& chunks,
                                                        const std::filesystem::path& dest,
                                                        const engine::on_demand::FetchProgress& progress) = 0;
};

// The engine's own operations: its passes, restore and fetch, the placeholder steps and the content fetch.
std::shared_ptr<Operations> engine_operations();

}  // namespace ffi
