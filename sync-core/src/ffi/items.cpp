/*
 * Maps file records of the state to the item structs that the queries serialize; the list form
 * applies the single-record mapping in order, one item per record.
 */
#include "ffi/items.hpp"

#include "json/write.hpp"

namespace ffi {

json::ItemJson item_from_record(const state::FileRecord& record) {
  json::ItemJson item;
  item.path = record.path;
  item.file_id = record.file_id;
  item.kind = record.kind;
  item.size = record.base_size;
  // The stored time is in nanoseconds; a record without one leaves the item's mtime unset.
  if (record.base_mtime) item.mtime = json::seconds_from_nanos(*record.base_mtime);
  item.hash = record.base_hash;
  item.version = record.base_version;
  item.materialized = record.materialized;
  item.inode = record.inode;
  return item;
}

std::vector<json::ItemJson> items_from_records(const std::vector<state::FileRecord>& records) {
  std::vector<json::ItemJson> items;
  items.reserve(records.size());
  for (const auto& record : records) items.push_back(item_from_record(record));
  return items;
}

}  // namespace ffi
