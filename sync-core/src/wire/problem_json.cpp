/*
 * Reads a Problem through a field table and writes it with explicit calls, so both must name the
 * same members.
 */
#include "wire/problem_json.hpp"

#include "json/write.hpp"

namespace wire {

namespace {

// No member is marked required, so the table itself does not insist on any part of an error body.
constexpr json::Field<Problem> kProblemFields[] = {
    json::field<&Problem::type>("type"),
    json::field<&Problem::title>("title"),
    json::field<&Problem::status>("status"),
    json::field<&Problem::detail>("detail"),
    json::field<&Problem::code>("code"),
    json::field<&Problem::min_retained_seq>("minRetainedSeq"),
};

}  // namespace

Result<void> read_value(const json::Value& value, Problem& out, const json::Path& path) {
  // A problem body is an object; there is no positional form.
  return json::read_record(value, out, path, {.name = "Problem", .array_form = false}, kProblemFields);
}

Result<Problem> problem_from_json(std::string_view body) { return json::read_json<Problem>(body); }

// Appends to out. The first four members are written whatever they hold, the last two only when
// present; a min_retained_seq of 0 is present and so is written.
void write_problem(const Problem& problem, std::string& out) {
  json::ObjectWriter o(out);
  json::write_entry_string(o, "type", problem.type);
  json::write_entry_string(o, "title", problem.title);
  json::write_entry_u64(o, "status", problem.status);
  json::write_entry_string(o, "detail", problem.detail);
  if (problem.code) json::write_entry_string(o, "code", *problem.code);
  if (problem.min_retained_seq) json::write_entry_u64(o, "minRetainedSeq", *problem.min_retained_seq);
  o.end();
}

}  // namespace wire
