#pragma once
// One gitignore-style rule line, translated into an RE2 expression over whole sync paths.
//
// Syntax: blank lines and lines starting with '#' are no rules; trailing spaces are dropped unless escaped
// with '\'; a leading '!' re-includes; a trailing '/' limits the rule to folders; a '/' at the start or in the
// middle anchors the rule at the synced root, otherwise it matches a name at any depth; '*' and '?' match
// within one name ('?' is one character, not one byte); "[...]" is a character class ("!" or "^" negates,
// ranges, "[:alpha:]"-style classes) that never matches '/'; "**" as a whole component matches any number of
// folders (zero included); '\' takes the next character literally.
//
// Runs of "**" components are merged while translating ("**/**/x" is "**/x"), so the expression's size never
// grows with them, and RE2 matches in time linear in the path's length.
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace filter {

struct Rule {
  std::string line;   // the rule as written (after dropping trailing spaces)
  std::string regex;  // RE2 syntax, matched against the whole path
  bool negated = false;
  bool dir_only = false;
};

// None for a blank or comment line; an Invalid error for a pattern that can't be used.
Result<std::optional<Rule>> parse_rule(std::string_view line);

}  // namespace filter
