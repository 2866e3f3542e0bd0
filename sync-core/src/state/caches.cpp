// Content caches (hashes of local files, chunk lists of server versions) and in-flight upload records.
#include "state/json_text.hpp"
#include "state/state.hpp"

namespace state {

Result<void> State::cache_hash(const HashKey& key, std::string_view hash, std::optional<std::string_view> chunks) {
  // An older row of this inode belongs to content that has since changed (its ctime moved on).
  VL_CHECK(run("DELETE FROM hash_cache WHERE inode = ?1", key.inode));
  VL_CHECK(run("INSERT OR REPLACE INTO hash_cache (inode, size, mtime, ctime, hash, chunks) VALUES (?1, ?2, ?3, ?4, "
               "?5, ?6)",
               key.inode, key.size, key.mtime, key.ctime, hash, chunks));
  return {};
}

Result<std::optional<CachedHash>> State::cached_hash(const HashKey& key) {
  return query_row(
      "SELECT hash, chunks FROM hash_cache WHERE inode = ?1 AND size = ?2 AND mtime = ?3 AND ctime = ?4",
      [](const Statement& row) -> Result<CachedHash> {
        return CachedHash{VL_TRY(row.text(0)), VL_TRY(row.opt_text(1))};
      },
      key.inode, key.size, key.mtime, key.ctime);
}

Result<std::uint64_t> State::prune_hash_cache() {
  return run("DELETE FROM hash_cache WHERE inode NOT IN (SELECT inode FROM files WHERE inode IS NOT NULL)");
}

Result<void> State::put_chunk_list(std::string_view file_id, std::uint64_t version, std::string_view hash,
                                   const std::vector<std::string>& chunks) {
  VL_CHECK(run("INSERT OR REPLACE INTO chunk_lists (file_id, version, hash, chunks) VALUES (?1, ?2, ?3, ?4)", file_id,
               version, hash, chunk_list_json(chunks)));
  return {};
}

Result<std::optional<std::vector<std::string>>> State::chunk_list(std::string_view file_id, std::uint64_t version,
                                                                  std::string_view hash) {
  auto text = VL_TRY(query_row("SELECT chunks FROM chunk_lists WHERE file_id = ?1 AND version = ?2 AND hash = ?3",
                               [](const Statement& row) { return row.text(0); }, file_id, version, hash));
  if (!text) return std::optional<std::vector<std::string>>();
  std::optional<std::vector<std::string>> chunks = parse_chunk_list(*text);
  if (!chunks || chunks->empty()) return std::optional<std::vector<std::string>>();
  return chunks;
}

Result<void> State::put_in_flight(const InFlight& r) {
  VL_CHECK(run("DELETE FROM in_flight WHERE path = ?1 AND hash = ?2", r.path, r.hash));
  VL_CHECK(run("INSERT INTO in_flight (path, hash, size, mtime, inode, ctime) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
               r.path, r.hash, r.size, r.mtime, r.inode, r.ctime));
  // The prune builds and sorts its list of rows to keep each time it runs, which costs far more than the
  // insert before it; a count over the path's index tells whether it has anything to delete.
  const auto rows = VL_TRY(query_row(
      "SELECT count(*) FROM in_flight WHERE path = ?1", [](const Statement& row) { return row.i64(0); }, r.path));
  if (rows.value_or(0) <= IN_FLIGHT_KEEP) return {};
  VL_CHECK(run("DELETE FROM in_flight WHERE path = ?1 AND id NOT IN\n"
               "(SELECT id FROM in_flight WHERE path = ?1 ORDER BY id DESC LIMIT ?2)",
               r.path, IN_FLIGHT_KEEP));
  return {};
}

Result<std::optional<InFlight>> State::in_flight(std::string_view path, std::string_view hash) {
  return query_row(
      "SELECT path, hash, size, mtime, inode, ctime FROM in_flight WHERE path = ?1 AND hash = ?2",
      [](const Statement& row) -> Result<InFlight> {
        InFlight r;
        r.path = VL_TRY(row.text(0));
        r.hash = VL_TRY(row.text(1));
        r.size = VL_TRY(row.u64(2));
        r.mtime = VL_TRY(row.i64(3));
        r.inode = VL_TRY(row.opt_u64(4));
        r.ctime = VL_TRY(row.opt_i64(5));
        return r;
      },
      path, hash);
}

Result<void> State::clear_in_flight(std::string_view path) {
  VL_CHECK(run("DELETE FROM in_flight WHERE path = ?1", path));
  return {};
}

}  // namespace state
