#pragma once
// The JSON records that the engine hands to the engine interface: item lists, change-log entries and pass
// reports. Each is written compact with its members in a fixed order; absent optional members as null.
// Filling them from the state and report types is the engine interface's part.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/write.hpp"
#include "wire/kind.hpp"

namespace json {

// One synced path. "isDir" is written true exactly when kind is Dir.
struct ItemJson {
  std::string path{};
  std::optional<std::string> file_id{};
  wire::Kind kind = wire::Kind::File;
  std::optional<std::uint64_t> size{};
  std::optional<double> mtime{};  // seconds since the epoch: seconds_from_nanos of the base mtime
  std::optional<std::string> hash{};
  std::uint64_t version = 0;
  bool materialized = false;
  std::optional<std::uint64_t> inode{};  // of the local copy when last in sync

  // "path", "fileId", "kind", "isDir", "size", "mtime", "hash", "version", "materialized", "inode".
  void serialize(std::string& out) const;
};

// One entry of the local change log: "seq", "fileId", "kind", "path", "oldPath".
struct ChangeJson {
  std::uint64_t seq = 0;
  std::string file_id{};
  std::string kind{};  // "create", "update", "delete" or "move"
  std::string path{};
  std::optional<std::string> old_path{};

  void serialize(std::string& out) const;
};

// "from", "to".
struct MoveJson {
  std::string from{};
  std::string to{};

  void serialize(std::string& out) const;
};

// "fromNs", "from", "toNs", "to".
struct MoveAcrossJson {
  std::string from_ns{};
  std::string from{};
  std::string to_ns{};
  std::string to{};

  void serialize(std::string& out) const;
};

// "path", "message".
struct PathErrorJson {
  std::string path{};
  std::string message{};

  void serialize(std::string& out) const;
};

// One pass report as the engine interface hands it to the app.
struct ReportJson {
  std::optional<std::string> error{};
  std::vector<std::string> uploaded{};
  std::vector<std::string> deleted_remote{};
  std::vector<MoveJson> moved_remote{};
  std::vector<std::string> downloaded{};
  std::vector<std::string> placeholders{};
  std::vector<std::string> deleted_local{};
  std::vector<MoveJson> moved_local{};
  std::vector<MoveAcrossJson> moved_across{};
  std::vector<std::string> conflicts{};
  std::vector<PathErrorJson> errors{};
  bool full_resync = false;
  std::uint64_t cursor = 0;
  std::uint64_t duration_ms = 0;

  // "error", "uploaded", "deletedRemote", "movedRemote", "downloaded", "placeholders", "deletedLocal",
  // "movedLocal", "movedAcross", "conflicts", "errors", "fullResync", "cursor", "durationMs".
  std::string to_json() const;
};

// The report of a pass that failed: the message as "error", every list empty, false, 0 and 0.
std::string error_report_json(const std::string& message);

void write_entry_items(ObjectWriter& object, std::string_view key, const std::vector<ItemJson>& items);
void write_entry_changes(ObjectWriter& object, std::string_view key, const std::vector<ChangeJson>& changes);
void write_entry_moves(ObjectWriter& object, std::string_view key, const std::vector<MoveJson>& moves);
void write_entry_moves_across(ObjectWriter& object, std::string_view key, const std::vector<MoveAcrossJson>& moves);
void write_entry_path_errors(ObjectWriter& object, std::string_view key, const std::vector<PathErrorJson>& errors);
// A bare array of item objects.
void write_item_array(std::string& out, const std::vector<ItemJson>& items);

}  // namespace json
