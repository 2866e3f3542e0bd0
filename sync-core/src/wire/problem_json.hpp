#pragma once
// Reading and writing the problem-details error body (wire::Problem). Every member may be absent, so {}
// reads; "code" and "minRetainedSeq" may also be null; the other members must have their type.
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "json/read.hpp"
#include "wire/problem.hpp"

namespace wire {

Result<Problem> problem_from_json(std::string_view body);
// Members "type", "title", "status", "detail", then "code" and "minRetainedSeq" when present.
void write_problem(const Problem& problem, std::string& out);

Result<void> read_value(const json::Value& value, Problem& out, const json::Path& path);

}  // namespace wire
