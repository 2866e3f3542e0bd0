#include "ffi/operations.hpp"

namespace ffi {
namespace {

error::Error missing(std::string_view what) {
  return error::Error::invalid(std::string(what) + " is not available in this build of sync-core");
}

class MissingPasses final : public engine::Passes {
 public:
  Result<engine::Report> run_once(engine::Engine&) override { return missing("the full pass"); }
  Result<engine::Report> targeted_pass(engine::Engine&, const std::vector<std::filesystem::path>&, bool) override {
    return missing("the targeted pass");
  }
};

class BuildOperations final : public Operations {
 public:
  engine::Passes& passes() override { return passes_; }
  Result<wire::RemoteFile> restore(engine::Engine&, std::string_view, std::uint64_t) override {
    return missing("restore");
  }
  Result<state::FileRecord> fetch(engine::Engine&, std::string_view, const std::filesystem::path&) override {
    return missing("fetch");
  }
  Result<void> evict(const std::filesystem::path&, state::State&, std::string_view) override {
    return missing("evict");
  }
  Result<void> delete_placeholder(const std::filesystem::path&, state::State&, std::string_view) override {
    return missing("delete_placeholder");
  }
  Result<std::optional<MaterializeTarget>> materialize_target(const std::filesystem::path&, state::State&,
                                                               std::string_view) override {
    return missing("materialize");
  }
  Result<void> install(const std::filesystem::path&, state::State&, const MaterializeTarget&) override {
    return missing("materialize");
  }
  Result<state::FileRecord> fetchable(const std::filesystem::path&, state::State&, std::string_view) override {
    return missing("fetch");
  }
  Result<std::vector<std::string>> fetch_record(transport::Transport&, std::string_view, std::size_t,
                                                const state::FileRecord&, const std::optional<std::vector<std::string>>&,
                                                const std::filesystem::path&) override {
    return missing("the content fetch");
  }

 private:
  MissingPasses passes_;
};

}  // namespace

std::shared_ptr<Operations> engine_operations() { return std::make_shared<BuildOperations>(); }

}  // namespace ffi
