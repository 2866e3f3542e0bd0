/*
 * Turns the engine's records into JSON text. Each serialize appends one object to the caller's
 * string: it opens an ObjectWriter on it, writes the entries in order and ends the object. The
 * list and array writers reach serialize through write_record, and ReportJson::to_json nests its
 * move and error lists that way inside an object built in its own string.
 */
#include "json/engine_output.hpp"

namespace json {

namespace {

// Adapts the serialize member to the callable that write_entry_list and write_array take, so one
// template serves all the record types.
template <class T>
void write_record(std::string& out, const T& record) {
  record.serialize(out);
}

}  // namespace

void ItemJson::serialize(std::string& out) const {
  ObjectWriter o(out);
  write_entry_string(o, "path", path);
  write_entry_opt_string(o, "fileId", file_id);
  write_entry_str(o, "kind", wire::kind_name(kind));
  // Derived from kind while writing, so the two entries cannot disagree.
  write_entry_bool(o, "isDir", kind == wire::Kind::Dir);
  // An unknown size is written as null and an empty file's size as 0, so a reader can tell them
  // apart.
  write_entry_opt_u64(o, "size", size);
  write_entry_opt_f64(o, "mtime", mtime);
  write_entry_opt_string(o, "hash", hash);
  write_entry_u64(o, "version", version);
  write_entry_bool(o, "materialized", materialized);
  write_entry_opt_u64(o, "inode", inode);
  o.end();
}

void ChangeJson::serialize(std::string& out) const {
  ObjectWriter o(out);
  write_entry_u64(o, "seq", seq);
  write_entry_string(o, "fileId", file_id);
  // Here the kind is a plain string, written as given with no check against the known names,
  // unlike the enum in ItemJson.
  write_entry_string(o, "kind", kind);
  write_entry_string(o, "path", path);
  write_entry_opt_string(o, "oldPath", old_path);
  o.end();
}

void MoveJson::serialize(std::string& out) const {
  ObjectWriter o(out);
  write_entry_string(o, "from", from);
  write_entry_string(o, "to", to);
  o.end();
}

void MoveAcrossJson::serialize(std::string& out) const {
  ObjectWriter o(out);
  write_entry_string(o, "fromNs", from_ns);
  write_entry_string(o, "from", from);
  write_entry_string(o, "toNs", to_ns);
  write_entry_string(o, "to", to);
  o.end();
}

void PathErrorJson::serialize(std::string& out) const {
  ObjectWriter o(out);
  write_entry_string(o, "path", path);
  write_entry_string(o, "message", message);
  o.end();
}

void write_entry_items(ObjectWriter& object, std::string_view key, const std::vector<ItemJson>& items) {
  write_entry_list(object, key, items, write_record<ItemJson>);
}

void write_entry_changes(ObjectWriter& object, std::string_view key, const std::vector<ChangeJson>& changes) {
  write_entry_list(object, key, changes, write_record<ChangeJson>);
}

void write_entry_moves(ObjectWriter& object, std::string_view key, const std::vector<MoveJson>& moves) {
  write_entry_list(object, key, moves, write_record<MoveJson>);
}

void write_entry_moves_across(ObjectWriter& object, std::string_view key, const std::vector<MoveAcrossJson>& moves) {
  write_entry_list(object, key, moves, write_record<MoveAcrossJson>);
}

void write_entry_path_errors(ObjectWriter& object, std::string_view key, const std::vector<PathErrorJson>& errors) {
  write_entry_list(object, key, errors, write_record<PathErrorJson>);
}

// Has no key and no surrounding object, so it suits a result that is only the list;
// write_entry_items is the form for a member of a larger object.
void write_item_array(std::string& out, const std::vector<ItemJson>& items) {
  write_array(out, items, write_record<ItemJson>);
}

std::string ReportJson::to_json() const {
  std::string out;
  ObjectWriter o(out);
  write_entry_opt_string(o, "error", error);
  write_entry_string_list(o, "uploaded", uploaded);
  write_entry_string_list(o, "deletedRemote", deleted_remote);
  write_entry_moves(o, "movedRemote", moved_remote);
  write_entry_string_list(o, "downloaded", downloaded);
  write_entry_string_list(o, "placeholders", placeholders);
  write_entry_string_list(o, "deletedLocal", deleted_local);
  write_entry_moves(o, "movedLocal", moved_local);
  write_entry_moves_across(o, "movedAcross", moved_across);
  write_entry_string_list(o, "conflicts", conflicts);
  write_entry_path_errors(o, "errors", errors);
  write_entry_bool(o, "fullResync", full_resync);
  write_entry_u64(o, "cursor", cursor);
  write_entry_u64(o, "durationMs", duration_ms);
  o.end();
  return out;
}

std::string error_report_json(const std::string& message) {
  ReportJson report;
  // The other members keep their defaults. As the optional is now set, even an empty message
  // counts as an error and is not written as null.
  report.error = message;
  return report.to_json();
}

}  // namespace json
