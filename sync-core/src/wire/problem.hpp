#pragma once
// The sync API's problem-details error body. Its JSON reader lives with the other wire records.
#include <cstdint>
#include <optional>
#include <string>

namespace wire {

struct Problem {
  std::string type;
  std::string title;
  std::uint16_t status = 0;
  std::string detail;
  std::optional<std::string> code;
  std::optional<std::uint64_t> min_retained_seq;

  bool operator==(const Problem&) const = default;
};

}  // namespace wire
