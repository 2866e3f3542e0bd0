/*
 * Decides which sync paths are left alone on this device and which must also leave the server.
 * Filter::load_with feeds the built-in rules and the rule files through two matcher builders, one
 * holding every source and one without the local file, and collects warnings on the way.
 * Afterwards is_ignored and leaves_cloud ask the same question of different matchers, and both
 * test is_always_excluded first, so that no "!" rule can override it.
 */
#include "filter/filter.hpp"

#include "fsutil/files.hpp"
#include "paths/utf8.hpp"

namespace filter {
namespace {

constexpr std::string_view kIcon = "Icon\r";
constexpr const char* kBuiltins[] = {".DS_Store", "._*",    "*.swp",  "*~",     "*.tmp",  ".git/",        "node_modules/",
                                     "target/",   "dist/",  "build/", ".next/", "__pycache__/"};
constexpr const char* kPersonalOnly = "/organizations/";

// Components of a sync path.
std::vector<std::string_view> split(std::string_view path) {
  // Empty components are kept: "a//b" gives "a", "", "b", and "worktrees/" gives "worktrees", "".
  // An empty path gives one empty component, so the result is never empty.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Unicode White_Space at either end.
std::size_t space_length_at_front(std::string_view s) {
  static const char* const kSpaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0",
                                        "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                        "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* sp : kSpaces) {
    if (s.substr(0, std::char_traits<char>::length(sp)) == sp) return std::char_traits<char>::length(sp);
  }
  if (s.size() >= 3 && s.substr(0, 2) == "\xE2\x80" && static_cast<unsigned char>(s[2]) >= 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;  // U+2000..U+200A
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = space_length_at_front(s)) s.remove_prefix(n);
  // UTF-8 can't be matched backwards from its last byte alone, so tails of one to three bytes are
  // tried, and one counts only if a single space character fills it exactly. For a line ending in
  // C2 A0, the tail A0 fails and C2 A0 matches, so two bytes go.
  while (!s.empty()) {
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      std::string_view tail = s.substr(s.size() - len);
      if (space_length_at_front(tail) == len) n = len;
    }
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

// Why a "!" rule line cannot bring anything back, or none.
std::optional<std::string> warning_reason(std::string_view rest, bool organization) {
  // A slash other than the trailing one anchors a rule at the root, and only an anchored rule is
  // sure to mean the top-level repos folder. "!/repos/x" is reported for an organization, while
  // "!repos/" has no inner slash and could mean a repos folder at any depth.
  std::string_view without_slash = rest;
  if (!without_slash.empty() && without_slash.back() == '/') without_slash.remove_suffix(1);
  if (without_slash.find('/') != std::string_view::npos) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (organization && rest.substr(0, 6) == "repos/") return "an organization's repos/ folder is never synced";
  }
  std::vector<std::string_view> pieces = split(rest);
  // The last piece is skipped because a plain "!worktrees" may also mean a file of that name,
  // which is not always excluded. "!worktrees/" splits into "worktrees" and "", so its folder name
  // is checked.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i] == "worktrees") return "worktrees/ folders are never synced";
  }
  return std::nullopt;
}

void scan_warnings(const std::filesystem::path& file, std::string_view text, bool organization,
                   std::vector<std::string>& warnings) {
  // One invalid byte anywhere in the text suppresses the warnings for the whole file.
  if (!paths::is_utf8(text)) return;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // as the rules themselves are read
  const std::string shown = paths::lossy_utf8(file.native());
  std::size_t number = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    // Counted before blank lines and other rules are skipped, so the number is the line's position
    // in the file.
    ++number;
    line = trim(line);
    if (line.empty() || line.front() != '!') continue;
    if (auto reason = warning_reason(line.substr(1), organization)) {
      warnings.push_back(shown + " line " + std::to_string(number) + ": `" + std::string(line) +
                         "` has no effect: " + *reason);
    }
  }
}

}  // namespace

// Rules are added in rising precedence, since the last matching rule wins: built-ins, then the
// shared file, then the local one. A built-in that doesn't parse fails the load, whereas a bad
// line in a rule file is dropped by add_text.
Result<Filter> Filter::load_with(const std::filesystem::path& root, std::string_view namespace_name,
                                 const std::optional<std::filesystem::path>& local_rules) {
  Filter f;
  f.organization_ = namespace_name != "me";
  Matcher::Builder all, shared;
  for (const char* rule : kBuiltins) {
    for (Matcher::Builder* b : {&all, &shared}) {
      auto r = b->add_line(rule);
      if (!r.ok()) return error::Error::invalid("ignore pattern: " + r.error().to_string());
    }
  }
  if (!f.organization_) {
    for (Matcher::Builder* b : {&all, &shared}) {
      auto r = b->add_line(kPersonalOnly);
      if (!r.ok()) return error::Error::invalid("ignore pattern: " + r.error().to_string());
    }
  }

  std::vector<std::pair<std::filesystem::path, bool>> files = {{root / kSharedRulesName, true}};
  if (local_rules) files.emplace_back(*local_rules, false);
  for (const auto& [file, is_shared] : files) {
    std::optional<std::string> text = fsutil::read_regular_file(file);
    // A rule file that is absent, unreadable or not a regular file counts as having no rules; the
    // load goes on.
    if (!text) continue;
    all.add_text(*text);
    if (is_shared) shared.add_text(*text);
    scan_warnings(file, *text, f.organization_, f.warnings_);
  }

  auto built_all = all.build();
  if (!built_all.ok()) return error::Error::invalid("ignore pattern: " + built_all.error().to_string());
  auto built_shared = shared.build();
  if (!built_shared.ok()) return error::Error::invalid("ignore pattern: " + built_shared.error().to_string());
  f.all_rules_ = std::move(built_all).value();
  f.shared_rules_ = std::move(built_shared).value();
  return f;
}

// A local rule can make this differ from leaves_cloud in either direction. A local "notes.txt"
// makes only is_ignored true for that file; a local "!dist/" makes is_ignored false for a dist
// folder, while leaves_cloud still sees just the built-in "dist/" and stays true.
bool Filter::is_ignored(std::string_view path, bool is_dir) const {
  return is_always_excluded(organization_, path, is_dir) || match_rules(all_rules_, path, is_dir);
}

bool Filter::leaves_cloud(std::string_view path, bool is_dir) const {
  return is_always_excluded(organization_, path, is_dir) || match_rules(shared_rules_, path, is_dir);
}

bool is_always_excluded(bool organization, std::string_view path, bool is_dir) {
  std::vector<std::string_view> parts = split(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == kIcon) return true;
    const bool own_name = i + 1 == parts.size();
    // A component with something below it must be a folder, so is_dir matters only for the last
    // one: "a/worktrees/b" is excluded either way, "a/worktrees" only as a folder.
    if (parts[i] == "worktrees" && (!own_name || is_dir)) return true;
  }
  // Comparing from the start of the path limits this to the top level: "src/repos/x" is not
  // affected, nor is a plain file called "repos".
  if (organization && ((path == "repos" && is_dir) || path.substr(0, 6) == "repos/")) return true;
  return false;
}

bool is_os_junk(std::string_view name) {
  if (name == ".DS_Store" || name == kIcon) return true;
  if (name.size() >= 2 && name.substr(0, 2) == "._") return true;
  // Only `name` is folded, so the argument must already be lower case: "Thumbs.DB" equals
  // "thumbs.db".
  auto equals_nocase = [&](std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  };
  return equals_nocase("desktop.ini") || equals_nocase("thumbs.db");
}

std::filesystem::path local_ignore(const std::filesystem::path& state_dir, std::string_view namespace_name) {
  // The suffix is appended to the text rather than set as an extension, so a dot in the name
  // survives: "a.b" becomes "a.b.ignore".
  return state_dir / "sync" / (std::string(namespace_name) + ".ignore");
}

}  // namespace filter
