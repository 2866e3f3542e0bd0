// The sync API of one namespace: commits, confirm, feed, locate, versions, restore and status, and the
// presigned pack storage behind the upload slots.
#include "devserver/src/app.hpp"
#include "devserver/src/util.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <future>
#include <limits>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace devserver {

namespace {

constexpr std::uint64_t kInlineMax = 65536;    // decoded bytes an inline entry may carry
constexpr std::uint64_t kPageMax = 1000;       // feed entries per page
constexpr std::size_t kLocateMax = 4096;       // hashes per locate request
// Counted in bytes of UTF-8, not in characters.
constexpr std::size_t kPathMax = 1024;

// The current state of one file, folder or link. A deletion stays as a row without hash, chunks
// and size, so that the feed can report it and a later put can revive it.
struct FileRow {
  std::string file_id, path, kind;
  // Starts at 1 and grows by one with each put, delete or restore; clients send it back as the
  // base version.
  std::uint64_t version = 0;
  std::optional<std::string> hash;
  std::optional<std::vector<std::string>> chunks;
  std::optional<std::uint64_t> size;
  std::string mtime;
  bool deleted = false;
  // The feed position of the latest change. A new one also comes when a parent folder moves,
  // though the version then stays the same.
  std::uint64_t seq = 0;
  std::optional<std::string> actor_sub, actor_device;
};

// read_row() reads these columns by position, so the order here and there must agree. A query that
// adds a column puts it after them, at index 12.
constexpr const char* kFileCols =
    "file_id, path, kind, version, hash, chunks, size, mtime, deleted, seq, actor_sub, actor_device";

FileRow read_row(const Stmt& st, int base = 0) {
  FileRow r;
  r.file_id = st.text(base + 0);
  r.path = st.text(base + 1);
  r.kind = st.text(base + 2);
  r.version = std::uint64_t(st.i64(base + 3));
  r.hash = st.opt_text(base + 4);
  // The chunk list is stored as JSON text. NULL means the content is one blob, which is not the
  // same as an empty list.
  if (auto c = st.opt_text(base + 5)) r.chunks = json::parse(*c).get<std::vector<std::string>>();
  if (auto s = st.opt_i64(base + 6)) r.size = std::uint64_t(*s);
  r.mtime = st.text(base + 7);
  r.deleted = st.i64(base + 8) != 0;
  r.seq = std::uint64_t(st.i64(base + 9));
  r.actor_sub = st.opt_text(base + 10);
  r.actor_device = st.opt_text(base + 11);
  return r;
}

Value opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }
Value opt(const std::optional<std::uint64_t>& n) { return n ? Value(std::int64_t(*n)) : Value(nullptr); }
Value opt_chunks(const std::optional<std::vector<std::string>>& c) {
  return c ? Value(json(*c).dump()) : Value(nullptr);
}

// Accepts a relative path of non-empty parts: "a/b.txt" passes, while "/a", "a/", "a//b" and
// "a/../b" are refused. Storing and searching rely on this form, as live_below() builds its range
// from a path without a trailing slash.
bool valid_path(std::string_view p) {
  if (p.empty() || p.size() > kPathMax || !valid_utf8(p)) return false;
  if (p.front() == '/' || p.back() == '/') return false;
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    // NUL is valid UTF-8, so the check above does not exclude it.
    for (char c : part)
      if (c == '\0') return false;
    start = end + 1;
  }
  return true;
}

// One entry of a commit request.
struct Entry {
  bool del = false;
  std::string path, kind;
  std::optional<std::string> file_id, hash, mtime;
  // Points into the request's JSON document, as `raw` does, so that document must outlive the
  // entry. This spares a copy of the Base64 text.
  const std::string* inline_b64 = nullptr;  // in `raw`
  std::string inline_bytes;                 // decoded and checked against the hash, for a put of content
  std::optional<std::vector<std::string>> chunks;
  std::optional<std::uint64_t> size;
  std::uint64_t base_version = 0;
  const json* raw = nullptr;  // the entry as sent, inside the request's document
};

// Checks the form of one entry without looking at the database. What passes here has a valid path,
// a known kind, well-formed hashes and, for a put of a file or link, a hash; evaluate_put() and
// check_inline() use that hash without testing for it.
Entry read_entry(const json& e) {
  if (!e.is_object()) throw BadRequest(422, "invalid_entry", "a commit entry is not an object");
  Entry out;
  out.raw = &e;
  std::string op = get_string(e, "op");
  if (op != "put" && op != "delete") throw BadRequest(422, "invalid_entry", "unknown op \"" + op + "\"");
  out.del = op == "delete";
  out.path = get_string(e, "path");
  if (!valid_path(out.path)) throw BadRequest(422, "invalid_path", "invalid sync path \"" + out.path + "\"");
  out.kind = get_string(e, "kind");
  if (out.kind != "file" && out.kind != "dir" && out.kind != "symlink")
    throw BadRequest(422, "invalid_entry", "unknown kind \"" + out.kind + "\" at " + out.path);
  out.file_id = opt_string(e, "fileId");
  out.hash = opt_string(e, "hash");
  if (out.hash && !is_content_hash(*out.hash))
    throw BadRequest(422, "invalid_entry", "bad content hash at " + out.path);
  if (auto c = e.find("chunks"); c != e.end() && !c->is_null()) {
    if (!c->is_array()) throw BadRequest(400, "bad_request", "\"chunks\" must be a list");
    std::vector<std::string> list;
    for (const auto& h : *c) {
      // Also needed for output: the hashes of missing blobs are written into the commit reply
      // without escaping.
      if (!h.is_string() || !is_content_hash(h.get<std::string>()))
        throw BadRequest(422, "invalid_entry", "bad chunk hash at " + out.path);
      list.push_back(h.get<std::string>());
    }
    out.chunks = std::move(list);
  }
  out.size = opt_u64(e, "size");
  out.mtime = opt_string(e, "mtime");
  // The version the client's change is based on; 0 says that it knows of no earlier one.
  out.base_version = get_u64(e, "baseVersion");
  out.inline_b64 = opt_string_ref(e, "inline");
  if (!out.del && out.kind != "dir" && !out.hash)
    throw BadRequest(422, "invalid_entry", "a put of a file or link needs a hash: " + out.path);
  if (out.inline_b64 && out.chunks)
    throw BadRequest(422, "invalid_entry", "inline content cannot be chunked: " + out.path);
  return out;
}

// A prefix and 24 random hexadecimal digits, drawn from a pool of random bytes refilled 4 KiB at a time.
std::string new_id(const char* prefix) {
  constexpr std::size_t kIdBytes = 12, kPoolBytes = 4096;
  // Each thread has its own pool, so no lock is needed. The pool starts empty with `used` at its
  // end, which makes the first call fill it.
  thread_local std::string pool;
  thread_local std::size_t used = kPoolBytes;
  // One pool serves 341 ids of 12 bytes; the 4 bytes left over are not used.
  if (used + kIdBytes > pool.size()) {
    pool = random_bytes(kPoolBytes);
    used = 0;
  }
  std::string id = prefix + hex(std::string_view(pool).substr(used, kIdBytes));
  used += kIdBytes;
  return id;
}

// A file id: "f_", 12 hexadecimal digits that grow with each new file (from the clock in microseconds at the
// server's start) and 12 random ones. Ids in creation order keep the indexes on them appending.
std::string new_file_id() {
  static std::atomic<std::uint64_t> next{std::uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count())};
  // The mask keeps 48 bits, which is exactly 12 hexadecimal digits; the counter is atomic because
  // several threads may create files.
  const std::uint64_t n = next.fetch_add(1) & 0xFFFFFFFFFFFFull;
  char digits[13];
  std::snprintf(digits, sizeof digits, "%012llx", static_cast<unsigned long long>(n));
  std::string id = new_id("f_");
  // new_id() gave "f_" and 24 random digits. The counter replaces the first 12 of them, at
  // positions 2 to 13, and the other 12 stay random.
  id.replace(2, 12, digits);
  return id;
}

// A file or commit id as a request path carries it: one percent-encoded segment.
std::string id_segment(std::string_view raw) {
  auto id = decode_segment(raw);
  if (!id) throw BadRequest(400, "bad_request", "malformed percent-encoding in the request path");
  return *id;
}

}  // namespace

// The namespace-level operations, working inside one SQLite transaction of the caller.
struct Sync {
  App& app;
  Db& db;
  NsRef ns;
  std::string actor_sub, actor_device;

  // Finds deleted rows too, so callers that need a live file must look at `deleted`.
  std::optional<FileRow> by_id(const std::string& id) {
    auto st = db.prepare(std::string("SELECT ") + kFileCols + " FROM files WHERE ns = ?1 AND file_id = ?2");
    st.bind(1, ns.id).bind(2, id);
    if (!st.step()) return std::nullopt;
    return read_row(st);
  }
  // Several files can have rows at one path, as a deleted file keeps its row when a new one takes
  // its place; this skips the deleted ones.
  std::optional<FileRow> live_at(const std::string& path) { return newest_at(path, false); }
  // The newest row at a path that is, or is not, a deletion.
  std::optional<FileRow> newest_at(const std::string& path, bool deleted) {
    auto st = db.prepare(std::string("SELECT ") + kFileCols +
                         " FROM files WHERE ns = ?1 AND path = ?2 AND deleted = ?3 ORDER BY seq DESC LIMIT 1");
    st.bind(1, ns.id).bind(2, path).bind(3, static_cast<std::int64_t>(deleted ? 1 : 0));
    if (!st.step()) return std::nullopt;
    return read_row(st);
  }
  // The newest live row at a path, else its newest deletion. Two looks, each in the index's own order: one
  // query ordered by both would sort the path's rows in a temporary tree every time.
  std::optional<FileRow> live_else_tomb_at(const std::string& path) {
    if (auto live = newest_at(path, false)) return live;
    return newest_at(path, true);
  }
  // The folder itself is not in the result. The rows are collected before returning, so a caller
  // may change their paths while it walks the list.
  std::vector<FileRow> live_below(const std::string& dir) {
    auto st = db.prepare(std::string("SELECT ") + kFileCols +
                         " FROM files WHERE ns = ?1 AND path > ?2 || '/' AND path < ?2 || '0' AND deleted = 0 "
                         "ORDER BY path");  // below ?2: from "?2/" up to "?20" ('0' follows '/'), an index range
    st.bind(1, ns.id).bind(2, dir);
    std::vector<FileRow> out;
    while (st.step()) out.push_back(read_row(st));
    return out;
  }

  // Feed positions are counted here and stored once, when the transaction commits: see transaction().
  std::optional<std::uint64_t> seq_ = std::nullopt, stored_seq_ = std::nullopt;
  std::uint64_t next_seq() {
    // The first call in a transaction reads the stored position, later ones count in memory. With
    // 41 stored, two changes get 42 and 43, and the namespace row is updated once, to 43.
    if (!seq_) seq_ = stored_seq_ = stored_last_seq();
    return ++*seq_;
  }
  // Includes positions handed out in the running transaction that are not stored yet.
  std::uint64_t last_seq() { return seq_ ? *seq_ : stored_last_seq(); }
  std::uint64_t stored_last_seq() {
    auto st = db.prepare("SELECT last_seq FROM namespaces WHERE id = ?1");
    st.bind(1, ns.id);
    st.step();
    return std::uint64_t(st.i64(0));
  }

  // One write transaction of this namespace's operations; the positions handed out in it are stored before
  // it commits and forgotten when it rolls back.
  template <class F>
  auto transaction(F&& body) {
    // The destructor runs after the commit and also when an exception leaves the transaction.
    // Without it, a later call would go on counting from positions that a rollback has undone.
    struct Forget {
      Sync& sync;
      ~Forget() { sync.seq_.reset(), sync.stored_seq_.reset(); }
    } forget{*this};
    return db.transaction([&] {
      auto result = body();
      // The two are equal when no position was handed out, so a transaction that changed no file
      // leaves the namespace row alone.
      if (seq_ != stored_seq_)
        db.run("UPDATE namespaces SET last_seq = ?2 WHERE id = ?1", {ns.id, std::int64_t(*seq_)});
      return result;
    });
  }

  // The plain size of a stored blob, or none when the namespace does not hold it. One prepared statement
  // serves every lookup of the request: a commit may name hundreds of thousands of chunks.
  Stmt blob_size_stmt = db.prepare("SELECT size FROM blobs WHERE ns = ?1 AND hash = ?2");
  std::optional<std::uint64_t> stored_size(const std::string& hash) {
    // A statement that has been stepped must be reset before it can take new bindings.
    blob_size_stmt.reset();
    blob_size_stmt.bind(1, ns.id).bind(2, hash);
    if (!blob_size_stmt.step()) return std::nullopt;
    return std::uint64_t(blob_size_stmt.i64(0));
  }
  // None also for a blob that lies in a pack; the entry is then written without content and the
  // client asks blobs/locate for it.
  std::optional<std::string> inline_blob(const std::string& hash) {
    auto st = db.prepare("SELECT inline FROM blobs WHERE ns = ?1 AND hash = ?2 AND inline IS NOT NULL");
    st.bind(1, ns.id).bind(2, hash);
    if (!st.step()) return std::nullopt;
    return st.blob(0);
  }

  // Writes the row as the file's current state and adds the same state to its history. The caller
  // sets version and seq beforehand; `op` is kept in the history alone.
  void save(const FileRow& r, const std::string& op) {
    db.run(
        "INSERT INTO files (ns, file_id, path, kind, version, hash, chunks, size, mtime, deleted, seq, actor_sub, "
        "actor_device) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
        "ON CONFLICT (ns, file_id) DO UPDATE SET path = excluded.path, kind = excluded.kind, "
        "version = excluded.version, hash = excluded.hash, chunks = excluded.chunks, size = excluded.size, "
        "mtime = excluded.mtime, deleted = excluded.deleted, seq = excluded.seq, actor_sub = excluded.actor_sub, "
        "actor_device = excluded.actor_device",
        {ns.id, r.file_id, r.path, r.kind, std::int64_t(r.version), opt(r.hash), opt_chunks(r.chunks), opt(r.size),
         r.mtime, std::int64_t(r.deleted ? 1 : 0), std::int64_t(r.seq), opt(r.actor_sub), opt(r.actor_device)});
    // The history is keyed by version, so earlier versions stay as they are and can be listed and
    // restored.
    db.run(
        "INSERT OR REPLACE INTO versions (ns, file_id, version, op, path, kind, hash, chunks, size, mtime, actor_sub, "
        "actor_device, committed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        {ns.id, r.file_id, std::int64_t(r.version), op, r.path, r.kind, opt(r.hash), opt_chunks(r.chunks), opt(r.size),
         r.mtime, opt(r.actor_sub), opt(r.actor_device), rfc3339(unix_now())});
  }

  // A folder's live contents follow it to its new path; each moved entry gets a new feed position.
  void rebase_children(const std::string& from, const std::string& to) {
    for (FileRow child : live_below(from)) {
      // Moving "a" to "b/c" turns "a/x.txt" into "b/c/x.txt": the part cut off is the old folder
      // path, and the slash stays with the rest.
      child.path = to + child.path.substr(from.size());
      child.seq = next_seq();
      // Goes past save() on purpose of the version rule: the child's version and history do not
      // change, so a client's base version for it still holds, while the new position brings the
      // new path into the feed.
      db.run("UPDATE files SET path = ?3, seq = ?4 WHERE ns = ?1 AND file_id = ?2",
             {ns.id, child.file_id, child.path, std::int64_t(child.seq)});
    }
  }

  // One file entry of the feed and of replies, written straight into the reply's text.
  void write_entry(std::string& out, const FileRow& r) {
    // Looks the content up for a single entry. The feed has it in the row already and calls the
    // other overload, which saves one query per file.
    const std::optional<std::string> bytes = carries_inline(r) ? inline_blob(*r.hash) : std::nullopt;
    write_entry(out, r, bytes ? std::optional<std::string_view>(*bytes) : std::nullopt);
  }
  // Deletions and folders have no content, and a chunked file cannot be given as one blob.
  static bool carries_inline(const FileRow& r) { return !r.deleted && r.hash && !r.chunks && r.kind != "dir"; }
  // The same with the entry's inline content, if any, read already; only an entry that carries inline
  // content gets it.
  void write_entry(std::string& out, const FileRow& r, std::optional<std::string_view> content) {
    out += R"({"fileId":)";
    write_string(out, r.file_id);
    out += R"(,"path":)";
    write_string(out, r.path);
    out += R"(,"kind":)";
    write_string(out, r.kind);
    out += R"(,"version":)";
    out += std::to_string(r.version);
    // Hash, chunks and size are left out when absent, unlike the two actor fields below, which are
    // then written as null.
    if (r.hash) {
      out += R"(,"hash":)";
      write_string(out, *r.hash);
    }
    if (r.chunks) {
      out += R"(,"chunks":[)";
      for (std::size_t i = 0; i < r.chunks->size(); ++i) {
        if (i > 0) out += ',';
        write_string(out, (*r.chunks)[i]);
      }
      out += ']';
    }
    if (r.size) {
      out += R"(,"size":)";
      out += std::to_string(*r.size);
    }
    out += R"(,"mtime":)";
    write_string(out, r.mtime);
    out += r.deleted ? R"(,"deleted":true,"seq":)" : R"(,"deleted":false,"seq":)";
    out += std::to_string(r.seq);
    out += R"(,"scopeId":)";
    write_string(out, ns.owner);
    out += R"(,"actorSub":)";
    r.actor_sub ? write_string(out, *r.actor_sub) : void(out += "null");
    out += R"(,"actorDevice":)";
    r.actor_device ? write_string(out, *r.actor_device) : void(out += "null");
    if (content && carries_inline(r)) {
      out += R"(,"inline":")";  // Base64 needs no escapes
      out += base64(*content);
      out += '"';
    }
    // Written for namespaces the caller may read but not change; otherwise the field is absent.
    if (!ns.can_write) out += R"(,"readOnly":true)";
    out += '}';
  }

  // The result of one entry. "ok" means applied, or nothing to delete; "stale" means the server's
  // row differs from what the client based its change on; "pending" means blobs are missing;
  // "denied" means no write access. `current` carries the server's row for a stale entry and,
  // where one is found, for a denied one.
  struct Outcome {
    std::string status;
    std::optional<FileRow> current;
    std::optional<std::string> file_id;
    std::uint64_t version = 0;
    std::vector<std::string> missing;  // blobs that must arrive before the entry can be applied
  };

  // Carries the server's row, so the client can settle the conflict without another request.
  Outcome stale(const FileRow& current) { return {"stale", current, current.file_id, current.version, {}}; }

  // Decides one entry and applies it when it is ok. `deleting` holds the paths this request deletes.
  Outcome evaluate(const Entry& e, const std::unordered_set<std::string>& deleting) {
    if (!ns.can_write) {
      Outcome o{"denied", std::nullopt, std::nullopt, 0, {}};
      // Nothing is changed here. The row is looked up by id and then by path, so that the client
      // learns what the server holds.
      if (e.file_id) o.current = by_id(*e.file_id);
      if (!o.current) o.current = live_at(e.path);
      if (o.current) o.file_id = o.current->file_id, o.version = o.current->version;
      return o;
    }
    if (e.del) return evaluate_delete(e, deleting);
    return evaluate_put(e);
  }

  // Deletes by file id when one is given, else the live file at the path. The row stays as a
  // deletion with its version raised by one: deleting version 3 with base version 3 leaves version
  // 4 without content, at a new feed position.
  Outcome evaluate_delete(const Entry& e, const std::unordered_set<std::string>& deleting) {
    std::optional<FileRow> row = e.file_id ? by_id(*e.file_id) : live_at(e.path);
    if (!row) return {"ok", std::nullopt, e.file_id, 0, {}};  // nothing to delete on this side
    // A file already deleted is stale too, so the client receives the deletion as the current row.
    if (row->deleted || row->version != e.base_version) return stale(*row);
    if (row->kind == "dir") {
      // Deleting "docs" together with "docs/a" is refused while "docs/b" is live and not named in
      // the request.
      for (const FileRow& child : live_below(row->path))
        if (!deleting.count(child.path)) return stale(*row);  // the folder still holds files this device missed
    }
    // The copy keeps path, kind and mtime, so the deletion still tells what was there.
    FileRow n = *row;
    n.version = row->version + 1;
    n.hash.reset();
    n.chunks.reset();
    n.size.reset();
    n.deleted = true;
    n.seq = next_seq();
    n.actor_sub = actor_sub;
    n.actor_device = actor_device;
    save(n, "delete");
    return {"ok", std::nullopt, n.file_id, n.version, {}};
  }

  // Picks the row the put continues, checks the base version, makes sure the content is held, then
  // writes the new version. Checks come first: a stale or pending entry uses no feed position and
  // leaves the file's row alone.
  Outcome evaluate_put(const Entry& e) {
    std::optional<FileRow> row;
    if (e.file_id) row = by_id(*e.file_id);
    if (row) {
      // This row may be a deletion; with the matching base version the put brings the file back
      // under its old id.
      if (row->version != e.base_version) return stale(*row);
      if (row->path != e.path) {
        auto other = live_at(e.path);
        // A move onto a path that another live file holds is refused, and the reply shows that
        // other file.
        if (other && other->file_id != row->file_id) return stale(*other);
      }
    } else {
      // No id was given, or it is unknown here, so the path decides. With a live version 3 at the
      // path, base version 3 updates it, while 0 or 2 is stale.
      auto newest = live_else_tomb_at(e.path);
      if (newest && !newest->deleted) {
        if (e.base_version == 0 || newest->version != e.base_version) return stale(*newest);
        row = newest;
      } else if (newest && e.base_version != 0 && newest->version == e.base_version) {
        row = newest;
      }
    }
    std::vector<std::string> missing;
    if (e.kind != "dir") {
      std::optional<std::uint64_t> inline_size;
      if (e.inline_b64) {  // checked by check_inline
        inline_size = e.inline_bytes.size();
        // Content already held under this hash is left where it is, inline or in a pack.
        db.run("INSERT INTO blobs (ns, hash, size, inline) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (ns, hash) DO NOTHING",
               {ns.id, *e.hash, std::int64_t(*inline_size), Blob{e.inline_bytes}});
      }
      // Each distinct blob is looked up once; the declared size must be the sum of the content's blobs.
      const std::vector<std::string> whole{*e.hash};
      const std::vector<std::string>& needed = e.chunks ? *e.chunks : whole;
      // The keys are views into the entry's own hash strings, which outlive this map.
      std::unordered_map<std::string_view, std::optional<std::uint64_t>> sizes;
      sizes.reserve(needed.size());
      if (inline_size) sizes.emplace(*e.hash, inline_size);  // a blob of this hash holds these bytes now
      std::uint64_t total = 0;
      bool overflow = false;
      for (const auto& h : needed) {
        // A repeated chunk is looked up and reported missing once, but counted each time. Chunks
        // A, B, A of 10 and 20 bytes need two lookups and add up to 40.
        auto [it, fresh] = sizes.try_emplace(h);
        if (fresh) {
          it->second = stored_size(h);
          if (!it->second) missing.push_back(h);
        }
        if (it->second) overflow |= __builtin_add_overflow(total, *it->second, &total);
      }
      // The sum is known only when no blob is missing. A pending entry gets this check when the
      // confirm evaluates it again. The exception undoes the whole request, not just this entry.
      if (missing.empty() && e.size && (overflow || total != *e.size))
        throw BadRequest(422, "size_mismatch", "the size " + std::to_string(*e.size) + " of " + e.path +
                                                   " does not match its content");
    }
    if (!missing.empty()) return {"pending", std::nullopt, row ? std::optional(row->file_id) : std::nullopt,
                                  row ? row->version : 0, missing};
    FileRow n;
    // A continued row keeps its id, so the history of a moved or revived file stays in one place.
    n.file_id = row ? row->file_id : new_file_id();
    n.path = e.path;
    n.kind = e.kind;
    n.version = row ? row->version + 1 : 1;
    // Hash, chunks and size sent with a folder are not stored.
    if (e.kind != "dir") {
      n.hash = e.hash;
      n.chunks = e.chunks;
      n.size = e.size;
    }
    n.mtime = e.mtime.value_or("");
    n.actor_sub = actor_sub;
    n.actor_device = actor_device;
    n.seq = next_seq();
    // Reviving a deletion counts as a create. When path and content change together, the history
    // says "move".
    std::string op = !row ? "create" : row->deleted ? "create" : row->path != e.path ? "move" : "update";
    save(n, op);
    // The row as it was before the save still has the old path, which is where the contents are
    // found. The folder must have been live: the old contents of a deleted one are not its to
    // move.
    if (row && !row->deleted && row->kind == "dir" && row->path != e.path) rebase_children(row->path, e.path);
    return {"ok", std::nullopt, n.file_id, n.version, {}};
  }

  void write_result(std::string& out, const Entry& e, const Outcome& o) {
    out += R"({"path":)";
    write_string(out, e.path);
    if (o.file_id) {
      out += R"(,"fileId":)";
      write_string(out, *o.file_id);
    }
    out += R"(,"version":)";
    out += std::to_string(o.version);
    out += R"(,"status":)";
    write_string(out, o.status);
    if (o.current) {
      out += R"(,"current":)";
      write_entry(out, *o.current);
    }
    out += '}';
  }

  // Evaluates a list of entries and returns their results as a JSON list; pending ones and their missing
  // blobs are collected for an upload slot.
  std::string run_entries(const std::vector<Entry>& entries, std::vector<const Entry*>& pending,
                          std::vector<std::pair<std::string, std::optional<std::uint64_t>>>& missing) {
    // Collected in a pass of its own, so a folder may come before its files in the list and still
    // be deleted.
    std::unordered_set<std::string> deleting;
    for (const auto& e : entries)
      if (e.del) deleting.insert(e.path);
    // A blob wanted by several entries is listed once in the reply and gets one key.
    std::unordered_set<std::string> seen;
    std::string files = "[";
    for (const auto& e : entries) {
      Outcome o = evaluate(e, deleting);
      if (o.status == "pending") {
        // Pointers into `entries`, so the caller must not resize that list while it uses them.
        pending.push_back(&e);
        // The entry's size is that of the whole content, so it is passed on for an unchunked blob.
        // The size of a single chunk is not known here.
        for (auto& h : o.missing)
          if (seen.insert(h).second) missing.emplace_back(std::move(h), e.chunks ? std::nullopt : e.size);
      }
      if (files.size() > 1) files += ',';
      write_result(files, e, o);
    }
    return files + "]";
  }
};

namespace {

// Decodes the inline content of a put and checks it against the entry's hash and size.
void check_inline(Entry& e) {
  // Entries without inline content pass unchecked; for the others read_entry() has made sure that
  // the hash is there.
  if (e.del || e.kind == "dir" || !e.inline_b64) return;
  auto bytes = unbase64(*e.inline_b64);
  if (!bytes) throw BadRequest(422, "invalid_entry", "inline content is not Base64: " + e.path);
  // Measured after decoding: 65536 bytes pass, although their Base64 text is longer.
  if (bytes->size() > kInlineMax) throw BadRequest(413, "too_large", "inline content too large: " + e.path);
  if (content_hash(*bytes) != *e.hash)
    throw BadRequest(422, "hash_mismatch", "inline content does not match its hash: " + e.path);
  if (e.size && *e.size != bytes->size())
    throw BadRequest(422, "size_mismatch", "inline content does not match its size: " + e.path);
  e.inline_bytes = std::move(*bytes);
}

// The entries of a commit, their inline content checked before the write lock is taken: decoding and
// hashing a commit of small files is a good part of its work, and it is spread over a few threads.
std::vector<Entry> read_entries(const json& list) {
  if (!list.is_array()) throw BadRequest(400, "bad_request", "\"files\" must be a list");
  std::vector<Entry> out;
  out.reserve(list.size());
  // The list reaches its full length here, before the threads start, and each thread then changes
  // a range of its own, so no lock is needed.
  for (const auto& e : list) out.push_back(read_entry(e));
  constexpr std::size_t kPerThread = 64, kThreads = 4;
  // 100 entries give a share of 64: the calling thread takes the first 64 and one helper the other
  // 36. 1000 entries give four parts of 250, one of them on the calling thread.
  const std::size_t share = std::max(kPerThread, (out.size() + kThreads - 1) / kThreads);
  // Parts go in list order and each stops at its first failure: the one told is the first in the list.
  auto check = [&out](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) check_inline(out[i]);
  };
  std::vector<std::future<void>> parts;
  for (std::size_t from = share; from < out.size(); from += share)
    parts.push_back(std::async(std::launch::async, check, from, std::min(out.size(), from + share)));
  std::exception_ptr failed;
  try {
    check(0, std::min(out.size(), share));
  } catch (...) {
    // Kept rather than thrown at once, so that the other parts are waited for first.
    failed = std::current_exception();
  }
  for (auto& part : parts) {
    try {
      part.get();
    } catch (...) {
      // The parts are collected in list order, so the failure kept is the earliest one, whichever
      // thread finished first.
      if (!failed) failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
  return out;
}

// A file mapped for reading: a pack is checked where the page cache holds it, without a copy. A pack
// replaced meanwhile leaves the mapping on the old file.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct ::stat st {};
    // mmap refuses a length of 0, so an empty file stays unmapped and bytes() is empty, as for a
    // file that cannot be opened. The mapping outlasts the descriptor, which is closed either way.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (at != MAP_FAILED) {
        data_ = static_cast<const char*>(at);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  // A copy would unmap the same memory a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  // Valid as long as this object lives.
  std::string_view bytes() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// One blob of a confirmed pack: where it lies, the key and nonce its commit handed out, and whether it
// decrypted and matched its hash.
struct PackedBlob {
  std::string hash, key, nonce;
  // `offset` and `length` describe the encrypted bytes in the pack; `plain` is the decrypted size,
  // which becomes the blob's recorded size.
  std::uint64_t offset = 0, length = 0, plain = 0;
  enum class Check { Unchecked, Ok, NoDecrypt, NoMatch } check = Check::Unchecked;
};

// Decrypts and hashes the blobs of `pack` on a few threads (a pack is tens of MiB), each into a buffer of
// its own.
void check_blobs(std::vector<PackedBlob>& blobs, std::string_view pack) {
  // The next blob to take. Each index is handed out once, so each PackedBlob is written by one
  // thread, and a thread that gets small blobs simply takes more of them.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // Reused from blob to blob, so a thread does not allocate for each one.
    std::string buffer;
    for (std::size_t i; (i = next.fetch_add(1)) < blobs.size();) {
      PackedBlob& b = blobs[i];
      // The caller has checked that offset and length lie within the pack.
      auto plain = open_blob(b.key, b.nonce, pack.substr(b.offset, b.length), buffer);
      if (!plain) {
        b.check = PackedBlob::Check::NoDecrypt;
      } else {
        b.plain = plain->size();
        b.check = content_hash(*plain) == b.hash ? PackedBlob::Check::Ok : PackedBlob::Check::NoMatch;
      }
    }
  };
  constexpr std::size_t kThreads = 4;
  // A jthread joins when destroyed, so the function does not return before all blobs are checked.
  // It must stay below `next` and `work`, which the threads use, because the last declared is
  // destroyed first.
  std::vector<std::jthread> helpers;
  // The calling thread works too: one blob starts no helper, three start two, and ten start three.
  for (std::size_t t = 1; t < std::min(kThreads, blobs.size()); ++t) helpers.emplace_back(work);
  work();
}

}  // namespace

// Serves one request on a namespace: finds the caller and the namespace, then picks the endpoint
// from the rest of the path. Writes run in Sync::transaction(); refusals are mostly thrown as
// BadRequest, which inside a transaction also undoes what was done so far.
Response App::sync_api(const Request& req, std::string_view ns_name, std::string_view rest) {
  // One snapshot for the whole request, so limits and lifetimes do not change halfway.
  const Settings settings = settings_snapshot();
  std::string sub = bearer_sub(req);
  NsRef ns = resolve_ns(sub, ns_name);
  Sync sync{*this, db_.local(), ns, sub, req.header("X-VL-Device")};
  auto body = [&req]() {
    json b = parse_strict(req.body);
    if (!b.is_object()) throw BadRequest(400, "bad_request", "the body is not a JSON object");
    return b;
  };
  auto need = [&req](const char* method) {
    if (req.method != method) throw BadRequest(405, "method_not_allowed", "use " + std::string(method));
  };
  if (sync.actor_device.empty()) sync.actor_device = "unknown";

  if (rest == "commits") {
    need("POST");
    // Must live until the end of the commit, because the entries point into it and the pending
    // ones are saved from it.
    const json request = body();
    // Done before the transaction, so the write lock is not held while inline content is decoded
    // and hashed.
    std::vector<Entry> entries = read_entries(require(request, "files"));
    bool changed = false;
    // The reply is written as text: its list of missing blobs may be hundreds of thousands long.
    std::string reply = sync.transaction([&] {
      std::uint64_t before = sync.last_seq();
      std::vector<const Entry*> pending;
      std::vector<std::pair<std::string, std::optional<std::uint64_t>>> missing;
      std::string files = sync.run_entries(entries, pending, missing);
      // Each applied change takes a feed position, so an unmoved position means there is nothing
      // to notify about.
      changed = sync.last_seq() != before;
      std::string out = R"({"protocol":1,"seq":)" + std::to_string(sync.last_seq()) + R"(,"files":)" + files +
                        R"(,"missing":[)";
      if (!pending.empty()) {
        std::string commit_id = new_id("c_");
        std::string pack_key = "p_" + random_hex(16);
        std::int64_t expires = unix_now() + settings.commit_ttl;
        json saved = json::array();
        // The pending entries are saved as they were sent; the confirm reads and evaluates them
        // again from this text.
        for (const Entry* e : pending) saved.push_back(*e->raw);
        db_.run("INSERT INTO commits (id, ns, sub, device, entries, pack_key, expires_at, state) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'open')",
                {commit_id, ns.id, sub, sync.actor_device, saved.dump(), pack_key, expires});
        db_.run("INSERT INTO packs (pack_key, ns, commit_id, state) VALUES (?1, ?2, ?3, 'open')",
                {pack_key, ns.id, commit_id});
        // One random draw and one prepared statement for all missing blobs.
        const std::string secrets = random_bytes(missing.size() * 44);
        auto insert = db_.prepare("INSERT INTO commit_blobs (commit_id, hash, size, key, nonce) VALUES (?1, ?2, ?3, ?4, ?5)");
        out.reserve(out.size() + missing.size() * 160);
        for (std::size_t i = 0; i < missing.size(); ++i) {
          const auto& [hash, size] = missing[i];
          std::string key = secrets.substr(i * 44, 32), nonce = secrets.substr(i * 44 + 32, 12);
          insert.reset();
          insert.bind(1, commit_id).bind(2, hash).bind(3, opt(size)).bind(4, Blob{key}).bind(5, Blob{nonce});
          insert.step();
          // The hash is checked hexadecimal and the Base64 texts need no escapes.
          if (i > 0) out += ',';
          // A length of 0 is given where the size is not known, as for the chunks of a file.
          out += R"({"hash":")" + hash + R"(","key":")" + base64(key) + R"(","nonce":")" + base64(nonce) +
                 R"(","length":)" + std::to_string(size.value_or(0)) + "}";
        }
        // The upload URL never outlives the commit: with 60 seconds left for the commit and 300
        // for a URL, it expires after 60.
        std::int64_t url_expires = std::min(expires, unix_now() + settings.url_ttl);
        json upload;
        upload["commitId"] = commit_id;
        upload["packKey"] = pack_key;
        upload["url"] = presign("PUT", "/storage/" + pack_key, url_expires);
        upload["expiresAt"] = rfc3339(url_expires);
        upload["maxBytes"] = settings.max_pack_bytes;
        out += R"(],"upload":)" + upload.dump();
      } else {
        out += "]";
      }
      return out + "}";
    });
    // Sent after the transaction has returned, so a client that reacts at once finds the new
    // entries in the feed.
    if (changed) notify_changes(ns.id);
    Response r;
    r.body = std::move(reply);
    return r;
  }

  if (rest.starts_with("commits/")) {
    need("POST");
    std::string commit_id = id_segment(rest.substr(8));
    json manifest = body();
    const json& packs = require(manifest, "packs");
    if (!packs.is_array()) throw BadRequest(400, "bad_request", "\"packs\" must be a list");
    // The commit while it is open: its saved entries and its pack key.
    auto open_commit = [&] {
      auto st = db_.prepare("SELECT sub, entries, pack_key, expires_at, state FROM commits WHERE id = ?1 AND ns = ?2");
      st.bind(1, commit_id).bind(2, ns.id);
      // A commit of another user gets the same reply as one that does not exist.
      if (!st.step() || st.text(0) != sub) throw BadRequest(404, "commit_not_found", "no commit " + commit_id);
      // A commit that was already confirmed has the state "done" and is answered as expired as
      // well.
      if (st.text(4) != "open" || st.i64(3) <= unix_now())
        throw BadRequest(410, "commit_expired", "the commit " + commit_id + " has expired");
      return std::pair(st.text(1), st.text(2));
    };
    // The pack is read, decrypted and hashed before the write lock is taken, so that other requests (the
    // same client's next commit among them) need not wait for it; the commit is looked at again under the
    // lock, where a confirm of the same commit that won the race has closed it.
    const std::string pack_key = open_commit().second;
    const std::filesystem::path pack_file = data_ / "packs" / pack_key;
    std::optional<std::uint64_t> pack_size;
    std::vector<PackedBlob> blobs;
    for (const auto& p : packs) {
      std::string key = get_string(p, "packKey");
      std::uint64_t size = get_u64(p, "size");
      const json& listed_blobs = require(p, "blobs");
      if (!listed_blobs.is_array()) throw BadRequest(400, "bad_request", "\"blobs\" must be a list");
      // A commit has a single pack, so a second one in the list is refused even when its key is
      // right.
      if (key != pack_key || pack_size)
        throw BadRequest(422, "unknown_pack", "the pack " + key + " is not this commit's");
      pack_size = size;
      if (!std::filesystem::exists(pack_file))
        throw BadRequest(422, "pack_not_uploaded", "the pack " + key + " was not uploaded");
      const MappedFile mapped(pack_file);
      const std::size_t held = mapped.bytes().size();
      // The client's size must match what was uploaded, which catches an upload that was cut short
      // or replaced.
      if (held != size)
        throw BadRequest(422, "bad_pack",
                         "the pack holds " + std::to_string(held) + " bytes, not " + std::to_string(size));
      // The faults are reported in the manifest's order: those found without decrypting stop the walk, and
      // the blobs before them are decrypted first.
      std::optional<BadRequest> listing_fault;
      for (const auto& b : listed_blobs) {
        std::string hash = get_string(b, "hash");
        std::uint64_t offset = get_u64(b, "offset"), length = get_u64(b, "length");
        auto kb = db_.prepare("SELECT key, nonce FROM commit_blobs WHERE commit_id = ?1 AND hash = ?2");
        kb.bind(1, commit_id).bind(2, hash);
        if (!kb.step()) {
          listing_fault = BadRequest(422, "bad_pack", "blob " + hash + " was not asked for");
          break;
        }
        // The length is compared with what is left after the offset, since offset + length could
        // wrap around. In a pack of 1000 bytes, offset 900 allows a length of up to 100.
        if (offset > held || length > held - offset || length < 16) {
          listing_fault = BadRequest(422, "bad_pack", "blob " + hash + " lies outside the pack");
          break;
        }
        blobs.push_back({hash, kb.blob(0), kb.blob(1), offset, length});
      }
      check_blobs(blobs, mapped.bytes());
      // The threads finish in no fixed order, so results are read in list order to report the
      // first bad blob.
      for (const auto& b : blobs) {
        if (b.check == PackedBlob::Check::NoDecrypt)
          throw BadRequest(422, "bad_pack", "blob " + b.hash + " does not decrypt");
        if (b.check == PackedBlob::Check::NoMatch)
          throw BadRequest(422, "bad_pack", "blob " + b.hash + " does not match its hash");
      }
      // Thrown after the decryption results, because the blobs before it in the manifest come
      // first.
      if (listing_fault) throw *listing_fault;
    }
    bool changed = false;
    std::string reply = sync.transaction([&] {
      // The entries are taken from this second look, under the lock. It throws when the commit was
      // confirmed or ran out in the meantime.
      const std::string entries_text = open_commit().first;
      if (pack_size) {
        // A blob that arrived by another way in the meantime keeps its place, and this pack's copy
        // is not recorded.
        for (const auto& b : blobs)
          db_.run("INSERT INTO blobs (ns, hash, size, pack_key, offset, length, key, nonce) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (ns, hash) DO NOTHING",
                  {ns.id, b.hash, std::int64_t(b.plain), pack_key, std::int64_t(b.offset), std::int64_t(b.length),
                   Blob{b.key}, Blob{b.nonce}});
        db_.run("UPDATE packs SET state = 'stored', size = ?2 WHERE pack_key = ?1",
                {pack_key, std::int64_t(*pack_size)});
      } else {
        // An empty pack list confirms without an upload: a pack file that may have been sent is
        // removed, and its open slot with it.
        std::error_code ec;
        std::filesystem::remove(pack_file, ec);
        db_.run("DELETE FROM packs WHERE pack_key = ?1 AND state = 'open'", {pack_key});
      }
      db_.run("UPDATE commits SET state = 'done' WHERE id = ?1", {commit_id});
      // The keys handed out are no longer needed here; those of the stored blobs were copied into
      // their own rows above.
      db_.run("DELETE FROM commit_blobs WHERE commit_id = ?1", {commit_id});
      std::uint64_t before = sync.last_seq();
      const json saved = json::parse(entries_text);
      // The entries are evaluated against the rows as they are now, so a file that changed since
      // the commit was opened comes back as stale.
      std::vector<Entry> entries = read_entries(saved);
      std::vector<const Entry*> pending;
      std::vector<std::pair<std::string, std::optional<std::uint64_t>>> missing;
      std::string files = sync.run_entries(entries, pending, missing);
      changed = sync.last_seq() != before;
      // No new upload slot is opened. An entry whose blobs did not come with the pack is reported
      // as pending in the file list, and the client has to commit it again.
      return R"({"protocol":1,"seq":)" + std::to_string(sync.last_seq()) + R"(,"files":)" + files + R"(,"missing":[]})";
    });
    if (changed) notify_changes(ns.id);
    Response r;
    r.body = std::move(reply);
    return r;
  }

  if (rest == "feed") {
    need("GET");
    auto number = [&req](const char* key, std::uint64_t fallback) {
      auto it = req.query.find(key);
      if (it == req.query.end()) return fallback;
      const std::string& v = it->second;
      // 19 digits always fit in 64 unsigned bits, so stoull cannot overflow.
      if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw BadRequest(400, "bad_request", std::string("\"") + key + "\" must be an unsigned integer");
      return std::uint64_t(std::stoull(v));
    };
    std::uint64_t cursor = number("cursor", 0);
    // A limit of 0 becomes 1 and one of 5000 becomes 1000.
    std::uint64_t limit = std::clamp<std::uint64_t>(number("limit", kPageMax), 1, kPageMax);
    auto st = db_.prepare("SELECT last_seq, min_retained_seq, acl_seq, feed_limit FROM namespaces WHERE id = ?1");
    st.bind(1, ns.id);
    st.step();
    std::uint64_t last = std::uint64_t(st.i64(0)), min_retained = std::uint64_t(st.i64(1));
    std::uint64_t acl = std::uint64_t(st.i64(2));
    // The namespace can lower the page size further; NULL or 0 means no such cap.
    if (auto cap = st.opt_i64(3); cap && *cap > 0) limit = std::min(limit, std::uint64_t(*cap));
    // Cursor 0 asks for everything and is accepted regardless. Another one must lie between the
    // oldest retained position and the latest; with 10 and 50, a cursor of 9 or 51 makes the
    // client start again.
    if (cursor != 0 && (cursor < min_retained || cursor > last)) {
      Response r = reply_problem(410, "cursor_expired", "the cursor " + std::to_string(cursor) +
                                                            " is outside the retained feed; resync from 0");
      json p = json::parse(r.body);
      p["minRetainedSeq"] = min_retained;
      r.body = p.dump();
      return r;
    }
    // Each entry's inline content comes with its row, in the one statement.
    auto rows = db_.prepare(std::string("SELECT ") + kFileCols +
                            ", (SELECT inline FROM blobs WHERE blobs.ns = files.ns AND blobs.hash = files.hash)"
                            " FROM files WHERE ns = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3");
    // Deleted rows are included, which is how clients learn of deletions. A file has one row, so
    // it appears once, at its latest position, however often it changed since the cursor.
    rows.bind(1, ns.id).bind(2, std::int64_t(cursor)).bind(3, std::int64_t(limit));
    // Written as text: a page of small files carries each one's content.
    std::string out = R"({"protocol":1,"files":[)";
    out.reserve(std::size_t(limit) * 4096);  // a page of files with inline content, mostly without regrowing
    std::uint64_t next = cursor, count = 0;
    while (rows.step()) {
      FileRow r = read_row(rows);
      next = r.seq;
      if (count++ > 0) out += ',';
      // Index 12 is the inline column, right after the twelve file columns 0 to 11.
      sync.write_entry(out, r, rows.opt_bytes(12));
    }
    // A short page reached the end, so the cursor may move up to the latest position. A full page
    // must stop at its last row, or the rest would be skipped. The maximum keeps the cursor from
    // falling behind rows that were added after `last` was read.
    if (count < limit) next = std::max(next, last);
    out += R"(],"nextCursor":)" + std::to_string(next) + R"(,"minRetainedSeq":)" + std::to_string(min_retained) +
           R"(,"aclSeq":)" + std::to_string(acl) + "}";
    Response r;
    r.body = std::move(out);
    return r;
  }

  if (rest == "blobs/locate") {
    need("POST");
    json request = body();
    const json& hashes = require(request, "hashes");
    if (!hashes.is_array()) throw BadRequest(400, "bad_request", "\"hashes\" must be a list");
    if (hashes.size() > kLocateMax)
      throw BadRequest(413, "too_large", "at most " + std::to_string(kLocateMax) + " hashes per request");
    json out;
    out["protocol"] = 1;
    out["packs"] = json::array();
    out["blobs"] = json::array();
    out["missing"] = json::array();
    std::set<std::string> seen, packs;
    std::int64_t url_expires = unix_now() + settings.url_ttl;
    for (const auto& h : hashes) {
      if (!h.is_string()) throw BadRequest(400, "bad_request", "a hash must be a string");
      std::string hash = h.get<std::string>();
      // A repeated hash is answered once.
      if (!seen.insert(hash).second) continue;
      auto st = db_.prepare("SELECT inline, pack_key, offset, length, key, nonce FROM blobs WHERE ns = ?1 AND hash = ?2");
      st.bind(1, ns.id).bind(2, hash);
      if (!st.step()) {
        out["missing"].push_back(hash);
        continue;
      }
      json loc;
      loc["hash"] = hash;
      // A blob is stored either inline or in a pack, and this column tells which.
      if (!st.is_null(0)) {
        loc["inline"] = base64(st.blob(0));
      } else {
        std::string pack = st.text(1);
        loc["packKey"] = pack;
        loc["offset"] = st.i64(2);
        loc["length"] = st.i64(3);
        loc["key"] = base64(st.blob(4));
        loc["nonce"] = base64(st.blob(5));
        // Blobs of one pack share a single signed URL, which is listed the first time the pack
        // comes up.
        if (packs.insert(pack).second) {
          json p;
          p["packKey"] = pack;
          p["url"] = presign("GET", "/storage/" + pack, url_expires);
          p["expiresAt"] = rfc3339(url_expires);
          out["packs"].push_back(p);
        }
      }
      out["blobs"].push_back(loc);
    }
    return reply_json(out);
  }

  if (rest == "status") {
    need("GET");
    auto st = db_.prepare(
        "SELECT n.last_seq, n.min_retained_seq, "
        "(SELECT count(*) FROM files f WHERE f.ns = n.id AND f.deleted = 0), "
        "(SELECT count(*) FROM packs p WHERE p.ns = n.id AND p.state = 'stored') FROM namespaces n WHERE n.id = ?1");
    st.bind(1, ns.id);
    st.step();
    // Summed here, saturating, where SQLite's sum() would fail the request on an overflow.
    auto sizes = db_.prepare("SELECT size FROM files WHERE ns = ?1 AND deleted = 0 AND size IS NOT NULL");
    sizes.bind(1, ns.id);
    std::uint64_t bytes = 0;
    // After an overflow the sum stays at the largest value, since adding more overflows again or
    // adds 0.
    while (sizes.step())
      if (__builtin_add_overflow(bytes, std::uint64_t(sizes.i64(0)), &bytes)) bytes = UINT64_MAX;
    json out;
    out["protocol"] = 1;
    out["lastSeq"] = st.i64(0);
    out["minRetainedSeq"] = st.i64(1);
    out["files"] = st.i64(2);
    out["bytes"] = bytes;
    out["packs"] = st.i64(3);
    return reply_json(out);
  }

  if (rest.starts_with("files/")) {
    std::string_view tail = rest.substr(6);
    // The last slash separates the action, so "files/f_1/versions" gives "f_1" and "versions". A
    // slash inside the id has to be percent-encoded.
    auto slash = tail.rfind('/');
    if (slash == std::string_view::npos) return reply_problem(404, "not_found", "no such endpoint");
    std::string file_id = id_segment(tail.substr(0, slash));
    std::string_view action = tail.substr(slash + 1);
    // Deleted files are found as well, so their versions can be listed and restored.
    if (!sync.by_id(file_id)) throw BadRequest(404, "file_not_found", "no file " + file_id);
    if (action == "versions") {
      need("GET");
      auto st = db_.prepare(
          "SELECT version, op, path, hash, chunks, size, mtime, actor_sub, actor_device, committed_at FROM versions "
          "WHERE ns = ?1 AND file_id = ?2 ORDER BY version DESC");
      st.bind(1, ns.id).bind(2, file_id);
      json versions = json::array();
      while (st.step()) {
        json v;
        v["version"] = st.i64(0);
        v["op"] = st.text(1);
        v["path"] = st.text(2);
        v["hash"] = st.is_null(3) ? json(nullptr) : json(st.text(3));
        v["chunks"] = st.is_null(4) ? json(nullptr) : json::parse(st.text(4));
        v["size"] = st.is_null(5) ? json(nullptr) : json(st.i64(5));
        v["mtime"] = st.text(6);
        v["actorSub"] = st.is_null(7) ? json(nullptr) : json(st.text(7));
        v["actorDevice"] = st.is_null(8) ? json(nullptr) : json(st.text(8));
        v["committedAt"] = st.text(9);
        v["pinned"] = false;
        versions.push_back(v);
      }
      json out;
      out["protocol"] = 1;
      out["versions"] = versions;
      return reply_json(out);
    }
    if (action == "restore") {
      need("POST");
      std::uint64_t version = get_u64(body(), "version");
      // Asked here and not for the version list, which needs read access alone.
      if (!ns.can_write) throw BadRequest(403, "read_only", "no write access to " + ns.name);
      // Makes an old version the current one by writing it again as a new version; the history in
      // between stays.
      std::string reply = sync.transaction([&] {
        auto st = db_.prepare(
            "SELECT op, path, kind, hash, chunks, size, mtime FROM versions WHERE ns = ?1 AND file_id = ?2 AND version = ?3");
        st.bind(1, ns.id).bind(2, file_id).bind(3, std::int64_t(version));
        if (!st.step()) throw BadRequest(404, "version_not_found", "no version " + std::to_string(version));
        // A deletion has no content to bring back; the version before it can be restored instead.
        if (st.text(0) == "delete") throw BadRequest(422, "deleted_version", "version " + std::to_string(version) + " is a deletion");
        // Read inside the transaction, so that the new version number follows the latest state.
        FileRow cur = *sync.by_id(file_id);
        FileRow n = cur;
        // The old path comes back too, so restoring a version from before a move also undoes the
        // move.
        n.path = st.text(1);
        n.kind = st.text(2);
        n.hash = st.opt_text(3);
        n.chunks.reset();
        if (auto c = st.opt_text(4)) n.chunks = json::parse(*c).get<std::vector<std::string>>();
        n.size.reset();
        if (auto s = st.opt_i64(5)) n.size = std::uint64_t(*s);
        n.mtime = st.text(6);
        // Another file may have taken the path since. The file itself may of course be there.
        if (auto other = sync.live_at(n.path); other && other->file_id != file_id)
          throw BadRequest(409, "path_taken", n.path + " is held by another file");
        // Restoring version 2 of a file at version 7 writes version 8, so clients see it as an
        // ordinary newer change.
        n.version = cur.version + 1;
        n.deleted = false;
        n.seq = sync.next_seq();
        n.actor_sub = sub;
        n.actor_device = sync.actor_device;
        sync.save(n, "restore");
        if (!cur.deleted && cur.kind == "dir" && cur.path != n.path) sync.rebase_children(cur.path, n.path);
        std::string out = R"({"protocol":1,"seq":)" + std::to_string(sync.last_seq()) + R"(,"file":)";
        sync.write_entry(out, n);
        return out + "}";
      });
      // A restore that gets this far has taken a feed position, so there is no need to test for a
      // change.
      notify_changes(ns.id);
      Response r;
      r.body = std::move(reply);
      return r;
    }
  }
  return reply_problem(404, "not_found", "no such endpoint");
}

// Takes the upload of a pack and serves its bytes again. Access rests on the signature in the URL,
// not on a bearer token as in sync_api(). A pack can be sent again while its slot is open, and
// read once a confirm has marked it as stored.
Response App::storage(const Request& req, std::string_view pack_key_view) {
  const Settings settings = settings_snapshot();
  std::string pack_key(pack_key_view);
  // A HEAD request is checked against a URL signed for GET.
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  if (method != "GET" && method != "PUT") return reply_problem(405, "method_not_allowed", "use GET or PUT");
  std::string why;
  if (!presigned_ok(req, method, &why))
    return reply_problem(403, why, why == "url_expired" ? "the URL has expired" : "the URL signature is not valid");
  std::filesystem::path file = data_ / "packs" / pack_key;
  auto st = db_.prepare("SELECT p.state, c.state, c.expires_at FROM packs p JOIN commits c ON c.id = p.commit_id "
                        "WHERE p.pack_key = ?1");
  st.bind(1, pack_key);
  // The key must belong to a known pack before the path built from it is used on the disk.
  if (!st.step()) return reply_problem(404, "pack_not_found", "no pack " + pack_key);
  if (method == "PUT") {
    // The slot closes when the commit is confirmed or its time runs out, whichever comes first.
    if (st.text(0) != "open" || st.text(1) != "open" || st.i64(2) <= unix_now())
      return reply_problem(409, "slot_closed", "the upload slot of " + pack_key + " is closed");
    if (req.body.size() > settings.max_pack_bytes)
      return reply_problem(413, "too_large", "the pack is larger than the slot allows");
    // Written beside the target and then renamed over it, so a reader finds either the earlier
    // pack or the complete new one under the final name.
    std::filesystem::path tmp = file;
    tmp += ".part";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(req.body.data(), std::streamsize(req.body.size()));
      if (!out) return reply_problem(500, "internal", "can't store the pack");
    }
    std::filesystem::rename(tmp, file);
    Response r;
    r.content_type = "text/plain";
    return r;
  }
  if (st.text(0) != "stored") return reply_problem(404, "pack_not_found", "no pack " + pack_key);
  // The variant with an error code does not throw, so a pack that is recorded but not on the disk
  // is answered with 404.
  std::error_code size_error;
  std::uint64_t total = std::filesystem::file_size(file, size_error);
  if (size_error) return reply_problem(404, "pack_not_found", "no pack " + pack_key);
  // Only the asked-for bytes are read from the pack file.
  auto read_range = [&file](std::uint64_t first, std::uint64_t count) {
    std::string out(count, '\0');
    std::ifstream in(file, std::ios::binary);
    in.seekg(std::streamoff(first));
    in.read(out.data(), std::streamsize(count));
    // Cut to what was really read, in case the file is shorter than expected.
    out.resize(std::size_t(in.gcount()));
    return out;
  };
  Response r;
  r.content_type = "application/octet-stream";
  r.headers.emplace_back("Accept-Ranges", "bytes");
  std::string range = req.header("Range");
  if (range.empty()) {
    r.body = req.method == "HEAD" ? std::string() : read_range(0, total);
  } else {
    // One range "bytes=first-last" or "bytes=first-"; anything else is refused.
    std::uint64_t first = 0, last = 0;
    bool ok = range.starts_with("bytes=");
    std::string spec = ok ? range.substr(6) : "";
    auto dash = spec.find('-');
    auto digits = [](std::string_view s) {
      return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // "bytes=-500" is refused because the first number is missing, and "bytes=0-1,4-5" because
    // what follows the first dash is not a plain number.
    if (!ok || dash == std::string::npos || !digits(spec.substr(0, dash)) ||
        (dash + 1 < spec.size() && !digits(spec.substr(dash + 1))))
      return reply_problem(416, "bad_range", "unsupported Range " + range);
    first = std::stoull(spec.substr(0, dash));
    // For an empty pack total - 1 would wrap around, but the next check refuses any range there,
    // since `first` cannot be below 0 bytes.
    last = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : total - 1;
    if (first >= total || last < first) {
      Response bad = reply_problem(416, "bad_range", "the range lies outside the pack");
      bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
      return bad;
    }
    // A range may ask for more than there is: "bytes=900-2000" of 1000 bytes returns the 100 bytes
    // from 900 to 999, with "bytes 900-999/1000" as its Content-Range.
    last = std::min(last, total - 1);
    r.status = 206;
    r.body = read_range(first, last - first + 1);
    r.headers.emplace_back("Content-Range",
                           "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total));
  }
  // Keeps the length a GET would have and drops the body; write_response() sends that number as
  // the Content-Length.
  if (req.method == "HEAD") {
    r.head_length = range.empty() ? total : r.body.size();
    r.body.clear();
  }
  return r;
}

}  // namespace devserver
