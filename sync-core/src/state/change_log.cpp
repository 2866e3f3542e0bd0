// The local change log: what changed in the synced tree, pass by pass, by a local sequence number.
#include <algorithm>
#include <set>

#include "state/state.hpp"

namespace state {

namespace {

// What decides whether a file changed: its kind and base (version, hash, size); directories only exist.
// Written into `sig`, whose room is kept from one record to the next.
void signature_into(std::string& sig, wire::Kind kind, std::uint64_t base_version,
                    std::optional<std::string_view> base_hash, std::optional<std::uint64_t> base_size) {
  sig.clear();
  if (kind == wire::Kind::Dir) {
    sig = "dir";
    return;
  }
  sig += wire::kind_name(kind);
  sig += ':';
  sig += std::to_string(base_version);
  sig += ':';
  if (base_hash) sig += *base_hash;
  sig += ':';
  if (base_size) sig += std::to_string(*base_size);
}

// An unsigned decimal that fits in 64 bits, with an optional leading '+'.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The file ids that may have changed since the log last looked: a row without a view row, at another
// path, or whose signature (signature_into() above, written out in SQL) differs. Only their records are read;
// a file id this holds back has every row equal to its view row, so comparing them in full would find
// no change either. A row it lets through for nothing (another row of the file id holds it, or a number
// beyond 63 bits prints differently) is compared in full below.
constexpr std::string_view kMaybeChanged =
    "file_id IN (SELECT f.file_id FROM files f LEFT JOIN change_view v ON v.file_id = f.file_id "
    "WHERE f.file_id IS NOT NULL AND (v.file_id IS NULL OR v.path IS NOT f.path OR v.sig IS NOT "
    "CASE WHEN f.kind = 'dir' THEN 'dir' ELSE f.kind || ':' || f.base_version || ':' || coalesce(f.base_hash, '') "
    "|| ':' || coalesce(f.base_size, '') END))";

}  // namespace

Result<std::uint64_t> State::record_changes() {
  // No write to the file records since the last diff: nothing to compare.
  if (!VL_TRY(query_row("SELECT 1 FROM change_log_due", [](const Statement&) -> Result<bool> { return true; }))) {
    return std::uint64_t{0};
  }
  VL_CHECK(run("DELETE FROM change_log_due"));

  // The file ids the log saw that no record holds any more, by path.
  std::vector<std::pair<std::string, std::string>> gone;  // (path, file id)
  VL_CHECK(query_each("SELECT path, file_id FROM change_view v WHERE NOT EXISTS "
                      "(SELECT 1 FROM files f WHERE f.file_id = v.file_id)",
                      [&](const Statement& row) -> Result<void> {
                        gone.emplace_back(VL_TRY(row.text(0)), VL_TRY(row.text(1)));
                        return {};
                      }));
  std::sort(gone.begin(), gone.end());

  // One prepared statement each for the whole run: a first recording writes every synced file.
  Statement insert = VL_TRY(statements_->take("INSERT INTO changes (file_id, kind, path, old_path) VALUES (?1, ?2, ?3, ?4)"));
  Statement forget = VL_TRY(statements_->take("DELETE FROM change_view WHERE file_id = ?1"));
  Statement remember = VL_TRY(
      statements_->take("INSERT OR REPLACE INTO change_view (file_id, path, sig) VALUES (?1, ?2, ?3)"));
  std::uint64_t recorded = 0;
  for (const auto& [path, file_id] : gone) {
    VL_CHECK(insert.bind(file_id, change_kind_name(ChangeKind::Delete), path, std::nullopt));
    VL_CHECK(insert.run());
    VL_CHECK(forget.bind(file_id));
    VL_CHECK(forget.run());
    ++recorded;
  }

  // Then the file ids that may have changed, in path order, each by its record at the bytewise smallest
  // path (the first met of a file id that several records share), compared with what the log saw of it
  // as they are read: nothing of the tree is held at once. The candidates are chosen before the first
  // write (SQLite runs the IN subquery once); the view row read beside each is that of its own file id,
  // which this loop writes only after reading it, and the writes touch only the log's own tables.
  std::set<std::string, std::less<>> shared, held;  // file ids of several records; those already met
  VL_CHECK(query_each("SELECT file_id FROM files WHERE file_id IS NOT NULL GROUP BY file_id HAVING count(*) > 1",
                      [&](const Statement& row) -> Result<void> {
                        shared.insert(VL_TRY(row.text(0)));
                        return {};
                      }));
  static const std::string candidates =
      "SELECT f.path, f.file_id, f.kind, f.base_version, f.base_hash, f.base_size, v.path, v.sig "
      "FROM files f LEFT JOIN change_view v ON v.file_id = f.file_id WHERE f." +
      std::string(kMaybeChanged) + " ORDER BY f.path";
  std::string sig;
  VL_CHECK(query_each(candidates, [&](const Statement& row) -> Result<void> {
    const std::string_view path = VL_TRY(row.text_view(0));
    const std::string_view file_id = VL_TRY(row.text_view(1));
    if (shared.contains(file_id) && !held.insert(std::string(file_id)).second) return {};
    const wire::Kind kind_now = stored_kind(VL_TRY(row.text_view(2)));
    signature_into(sig, kind_now, VL_TRY(row.u64(3)), VL_TRY(row.opt_text_view(4)), VL_TRY(row.opt_u64(5)));
    const std::optional<std::string_view> seen_path = VL_TRY(row.opt_text_view(6));
    ChangeKind kind = ChangeKind::Create;
    std::optional<std::string_view> old_path;
    if (seen_path) {
      if (*seen_path != path) {
        kind = ChangeKind::Move;
        old_path = seen_path;
      } else if (VL_TRY(row.text_view(7)) != sig) {
        kind = ChangeKind::Update;
      } else {
        return {};
      }
    }
    VL_CHECK(insert.bind(file_id, change_kind_name(kind), path, old_path));
    VL_CHECK(insert.run());
    VL_CHECK(remember.bind(file_id, path, std::string_view(sig)));
    VL_CHECK(remember.run());
    ++recorded;
    return {};
  }));
  if (recorded > 0) VL_CHECK(trim_change_log());
  return recorded;
}

Result<std::uint64_t> State::changes_trimmed() {
  std::optional<std::string> mark = VL_TRY(meta("changes_trimmed"));
  if (!mark) return std::uint64_t{0};
  return parse_u64(*mark).value_or(0);
}

Result<std::uint64_t> State::change_anchor() {
  auto newest = VL_TRY(query_row("SELECT max(seq) FROM changes", [](const Statement& row) { return row.opt_u64(0); }));
  std::uint64_t mark = VL_TRY(changes_trimmed());
  std::optional<std::uint64_t> seq = newest.value_or(std::nullopt);
  if (seq && *seq > mark) return *seq;
  return mark;
}

Result<void> State::trim_change_log() {
  std::uint64_t anchor = VL_TRY(change_anchor());
  std::uint64_t cut = anchor >= CHANGE_LOG_RETAIN ? anchor - CHANGE_LOG_RETAIN : 0;
  if (cut <= VL_TRY(changes_trimmed())) return {};
  VL_CHECK(run("DELETE FROM changes WHERE seq <= ?1", cut));
  VL_CHECK(set_meta("changes_trimmed", std::to_string(cut)));
  return {};
}

Result<ChangeLogPage> State::changes_since(std::uint64_t since) {
  std::uint64_t anchor = VL_TRY(change_anchor());
  std::uint64_t mark = VL_TRY(changes_trimmed());
  ChangeLogPage page;
  if (since > anchor || since < mark) {
    page.next = anchor;
    page.expired = true;
    return page;
  }
  VL_CHECK(query_each(
      "SELECT seq, file_id, kind, path, old_path FROM changes WHERE seq > ?1 ORDER BY seq LIMIT ?2",
      [&](const Statement& row) -> Result<void> {
        ChangeRow c;
        c.seq = VL_TRY(row.u64(0));
        c.file_id = VL_TRY(row.text(1));
        c.kind = change_kind_from_name(VL_TRY(row.text(2)));
        c.path = VL_TRY(row.text(3));
        c.old_path = VL_TRY(row.opt_text(4));
        page.changes.push_back(std::move(c));
        return {};
      },
      since, CHANGE_PAGE_LIMIT));
  page.next = page.changes.empty() ? since : page.changes.back().seq;
  page.more = page.next < anchor;
  return page;
}

}  // namespace state
