/*
 * Converts the stored enums to their database texts and back. The two directions must agree,
 * because a text that the reading side does not know is not an error: it silently becomes the
 * default, such as Update or Transient.
 */
#include "state/records.hpp"

namespace state {

wire::Kind stored_kind(std::string_view text) {
  if (text == "dir") return wire::Kind::Dir;
  if (text == "symlink") return wire::Kind::Symlink;
  // put_file writes this text with wire::kind_name, so both must use the same "dir" and "symlink".
  return wire::Kind::File;
}

std::string_view conflict_kind_name(ConflictKind kind) {
  switch (kind) {
    case ConflictKind::Conflict: return "conflict";
    case ConflictKind::CaseClash: return "case_clash";
    case ConflictKind::Denied: return "denied";
  }
  // Reached only for a value outside the enumerators; it is the text of the kind that unknown
  // texts read back as.
  return "conflict";
}

ConflictKind conflict_kind_from_name(std::string_view text) {
  if (text == "denied") return ConflictKind::Denied;
  if (text == "case_clash") return ConflictKind::CaseClash;
  return ConflictKind::Conflict;
}

std::string_view error_class_name(ErrorClass error_class) {
  switch (error_class) {
    case ErrorClass::Transient: return "transient";
    case ErrorClass::Permission: return "permission";
    case ErrorClass::Fatal: return "fatal";
  }
  return "transient";
}

ErrorClass error_class_from_name(std::string_view text) {
  if (text == "fatal") return ErrorClass::Fatal;
  if (text == "permission") return ErrorClass::Permission;
  return ErrorClass::Transient;
}

std::string_view change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Create: return "create";
    case ChangeKind::Update: return "update";
    case ChangeKind::Delete: return "delete";
    case ChangeKind::Move: return "move";
  }
  return "update";
}

ChangeKind change_kind_from_name(std::string_view text) {
  if (text == "create") return ChangeKind::Create;
  if (text == "delete") return ChangeKind::Delete;
  if (text == "move") return ChangeKind::Move;
  return ChangeKind::Update;
}

}  // namespace state
