/*
 * Forwards entries, own commits and conflict copies to the engine's free functions, while the two
 * move queries go to the registry and have their answers converted to the engine's own move type.
 * The only state is the shared registry pointer.
 */
#include "engine/remote/remote_side.hpp"

#include "engine/outcomes/outcomes.hpp"
#include "engine/remote/remote.hpp"

namespace engine::remote {
namespace {

std::optional<MoveAcross> across(std::optional<moves::MovedAcross> moved) {
  if (!moved) return std::nullopt;
  return MoveAcross{std::move(moved->from_namespace), std::move(moved->from), std::move(moved->to_namespace),
                    std::move(moved->to)};
}

}  // namespace

Result<void> RemoteSide::apply_entry(Engine& engine, const wire::RemoteFile& entry, Report& report) {
  return remote::apply_entry(engine, entry, report);
}

Result<bool> RemoteSide::adopt_own_commit(Engine& engine, const wire::RemoteFile& entry, Report&) {
  return remote::adopt_own_commit(engine, entry);
}

Result<std::string> RemoteSide::make_conflict_copy(Engine& engine, std::string_view path, state::ConflictKind kind,
                                                   Report& report) {
  return engine::make_conflict_copy(engine, path, kind, report);
}

std::optional<MoveAcross> RemoteSide::vanished(std::string_view ns, std::string_view path, std::uint64_t inode) {
  // Without a registry the answer is the same empty optional as for a path that found no partner,
  // so a caller needs no separate check.
  return moves_ ? across(moves_->vanished(ns, path, inode)) : std::nullopt;
}

std::optional<MoveAcross> RemoteSide::appeared(std::string_view ns, std::string_view path, std::uint64_t inode) {
  return moves_ ? across(moves_->appeared(ns, path, inode)) : std::nullopt;
}

}  // namespace engine::remote
