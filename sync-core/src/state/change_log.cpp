// The local change log: what changed in the synced tree, pass by pass, by a local sequence number.
#include <algorithm>
#include <set>

#include "state/state.hpp"

namespace state {

namespace {

struct Seen {
  std::string path;
  std::string sig;
};

// What decides whether a file changed: its kind and base (version, hash, size); directories only exist.
std::string signature(const FileRecord& r) {
  if (r.kind == wire::Kind::Dir) return "dir";
  std::string sig(wire::kind_name(r.kind));
  sig += ':';
  sig += std::to_string(r.base_version);
  sig += ':';
  if (r.base_hash) sig += *r.base_hash;
  sig += ':';
  if (r.base_size) sig += std::to_string(*r.base_size);
  return sig;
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
// path, or whose signature (signature() above, written out in SQL) differs. Only their records are read;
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
  // write (SQLite runs the IN subquery once), and the writes touch only the log's own tables.
  std::set<std::string, std::less<>> shared, held;  // file ids of several records; those already met
  VL_CHECK(query_each("SELECT file_id FROM files WHERE file_id IS NOT NULL GROUP BY file_id HAVING count(*) > 1",
                      [&](const Statement& row) -> Result<void> {
                        shared.insert(VL_TRY(row.text(0)));
                        return {};
                      }));
  static const std::string candidates = std::string(kMaybeChanged) + " ORDER BY path";
  VL_CHECK(each_file_where(candidates, [&](FileRecord record) -> Result<void> {
    if (shared.contains(*record.file_id) && !held.insert(*record.file_id).second) return {};
    const std::string sig = signature(record);
    const auto before = VL_TRY(query_row(
        "SELECT path, sig FROM change_view WHERE file_id = ?1",
        [](const Statement& row) -> Result<Seen> { return Seen{VL_TRY(row.text(0)), VL_TRY(row.text(1))}; },
        *record.file_id));
    ChangeKind kind = ChangeKind::Create;
    std::optional<std::string_view> old_path;
    if (before) {
      if (before->path != record.path) {
        kind = ChangeKind::Move;
        old_path = before->path;
      } else if (before->sig != sig) {
        kind = ChangeKind::Update;
      } else {
        return {};
      }
    }
    VL_CHECK(insert.bind(*record.file_id, change_kind_name(kind), record.path, old_path));
    VL_CHECK(insert.run());
    VL_CHECK(remember.bind(*record.file_id, record.path, sig));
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
