#pragma once
// An ordered set of rules rooted at the synced root, matched against sync paths (case-sensitive).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "filter/rule.hpp"

namespace filter {

class Matcher {
 public:
  class Builder {
   public:
    // Adds one rule line; blank and comment lines add nothing. A line that is not a usable pattern fails.
    Result<void> add_line(std::string_view line);
    // Adds the lines of rules-file text: split at line feeds (a carriage return before one is dropped), a
    // byte-order mark before the first line dropped, stopping at the first line that is not UTF-8, and
    // leaving out lines that are not usable patterns.
    void add_text(std::string_view text);
    // Adds a rule whose expression the caller translated itself (RE2 syntax, matched against the whole path).
    // A rule that RE2 refuses, its memory budget included, is dropped: false.
    bool add_rule(Rule rule);
    Result<Matcher> build() const;

   private:
    std::vector<Rule> rules_;
  };

  Matcher();  // matches nothing

  // The rule that decides the path itself, without looking at its folders: the last matching rule, a
  // folder-only rule counting only when is_dir is set. None when no rule matches.
  const Rule* decide_level(std::string_view path, bool is_dir) const;
  // The rule that decides the path: the path itself, then each folder above it from the nearest up, as
  // folders; the first level where some rule matches answers. None when nothing matches at any level.
  const Rule* decide(std::string_view path, bool is_dir) const;

  bool empty() const;
  std::size_t size() const;

 private:
  struct Compiled;
  explicit Matcher(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

// True when the matcher excludes the path: the deciding rule exists and is not a '!' rule.
bool match_rules(const Matcher& matcher, std::string_view path, bool is_dir);

}  // namespace filter
