/*
 * Keeps items, their extended attributes and one anchor in SQLite, turning rows into StoredItem
 * values and back. Callers' strings go through a scoped Statement that binds them as blobs, and
 * SQLite failures raised through fail become ProviderErrors with EIO. Single-item lookups and
 * folder listings share one select helper. Batches and identifier changes run in explicit
 * transactions that roll back on any exception. The private write helpers take no lock themselves,
 * so their callers must hold lock_ once the constructor is done.
 */
#include "Platform/FileProvider/ItemTable.hpp"

#include <cerrno>

#include "Platform/FileProvider/ProviderError.hpp"

namespace platform::fileprovider {

namespace {

// Reads the connection's latest error text, so it must run before any other call on that
// connection. A null db means SQLite could not even allocate a handle.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw ProviderError("NSPOSIXErrorDomain", EIO,
                        "item table: can't " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement, finalized at the end of the scope.
class Statement {
public:
    // If preparing fails the destructor never runs, but SQLite then leaves the statement null, so
    // nothing leaks. The SQL text is needed only during this call, which is why callers may pass
    // the c_str of a temporary.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) fail(db, "prepare");
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement& text(int index, const std::string& value) {
        sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // Values and lookup keys must both be bound as blobs: SQLite never treats a TEXT value as
    // equal to a BLOB, even with the same bytes. SQLITE_TRANSIENT makes SQLite copy the bytes, so
    // the argument may be a temporary. An empty string binds as a zero-length blob, not NULL, and
    // so satisfies the NOT NULL columns.
    Statement& blob(int index, const std::string& value) {
        sqlite3_bind_blob(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& integer(int index, std::optional<std::int64_t> value) {
        if (value) {
            sqlite3_bind_int64(statement_, index, *value);
        } else {
            sqlite3_bind_null(statement_, index);
        }
        return *this;
    }
    // True means a row is ready to read, false that the statement has finished. An insert, update
    // or delete does all its work in a single step.
    bool step() {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) fail(db_, "step");
        return false;
    }
    // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both read as an
    // empty string. The length is fetched separately, which keeps zero bytes inside the value.
    std::string column(int index) const {
        const void* bytes = sqlite3_column_blob(statement_, index);
        return bytes ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(statement_, index)))
                     : std::string();
    }
    // The type is checked first because SQLite reads NULL as 0, which would make an unknown size
    // look like an empty file.
    std::optional<std::int64_t> number(int index) const {
        if (sqlite3_column_type(statement_, index) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_int64(statement_, index);
    }

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// The order here is a contract with read, which counts from 0, and upsert, which counts from 1:
// size is column 4 when read and parameter ?5 when written. Change all three together.
constexpr const char* columns =
    "identifier, parent, name, type, size, modified, policy, capabilities, content_version, metadata_version, "
    "downloaded, local_only";

StoredItem read(const Statement& row) {
    StoredItem item;
    item.identifier = row.column(0);
    item.parent = row.column(1);
    item.name = row.column(2);
    item.type = row.column(3);
    if (auto size = row.number(4)) item.size = static_cast<std::uint64_t>(*size);
    // Stored as nanoseconds since the clock's epoch, so 1500000000 reads as one and a half seconds
    // after it.
    if (auto modified = row.number(5)) item.modified = Item::Date(std::chrono::nanoseconds(*modified));
    item.policy = static_cast<ContentPolicy>(row.number(6).value_or(0));
    item.caps = {static_cast<std::uint64_t>(row.number(7).value_or(0))};
    item.version = {row.column(8), row.column(9)};
    item.downloaded = row.number(10).value_or(0) != 0;
    item.localOnly = row.number(11).value_or(0) != 0;
    return item;
}

}  // namespace

// The flags downloaded and localOnly are not part of Item and stay false here. Since a write
// replaces the whole row, code that refreshes a known item this way must carry them over itself.
StoredItem::StoredItem(const Item& item)
    : identifier(item.itemIdentifier()),
      parent(item.parentItemIdentifier()),
      name(item.filename()),
      type(item.contentType().identifier()),
      size(item.documentSize()),
      modified(item.contentModificationDate()),
      policy(item.contentPolicy()),
      caps(item.capabilities()),
      version(item.itemVersion()) {}

ItemTable::ItemTable(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // The message is copied before closing because it belongs to the handle, and a handle
        // usually exists even when opening failed.
        const std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw ProviderError("NSPOSIXErrorDomain", EIO, "item table: can't open " + file.string() + ": " + reason);
    }
    exec("PRAGMA journal_mode=WAL");
    // Commits survive a crash of the process without a flush each (the log is flushed at checkpoints); what an
    // operating-system crash may take back is the last changes, which enumeration brings again.
    exec("PRAGMA synchronous=NORMAL");
    // An existing table is left as it is, so a column added here does not reach databases already
    // on disk.
    exec("CREATE TABLE IF NOT EXISTS items (identifier BLOB PRIMARY KEY, parent BLOB NOT NULL, name BLOB NOT NULL, "
         "type BLOB NOT NULL, size INTEGER, modified INTEGER, policy INTEGER, capabilities INTEGER, "
         "content_version BLOB, metadata_version BLOB, downloaded INTEGER NOT NULL DEFAULT 0, "
         "local_only INTEGER NOT NULL DEFAULT 0)");
    // Serves both the lookup of a child by name and the sorted listing. It is not unique, so the
    // table itself does not stop two siblings from sharing a name.
    exec("CREATE INDEX IF NOT EXISTS items_by_parent ON items (parent, name)");
    // The CHECK allows only id 1, so there is at most one anchor and writing another replaces it.
    exec("CREATE TABLE IF NOT EXISTS anchor (id INTEGER PRIMARY KEY CHECK (id = 1), bytes BLOB NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS attributes (identifier BLOB NOT NULL, name BLOB NOT NULL, value BLOB NOT NULL, "
         "PRIMARY KEY (identifier, name))");
    // Opened last because a read-only connection can create neither the file nor the tables. It
    // has no mutex of its own, so every use must hold scanLock_.
    if (sqlite3_open_v2(file.c_str(), &scanner_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        const std::string reason = scanner_ ? sqlite3_errmsg(scanner_) : "out of memory";
        sqlite3_close(scanner_);
        sqlite3_close(db_);
        throw ProviderError("NSPOSIXErrorDomain", EIO, "item table: can't open " + file.string() + ": " + reason);
    }
}

ItemTable::~ItemTable() {
    sqlite3_close(scanner_);
    sqlite3_close(db_);
}

// Takes scanLock_ rather than lock_, so it sees the last committed state and not a batch still in
// progress.
std::vector<StoredItem> ItemTable::downloadedFiles() {
    std::lock_guard guard(scanLock_);
    Statement statement(scanner_, (std::string("SELECT ") + columns +
                                   " FROM items WHERE downloaded = 1 AND local_only = 0 AND type != ?1")
                                      .c_str());
    statement.blob(1, ContentType::folder().identifier());
    std::vector<StoredItem> items;
    while (statement.step()) items.push_back(read(statement));
    return items;
}

void ItemTable::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, std::string("run ") + sql);
}

// The where text is pasted into the SQL, so it must be a fixed clause, with values passed only
// through ?1 and ?2. All rows are copied out before returning, which lets erase delete while it
// walks the result.
std::vector<StoredItem> ItemTable::select(const char* where, const std::string& a, const std::string* b) {
    std::lock_guard guard(lock_);
    Statement statement(db_, (std::string("SELECT ") + columns + " FROM items WHERE " + where).c_str());
    statement.blob(1, a);
    if (b) statement.blob(2, *b);
    std::vector<StoredItem> items;
    while (statement.step()) items.push_back(read(statement));
    return items;
}

std::optional<StoredItem> ItemTable::item(const ItemIdentifier& identifier) {
    auto found = select("identifier = ?1", identifier);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::optional<StoredItem> ItemTable::child(const ItemIdentifier& parent, const std::string& name) {
    auto found = select("parent = ?1 AND name = ?2", parent, &name);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// Blobs sort by byte value, so "B" comes before "a".
std::vector<StoredItem> ItemTable::children(const ItemIdentifier& parent) {
    return select("parent = ?1 ORDER BY name", parent);
}

// Climbs from the item to the root, putting each name in front: "a.txt" in "docs" gives "a.txt",
// then "docs/a.txt". The lock is held for the whole climb so that no move changes the chain
// midway; item locks again inside, which needs the recursive mutex.
std::optional<std::string> ItemTable::path(const ItemIdentifier& identifier) {
    std::lock_guard guard(lock_);
    std::string path;
    ItemIdentifier current = identifier;
    for (int depth = 0; current != rootContainer; ++depth) {
        auto entry = item(current);
        if (!entry || depth > 4096) return std::nullopt;  // unknown, or a parent loop
        path = path.empty() ? entry->name : entry->name + "/" + path;
        current = entry->parent;
    }
    return path;
}

std::vector<ItemIdentifier> ItemTable::identifiers() {
    std::lock_guard guard(lock_);
    Statement statement(db_, "SELECT identifier FROM items");
    std::vector<ItemIdentifier> all;
    while (statement.step()) all.push_back(statement.column(0));
    return all;
}

std::optional<std::string> ItemTable::anchor() {
    std::lock_guard guard(lock_);
    Statement statement(db_, "SELECT bytes FROM anchor WHERE id = 1");
    if (!statement.step()) return std::nullopt;
    return statement.column(0);
}

// Replaces the whole row, including downloaded and localOnly. Attributes live in their own table
// and survive.
void ItemTable::upsert(const StoredItem& item) {
    Statement statement(db_, (std::string("INSERT OR REPLACE INTO items (") + columns +
                              ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")
                                 .c_str());
    statement.blob(1, item.identifier).blob(2, item.parent).blob(3, item.name).blob(4, item.type);
    // The cast keeps all 64 bits, and read casts back, so sizes beyond the signed range survive
    // the round trip.
    statement.integer(5, item.size ? std::optional<std::int64_t>(static_cast<std::int64_t>(*item.size)) : std::nullopt);
    statement.integer(6, item.modified ? std::optional<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                         item.modified->time_since_epoch())
                                                                         .count())
                                       : std::nullopt);
    statement.integer(7, static_cast<std::int64_t>(item.policy));
    statement.integer(8, static_cast<std::int64_t>(item.caps.rawValue));
    statement.blob(9, item.version.contentVersion).blob(10, item.version.metadataVersion);
    statement.integer(11, item.downloaded ? 1 : 0).integer(12, item.localOnly ? 1 : 0);
    statement.step();
}

// Deletes depth first, since children can be found only through their parent's identifier. An
// unknown identifier without children is no error.
void ItemTable::erase(const ItemIdentifier& identifier) {
    for (const StoredItem& child : children(identifier)) erase(child.identifier);
    Statement statement(db_, "DELETE FROM items WHERE identifier = ?1");
    statement.blob(1, identifier);
    statement.step();
    Statement(db_, "DELETE FROM attributes WHERE identifier = ?1").blob(1, identifier).step();
}

// Updates run before deletions. If a batch moves a file out of a folder and deletes that folder,
// the file already has its new parent and is spared; an identifier in both lists ends up deleted.
// The anchor commits with the rows, so it can't get ahead of them.
void ItemTable::apply(const std::vector<StoredItem>& updated, const std::vector<ItemIdentifier>& deleted,
                      const std::optional<std::string>& anchor) {
    std::lock_guard guard(lock_);
    // Takes the write lock before any row changes. SQLite does not nest BEGIN, so nothing inside
    // the batch may call apply or rename, though the recursive lock would let it in.
    exec("BEGIN IMMEDIATE");
    try {
        for (const StoredItem& item : updated) upsert(item);
        for (const ItemIdentifier& identifier : deleted) erase(identifier);
        if (anchor) {
            Statement statement(db_, "INSERT OR REPLACE INTO anchor (id, bytes) VALUES (1, ?1)");
            statement.blob(1, *anchor);
            statement.step();
        }
        exec("COMMIT");
    } catch (...) {
        // Calls SQLite directly because exec could throw here and replace the error that is being
        // passed on.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void ItemTable::rename(const ItemIdentifier& from, const ItemIdentifier& to) {
    std::lock_guard guard(lock_);
    exec("BEGIN IMMEDIATE");
    try {
        // All three statements take the old identifier as ?1 and the new one as ?2. If another
        // item already has the new identifier, the first fails on the primary key and everything
        // rolls back.
        for (const char* sql : {"UPDATE items SET identifier = ?2 WHERE identifier = ?1",
                                "UPDATE items SET parent = ?2 WHERE parent = ?1",
                                "UPDATE attributes SET identifier = ?2 WHERE identifier = ?1"}) {
            Statement(db_, sql).blob(1, from).blob(2, to).step();
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// An unknown identifier changes no row and raises no error.
void ItemTable::setDownloaded(const ItemIdentifier& identifier, bool downloaded) {
    std::lock_guard guard(lock_);
    Statement statement(db_, "UPDATE items SET downloaded = ?2 WHERE identifier = ?1");
    statement.blob(1, identifier).integer(2, downloaded ? 1 : 0);
    statement.step();
}

// An attribute stored with an empty value returns an empty string, distinct from none.
std::optional<std::string> ItemTable::attribute(const ItemIdentifier& identifier, const std::string& name) {
    std::lock_guard guard(lock_);
    Statement statement(db_, "SELECT value FROM attributes WHERE identifier = ?1 AND name = ?2");
    statement.blob(1, identifier).blob(2, name);
    if (!statement.step()) return std::nullopt;
    return statement.column(0);
}

std::vector<std::string> ItemTable::attributeNames(const ItemIdentifier& identifier) {
    std::lock_guard guard(lock_);
    Statement statement(db_, "SELECT name FROM attributes WHERE identifier = ?1 ORDER BY name");
    statement.blob(1, identifier);
    std::vector<std::string> names;
    while (statement.step()) names.push_back(statement.column(0));
    return names;
}

// One query covers the whole folder. Identifier and name form the primary key, so each child
// yields at most one value.
std::map<ItemIdentifier, std::string> ItemTable::childAttributes(const ItemIdentifier& parent, const std::string& name) {
    std::lock_guard guard(lock_);
    Statement statement(db_, "SELECT a.identifier, a.value FROM attributes a JOIN items i ON i.identifier = a.identifier "
                             "WHERE i.parent = ?1 AND a.name = ?2");
    statement.blob(1, parent).blob(2, name);
    std::map<ItemIdentifier, std::string> values;
    while (statement.step()) values.emplace(statement.column(0), statement.column(1));
    return values;
}

// Does not check that the item has a row in items.
void ItemTable::setAttribute(const ItemIdentifier& identifier, const std::string& name, const std::string& value) {
    std::lock_guard guard(lock_);
    Statement statement(db_, "INSERT OR REPLACE INTO attributes (identifier, name, value) VALUES (?1, ?2, ?3)");
    statement.blob(1, identifier).blob(2, name).blob(3, value);
    statement.step();
}

bool ItemTable::removeAttribute(const ItemIdentifier& identifier, const std::string& name) {
    std::lock_guard guard(lock_);
    Statement statement(db_, "DELETE FROM attributes WHERE identifier = ?1 AND name = ?2");
    statement.blob(1, identifier).blob(2, name);
    statement.step();
    // The count belongs to the connection's latest write, so it must be read while the lock is
    // still held.
    return sqlite3_changes(db_) > 0;
}

}  // namespace platform::fileprovider
