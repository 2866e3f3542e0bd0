// The small tables that let passes resume: cursor, meta, device, pending, tombstones, leaving, conflicts,
// blacklist and read-only marks.
#include "state/state.hpp"

namespace state {

// With no row stored this gives 0, which a caller cannot tell from a stored 0.
Result<std::uint64_t> State::cursor() {
  auto seq = VL_TRY(query_row("SELECT seq FROM cursor WHERE id = 0", [](const Statement& row) { return row.u64(0); }));
  return seq.value_or(0);
}

// An unknown key gives an empty optional, which differs from a key stored with empty text.
Result<std::optional<std::string>> State::meta(std::string_view key) {
  return query_row("SELECT value FROM meta WHERE key = ?1", [](const Statement& row) { return row.text(0); }, key);
}

Result<void> State::set_meta(std::string_view key, std::string_view value) {
  VL_CHECK(run("INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
               key, value));
  return {};
}

// Clears the whole table first, so that one id remains whatever was there before.
Result<void> State::set_device(std::string_view id) {
  VL_CHECK(run("DELETE FROM device"));
  VL_CHECK(run("INSERT INTO device (id) VALUES (?1)", id));
  return {};
}

Result<void> State::put_pending(const wire::RemoteFile& entry) {
  // The WHERE lets an entry replace only one that is not newer. With seq 7 stored, an entry with
  // seq 5 changes nothing and still returns success, while 7 or 9 overwrites it.
  VL_CHECK(run("INSERT INTO pending (file_id, seq, entry) VALUES (?1, ?2, ?3)\n"
               "ON CONFLICT (file_id) DO UPDATE SET seq = excluded.seq, entry = excluded.entry\n"
               "WHERE excluded.seq >= pending.seq",
               entry.file_id, entry.seq, entry.to_json()));
  return {};
}

// Counts rows without parsing them, so it can be true for an entry that pending() leaves out as
// unreadable.
Result<bool> State::has_pending(std::string_view file_id) {
  auto count = VL_TRY(query_row("SELECT count(*) FROM pending WHERE file_id = ?1",
                                [](const Statement& row) { return row.i64(0); }, file_id));
  return count.value_or(0) > 0;
}

Result<void> State::delete_pending(std::string_view file_id, std::uint64_t seq) {
  // The bound on seq spares an entry that arrived while an older one was being handled: deleting
  // up to 7 leaves a row that put_pending has since raised to 9.
  VL_CHECK(run("DELETE FROM pending WHERE file_id = ?1 AND seq <= ?2", file_id, seq));
  return {};
}

Result<std::vector<wire::RemoteFile>> State::pending() {
  std::vector<wire::RemoteFile> out;
  // Ordered by seq, so the caller meets older entries before newer ones.
  VL_CHECK(query_each("SELECT entry FROM pending ORDER BY seq", [&](const Statement& row) -> Result<void> {
    // Text that does not parse costs only its own row; a column that cannot be read fails the
    // whole call.
    Result<wire::RemoteFile> entry = wire::RemoteFile::from_json(VL_TRY(row.text(0)));
    // Such a row stays until a newer entry of its file id replaces it or it is deleted.
    if (entry.ok()) out.push_back(std::move(entry).value());
    return {};
  }));
  return out;
}

Result<void> State::put_tombstone(std::string_view path, std::string_view file_id, std::int64_t deleted_at,
                                  std::optional<std::uint64_t> seq) {
  // REPLACE drops a clashing row entirely before inserting, so an old seq does not survive when
  // the new tombstone has none.
  VL_CHECK(run("INSERT OR REPLACE INTO tombstones (path, file_id, deleted_at, seq) VALUES (?1, ?2, ?3, ?4)", path,
               file_id, deleted_at, seq));
  return {};
}

Result<std::optional<std::string>> State::tombstone(std::string_view path) {
  return query_row("SELECT file_id FROM tombstones WHERE path = ?1", [](const Statement& row) { return row.text(0); },
                   path);
}

Result<void> State::put_leaving(std::string_view file_id, std::string_view path, wire::Kind kind,
                                std::uint64_t version) {
  // A denial holds for one version. A row denied at version 3 stays denied when put again at 3,
  // but version 4 sets denied back to 0 and leaving() lists it again. The right-hand sides all see
  // the row as it was before the update, so setting version in the same statement does not disturb
  // the comparison.
  VL_CHECK(run("INSERT INTO leaving (file_id, path, kind, version) VALUES (?1, ?2, ?3, ?4)\n"
               "ON CONFLICT (file_id) DO UPDATE SET path = excluded.path, kind = excluded.kind,\n"
               "denied = CASE WHEN leaving.version = excluded.version THEN leaving.denied ELSE 0 END,\n"
               "version = excluded.version",
               file_id, path, wire::kind_name(kind), version));
  return {};
}

Result<void> State::drop_leaving(std::string_view file_id) {
  // The denied mark goes with the row, so a later put_leaving has no earlier version to compare
  // against.
  VL_CHECK(run("DELETE FROM leaving WHERE file_id = ?1", file_id));
  return {};
}

Result<std::vector<LeavingEntry>> State::leaving() {
  std::vector<LeavingEntry> out;
  // Denied rows are skipped here but stay in the table, where put_leaving needs them. No order is
  // asked for, so callers must not rely on one.
  VL_CHECK(query_each("SELECT file_id, path, kind, version FROM leaving WHERE denied = 0",
                      [&](const Statement& row) -> Result<void> {
                        LeavingEntry e;
                        e.file_id = VL_TRY(row.text(0));
                        e.path = VL_TRY(row.text(1));
                        e.kind = stored_kind(VL_TRY(row.text(2)));
                        e.version = VL_TRY(row.u64(3));
                        out.push_back(std::move(e));
                        return {};
                      }));
  return out;
}

Result<void> State::add_conflict(std::string_view path, ConflictKind kind, std::string_view copy_path,
                                 std::int64_t created_at) {
  // Neither id nor resolved is given, so both come from the table; conflicts() sorts by the one
  // and filters on the other.
  VL_CHECK(run("INSERT INTO conflicts (path, kind, copy_path, created_at) VALUES (?1, ?2, ?3, ?4)", path,
               conflict_kind_name(kind), copy_path, created_at));
  return {};
}

Result<std::vector<Conflict>> State::conflicts() {
  std::vector<Conflict> out;
  VL_CHECK(query_each("SELECT id, path, kind, copy_path, created_at FROM conflicts WHERE resolved = 0 ORDER BY id",
                      [&](const Statement& row) -> Result<void> {
                        Conflict c;
                        c.id = VL_TRY(row.i64(0));
                        c.path = VL_TRY(row.text(1));
                        // Kinds are stored by name, so this must understand every name that
                        // add_conflict writes.
                        c.kind = conflict_kind_from_name(VL_TRY(row.text(2)));
                        c.copy_path = VL_TRY(row.text(3));
                        c.created_at = VL_TRY(row.i64(4));
                        out.push_back(std::move(c));
                        return {};
                      }));
  return out;
}

Result<void> State::put_blacklist(const BlacklistEntry& e) {
  // The row is written whole and retry_count is stored as given: counting up from the previous
  // failure is the caller's work.
  VL_CHECK(run("INSERT OR REPLACE INTO blacklist (path, error_class, retry_count, next_retry_at, last_error, size, "
               "mtime) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
               e.path, error_class_name(e.error_class), e.retry_count, e.next_retry_at, e.last_error, e.size,
               e.mtime));
  return {};
}

Result<void> State::clear_blacklist(std::string_view path) {
  // Clearing a path that has no entry deletes nothing and still succeeds.
  VL_CHECK(run("DELETE FROM blacklist WHERE path = ?1", path));
  return {};
}

Result<std::vector<BlacklistEntry>> State::blacklist() {
  std::vector<BlacklistEntry> out;
  // Entries whose next_retry_at still lies ahead are returned too; the caller compares the times.
  VL_CHECK(query_each("SELECT path, error_class, retry_count, next_retry_at, last_error, size, mtime FROM blacklist "
                      "ORDER BY path",
                      [&](const Statement& row) -> Result<void> {
                        BlacklistEntry e;
                        e.path = VL_TRY(row.text(0));
                        e.error_class = error_class_from_name(VL_TRY(row.text(1)));
                        e.retry_count = static_cast<std::uint32_t>(VL_TRY(row.i64(2)));
                        e.next_retry_at = VL_TRY(row.i64(3));
                        e.last_error = VL_TRY(row.text(4));
                        // Size and mtime may be NULL in the table, hence the optional reads here
                        // and below.
                        e.size = VL_TRY(row.opt_u64(5));
                        e.mtime = VL_TRY(row.opt_i64(6));
                        out.push_back(std::move(e));
                        return {};
                      }));
  return out;
}

// An empty result means the file has no mark, which is not the same as a mark with mode 0.
Result<std::optional<std::uint32_t>> State::read_only_mark(std::string_view file_id) {
  return query_row(
      "SELECT mode FROM read_only WHERE file_id = ?1",
      [](const Statement& row) -> Result<std::uint32_t> { return static_cast<std::uint32_t>(VL_TRY(row.i64(0))); },
      file_id);
}

Result<void> State::set_read_only_mark(std::string_view file_id, std::uint32_t mode) {
  // The mode of a replaced row is lost, so a caller that still needs it must call read_only_mark
  // first.
  VL_CHECK(run("INSERT OR REPLACE INTO read_only (file_id, mode) VALUES (?1, ?2)", file_id, mode));
  return {};
}

}  // namespace state
