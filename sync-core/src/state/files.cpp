// The table `files`: one record per synced path.
#include <string>

#include "state/state.hpp"

namespace state {

namespace {

const std::string SELECT_FILES = "SELECT " + std::string(FILE_COLUMNS) + " FROM files";
// Compares a prefix with substr instead of LIKE, so % and _ in a path are plain characters. For
// 'docs' the first 5 characters must be 'docs/': 'docs/a' matches and 'docs2/a' does not. The bare
// OR needs parentheses when another condition is joined to it.
const std::string UNDER = "path = ?1 OR substr(path, 1, length(?1) + 1) = ?1 || '/'";

// The columns that tell whether a local item is as recorded, read in place.
Result<FileRow> read_file_row(const Statement& row) {
  FileRow r;
  // The indexes follow the column order of FILE_COLUMNS, so a column inserted there shifts them
  // here and in read_file_record. 4, 8 and 9 are left to read_file_record.
  r.path = VL_TRY(row.text_view(0));
  r.file_id = VL_TRY(row.opt_text_view(1));
  r.kind = stored_kind(VL_TRY(row.text_view(2)));
  r.inode = VL_TRY(row.opt_u64(3));
  r.base_version = VL_TRY(row.u64(5));
  r.base_mtime = VL_TRY(row.opt_i64(6));
  r.base_size = VL_TRY(row.opt_u64(7));
  r.materialized = VL_TRY(row.boolean(10));
  r.base_ctime = VL_TRY(row.opt_i64(11));
  // Lets record() read the rest later, as long as the statement still stands on this row.
  r.row = &row;
  return r;
}

Result<FileRecord> read_file_record(const Statement& row) {
  // Takes the shared columns from read_file_row and adds the three it skips; the texts are copied,
  // so the record outlives the row.
  const FileRow seen = VL_TRY(read_file_row(row));
  FileRecord r;
  r.path = std::string(seen.path);
  if (seen.file_id) r.file_id = std::string(*seen.file_id);
  r.kind = seen.kind;
  r.inode = seen.inode;
  r.base_hash = VL_TRY(row.opt_text(4));
  r.base_version = seen.base_version;
  r.base_mtime = seen.base_mtime;
  r.base_size = seen.base_size;
  r.remote_version = VL_TRY(row.u64(8));
  r.remote_hash = VL_TRY(row.opt_text(9));
  r.materialized = seen.materialized;
  r.base_ctime = seen.base_ctime;
  return r;
}

// The sync-path rebase rule: `path` moved along with `from` to `to`, or none when it is not under `from`.
std::optional<std::string> rebased(std::string_view path, std::string_view from, std::string_view to) {
  if (path == from) return std::string(to);
  // With from "a/b" and to "x", "a/b/c" becomes "x/c", while "a/bc" fails the slash test. The size
  // test comes first so that path[from.size()] is in range.
  if (path.size() > from.size() && path.substr(0, from.size()) == from && path[from.size()] == '/') {
    return std::string(to) + std::string(path.substr(from.size()));
  }
  return std::nullopt;
}

}  // namespace

Result<void> State::put_file(const FileRecord& r) {
  // Replaces the whole row of an existing path, so a field left empty in the record clears the
  // stored value. The arguments below must keep the order of FILE_COLUMNS.
  static const std::string sql = "INSERT OR REPLACE INTO files (" + std::string(FILE_COLUMNS) +
                                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
  VL_CHECK(run(sql, r.path, r.file_id, wire::kind_name(r.kind), r.inode, r.base_hash, r.base_version, r.base_mtime,
               r.base_size, r.remote_version, r.remote_hash, r.materialized, r.base_ctime));
  // A path that has a record again no longer counts as deleted. Both statements succeed or fail
  // together only inside a transaction the caller opened.
  VL_CHECK(run("DELETE FROM tombstones WHERE path = ?1", r.path));
  return {};
}

Result<void> State::delete_file(std::string_view path) {
  VL_CHECK(run("DELETE FROM files WHERE path = ?1", path));
  return {};
}

Result<void> State::delete_tree(std::string_view path) {
  VL_CHECK(run("DELETE FROM files WHERE " + UNDER, path));
  return {};
}

Result<void> State::bury(std::string_view path, bool subtree, std::int64_t deleted_at,
                         std::optional<std::uint64_t> seq) {
  const std::string condition = subtree ? UNDER : "path = ?1";
  // The tombstones are copied out of `files`, so this must run before the delete. The parentheses
  // keep the file_id test applied to both halves of UNDER; rows without an id are skipped because
  // tombstones.file_id is NOT NULL.
  VL_CHECK(run("INSERT OR REPLACE INTO tombstones (path, file_id, deleted_at, seq)\n"
               "SELECT path, file_id, ?2, ?3 FROM files WHERE (" + condition + ") AND file_id IS NOT NULL",
               path, deleted_at, seq));
  VL_CHECK(run("DELETE FROM files WHERE " + condition, path));
  return {};
}

Result<void> State::rebase_within(std::string_view old_path, std::string_view new_path) {
  // Onto itself nothing moves; the steps below would first drop every record as "already at the
  // destination".
  if (old_path == new_path) return {};
  // files_within returns a finished list, so the updates below do not change a table that is still
  // being read.
  for (const FileRecord& r : VL_TRY(files_within(old_path))) {
    std::optional<std::string> to = rebased(r.path, old_path, new_path);
    if (!to) continue;
    // `path` is the primary key, so a record already at the destination would make the UPDATE
    // fail.
    VL_CHECK(run("DELETE FROM files WHERE path = ?1", *to));
    VL_CHECK(run("UPDATE files SET path = ?1 WHERE path = ?2", *to, r.path));
    VL_CHECK(run("DELETE FROM tombstones WHERE path = ?1", *to));
  }
  // Either end of a conflict may lie under the folder alone; value_or then keeps the other end as
  // it was.
  for (const Conflict& c : VL_TRY(conflicts())) {
    std::optional<std::string> path = rebased(c.path, old_path, new_path);
    std::optional<std::string> copy = rebased(c.copy_path, old_path, new_path);
    if (!path && !copy) continue;
    VL_CHECK(run("UPDATE conflicts SET path = ?1, copy_path = ?2 WHERE id = ?3", path.value_or(c.path),
                 copy.value_or(c.copy_path), c.id));
  }
  // Content sent for paths under the folder follows it as well: the server moves that content along, and a
  // reply lost in a crash is recognised by the path the content now has.
  struct Sent {
    std::int64_t id;
    std::string path, hash;
  };
  std::vector<Sent> sent;
  // Rows are gathered first and changed after the query ends, since the loop below writes to the
  // same table.
  VL_CHECK(query_each(
      "SELECT id, path, hash FROM in_flight WHERE " + UNDER,
      [&](const Statement& row) -> Result<void> {
        sent.push_back(Sent{VL_TRY(row.i64(0)), VL_TRY(row.text(1)), VL_TRY(row.text(2))});
        return {};
      },
      old_path));
  for (const Sent& row : sent) {
    // UNDER and rebased apply the same rule, so each row selected above has a new path.
    const std::string to = *rebased(row.path, old_path, new_path);
    // (path, hash) is unique, so an equal entry at the destination has to go first; entries there
    // with other hashes stay.
    VL_CHECK(run("DELETE FROM in_flight WHERE path = ?1 AND hash = ?2", to, row.hash));
    VL_CHECK(run("UPDATE in_flight SET path = ?1 WHERE id = ?2", to, row.id));
  }
  return {};
}

Result<std::optional<FileRecord>> State::file(std::string_view path) {
  return query_row(SELECT_FILES + " WHERE path = ?1", read_file_record, path);
}

Result<std::optional<FileRecord>> State::file_by_id(std::string_view file_id) {
  // The index on file_id is not unique; should two records share an id, which one is returned is
  // not fixed.
  return query_row(SELECT_FILES + " WHERE file_id = ?1 LIMIT 1", read_file_record, file_id);
}

Result<std::optional<State::IdState>> State::id_state(std::string_view file_id) {
  // Both EXISTS columns come back as 0 or 1. Without a row in `files` the result is none, even if
  // `pending` holds an entry for the id.
  return query_row(
      "SELECT path, base_version, EXISTS (SELECT 1 FROM pending WHERE file_id = ?1),\n"
      "  EXISTS (SELECT 1 FROM read_only WHERE file_id = ?1)\n"
      "FROM files WHERE file_id = ?1 LIMIT 1",
      [](const Statement& row) -> Result<IdState> {
        return IdState{VL_TRY(row.text(0)), VL_TRY(row.u64(1)), VL_TRY(row.boolean(2)), VL_TRY(row.boolean(3))};
      },
      file_id);
}

Result<std::vector<FileRecord>> State::files_within(std::string_view path) {
  std::vector<FileRecord> out;
  VL_CHECK(query_each(
      SELECT_FILES + " WHERE " + UNDER,
      [&](const Statement& row) -> Result<void> {
        out.push_back(VL_TRY(read_file_record(row)));
        return {};
      },
      path));
  return out;
}

Result<void> State::each_file(const std::function<Result<void>(FileRecord)>& each) { return each_file_where("", each); }

Result<void> State::each_file_where(std::string_view where, const std::function<Result<void>(FileRecord)>& each) {
  // The condition becomes part of the SQL text with nothing bound to it, so it must be fixed text
  // and never carry a path or other outside value.
  const std::string sql = where.empty() ? SELECT_FILES : SELECT_FILES + " WHERE " + std::string(where);
  return query_each(sql, [&](const Statement& row) -> Result<void> { return each(VL_TRY(read_file_record(row))); });
}

Result<std::unordered_map<std::string, FileRecord>> State::all_files() {
  std::unordered_map<std::string, FileRecord> out;
  VL_CHECK(each_file([&](FileRecord r) -> Result<void> {
    // The key is a separate copy because the record moved into the map keeps its own path.
    std::string key = r.path;
    out.emplace(std::move(key), std::move(r));
    return {};
  }));
  return out;
}

Result<FileRecord> FileRow::record() const { return read_file_record(*row); }

Result<void> State::each_file_row(const std::function<Result<void>(const FileRow&)>& each) {
  // The FileRow and its views end with the callback; a caller that wants to keep the data calls
  // record() inside it.
  return query_each(SELECT_FILES, [&](const Statement& row) -> Result<void> { return each(VL_TRY(read_file_row(row))); });
}

Result<std::vector<std::string>> State::folder_paths() {
  std::vector<std::string> out;
  VL_CHECK(query_each("SELECT path FROM files WHERE kind = 'dir'", [&](const Statement& row) -> Result<void> {
    out.push_back(VL_TRY(row.text(0)));
    return {};
  }));
  return out;
}

Result<std::vector<FileRecord>> State::children(std::string_view dir) {
  // Cuts the directory and its slash off the path and keeps rows whose rest has no slash. For 'a',
  // 'a/b' is cut from position 3 to 'b' and stays, while 'a/b/c' leaves 'b/c' and drops out. The
  // root has no slash to skip, so its cut starts at 1.
  static const std::string sql = "SELECT " + std::string(FILE_COLUMNS) +
                                 " FROM files\n"
                                 "WHERE (?1 = '' OR substr(path, 1, length(?1) + 1) = ?1 || '/')\n"
                                 "AND path <> ?1\n"
                                 "AND instr(substr(path, length(?1) + (CASE WHEN ?1 = '' THEN 1 ELSE 2 END)), '/') = 0\n"
                                 "ORDER BY path";
  std::vector<FileRecord> out;
  VL_CHECK(query_each(
      sql,
      [&](const Statement& row) -> Result<void> {
        out.push_back(VL_TRY(read_file_record(row)));
        return {};
      },
      dir));
  return out;
}

Result<bool> State::has_placeholders() {
  auto count = VL_TRY(query_row("SELECT count(*) FROM files WHERE materialized = 0",
                                [](const Statement& row) { return row.i64(0); }));
  return count.value_or(0) > 0;
}

Result<std::pair<std::uint64_t, std::uint64_t>> State::counts() {
  auto count = [](const Statement& row) { return row.u64(0); };
  auto files = VL_TRY(query_row("SELECT count(*) FROM files", count));
  // The two counts are separate queries; they describe one moment only when run inside reading()
  // or another transaction.
  return std::pair{files.value_or(0), VL_TRY(pending_count())};
}

Result<std::uint64_t> State::pending_count() {
  auto pending = VL_TRY(query_row("SELECT count(*) FROM pending", [](const Statement& row) { return row.u64(0); }));
  return pending.value_or(0);
}

Result<std::uint64_t> State::uncommitted_local_changes() {
  auto count = [](const Statement& row) { return row.u64(0); };
  // Adds rows, not distinct paths: a path without a file id that also has one content in flight
  // counts as 2.
  auto n = VL_TRY(query_row(
      "SELECT (SELECT count(*) FROM in_flight) + (SELECT count(*) FROM files WHERE file_id IS NULL)", count));
  return n.value_or(0);
}

}  // namespace state
