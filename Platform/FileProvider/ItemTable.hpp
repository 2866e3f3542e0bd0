#pragma once
// The system's record of one domain: every item it was told of (SQLite, <folder>/items.sqlite) and the
// working-set anchor it last applied. Answers lookups and listings without asking the extension. Safe to
// use from several threads (one connection under a lock).

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/Item.hpp"

namespace platform::fileprovider {

// An item as the table keeps it.
struct StoredItem final : Item {
    ItemIdentifier identifier;
    ItemIdentifier parent;
    std::string name;
    std::string type = "application/octet-stream";
    std::optional<std::uint64_t> size;
    std::optional<Date> modified;
    ContentPolicy policy = ContentPolicy::inherited;
    ItemCapabilities caps;
    ItemVersion version;
    bool downloaded = false;  // the content store holds its bytes
    bool localOnly = false;   // never accepted by the extension

    StoredItem() = default;
    explicit StoredItem(const Item& item);

    ItemIdentifier itemIdentifier() const override { return identifier; }
    ItemIdentifier parentItemIdentifier() const override { return parent; }
    std::string filename() const override { return name; }
    ContentType contentType() const override { return ContentType(type); }
    std::optional<std::uint64_t> documentSize() const override { return size; }
    std::optional<Date> contentModificationDate() const override { return modified; }
    ContentPolicy contentPolicy() const override { return policy; }
    ItemCapabilities capabilities() const override { return caps; }
    ItemVersion itemVersion() const override { return version; }
    bool isFolder() const { return type == ContentType::folder().identifier(); }
};

class ItemTable {
public:
    explicit ItemTable(const std::filesystem::path& file);
    ~ItemTable();
    ItemTable(const ItemTable&) = delete;
    ItemTable& operator=(const ItemTable&) = delete;

    std::optional<StoredItem> item(const ItemIdentifier& identifier);
    std::optional<StoredItem> child(const ItemIdentifier& parent, const std::string& name);
    std::vector<StoredItem> children(const ItemIdentifier& parent);
    // The item's path below the domain's root ("" for the root); none when it or a parent is unknown.
    std::optional<std::string> path(const ItemIdentifier& identifier);
    std::vector<ItemIdentifier> identifiers();
    // The files whose bytes the store holds and that the extension has (not local-only), read in one pass over
    // a connection of its own: a look at every item never holds up the file operations.
    std::vector<StoredItem> downloadedFiles();

    std::optional<std::string> anchor();

    // One batch in one transaction: updates, deletions (with everything below them) and, when given, the
    // anchor the batch brings the table to.
    void apply(const std::vector<StoredItem>& updated, const std::vector<ItemIdentifier>& deleted,
               const std::optional<std::string>& anchor);
    void setDownloaded(const ItemIdentifier& identifier, bool downloaded);
    // The item takes another identifier, in one transaction: its row, its children's parent and its attributes.
    void rename(const ItemIdentifier& from, const ItemIdentifier& to);

    // The items' extended attributes (the root's too), by full name; an item's go with it when it is deleted.
    std::optional<std::string> attribute(const ItemIdentifier& identifier, const std::string& name);
    std::vector<std::string> attributeNames(const ItemIdentifier& identifier);
    // The attribute of that name of each of the folder's children that has one, by identifier.
    std::map<ItemIdentifier, std::string> childAttributes(const ItemIdentifier& parent, const std::string& name);
    void setAttribute(const ItemIdentifier& identifier, const std::string& name, const std::string& value);
    // False when the item had no such attribute.
    bool removeAttribute(const ItemIdentifier& identifier, const std::string& name);

private:
    void exec(const char* sql);
    void upsert(const StoredItem& item);
    void erase(const ItemIdentifier& identifier);
    std::vector<StoredItem> select(const char* sql, const std::string& a, const std::string* b = nullptr);

    std::recursive_mutex lock_;
    sqlite3* db_ = nullptr;
    std::mutex scanLock_;  // guards scanner_
    sqlite3* scanner_ = nullptr;  // read-only; WAL lets it read beside the writer
};

}  // namespace platform::fileprovider
