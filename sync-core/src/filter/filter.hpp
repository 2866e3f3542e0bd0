#pragma once
// The namespace's ignore rules: which paths this device leaves alone, and which files must leave the server.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "filter/matcher.hpp"

namespace filter {

// Marks the built-in rules and always-excluded paths in the signature that notices rule changes.
inline constexpr std::string_view kBuiltinRulesMarker = "builtin-rules-2:org-repos,worktrees";
// The shared rules file at the top of the synced root.
inline constexpr std::string_view kSharedRulesName = ".syncignore";

class Filter {
 public:
  // Loads the built-in rules, the root's ".syncignore" and, when given, the local rules file.
  static Result<Filter> load_with(const std::filesystem::path& root, std::string_view namespace_name,
                                  const std::optional<std::filesystem::path>& local_rules);

  // This device leaves the path alone: always excluded, or excluded by any rule.
  bool is_ignored(std::string_view path, bool is_dir) const;
  // The server's copy has to go: always excluded, or excluded by the built-in or shared rules.
  bool leaves_cloud(std::string_view path, bool is_dir) const;

  const Matcher& all_rules() const { return all_rules_; }
  const Matcher& shared_rules() const { return shared_rules_; }
  // One text per rule line that tries to bring back an always-excluded path.
  const std::vector<std::string>& warnings() const { return warnings_; }
  bool organization() const { return organization_; }

 private:
  Matcher all_rules_;
  Matcher shared_rules_;
  std::vector<std::string> warnings_;
  bool organization_ = false;
};

// Paths that no rule can bring back: "Icon\r" anywhere, folders named worktrees, and an organisation's
// top-level repos folder with everything in it.
bool is_always_excluded(bool organization, std::string_view path, bool is_dir);

// Names the operating system leaves behind: .DS_Store, "._*", "Icon\r", desktop.ini and thumbs.db (the last
// two in any ASCII letter case).
bool is_os_junk(std::string_view name);

// The local rules file: <state folder>/sync/<namespace>.ignore.
std::filesystem::path local_ignore(const std::filesystem::path& state_dir, std::string_view namespace_name);

}  // namespace filter
