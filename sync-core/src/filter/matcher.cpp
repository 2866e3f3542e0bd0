/*
 * Turns rule lines into an immutable matcher and finds the rule that decides a path. Builder
 * checks each rule as it is added and build() compiles them all into one RE2 set, where a rule's
 * index is also its precedence. A lookup runs the set once per level, from the path up through its
 * parent folders, and match_rules turns the deciding rule into a yes or no.
 */
#include "filter/matcher.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include "paths/utf8.hpp"

namespace filter {
namespace {

RE2::Options options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_case_sensitive(true);
  o.set_dot_nl(true);  // names may hold line feeds
  o.set_never_capture(true);
  // Patterns come from rule files, and their errors are returned to the caller instead of being
  // logged by RE2.
  o.set_log_errors(false);
  return o;
}

}  // namespace

struct Matcher::Compiled {
  // Anchoring at both ends makes the set agree with the FullMatch fallback in decide_level.
  Compiled() : set(options(), RE2::ANCHOR_BOTH) {}
  // `rules`, `each` and the set share one numbering; adding to one without the others would make a
  // hit point at the wrong rule.
  std::vector<Rule> rules;
  std::vector<std::unique_ptr<RE2>> each;  // one per rule: validation, and matching if the set gives up
  RE2::Set set;
};

Result<void> Matcher::Builder::add_line(std::string_view line) {
  std::optional<Rule> rule = VL_TRY(parse_rule(line));
  if (!rule) return {};
  RE2 check(rule->regex, options());
  if (!check.ok()) return error::Error::invalid(rule->line + ": " + check.error());
  rules_.push_back(std::move(*rule));
  return {};
}

bool Matcher::Builder::add_rule(Rule rule) {
  if (!RE2(rule.regex, options()).ok()) return false;
  rules_.push_back(std::move(rule));
  return true;
}

void Matcher::Builder::add_text(std::string_view text) {
  bool first = true;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    if (first && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    first = false;
    // Lines before the bad one stay in the builder; it and everything after it are ignored.
    if (!paths::is_utf8(line)) return;
    (void)add_line(line);  // an unusable line is left out
  }
}

Result<Matcher> Matcher::Builder::build() const {
  auto compiled = std::make_shared<Compiled>();
  compiled->rules = rules_;
  for (const Rule& rule : rules_) {
    auto re = std::make_unique<RE2>(rule.regex, options());
    if (!re->ok()) return error::Error::invalid(rule.line + ": " + re->error());
    std::string err;
    if (compiled->set.Add(rule.regex, &err) < 0) return error::Error::invalid(rule.line + ": " + err);
    compiled->each.push_back(std::move(re));
  }
  if (!rules_.empty() && !compiled->set.Compile()) {
    return error::Error::invalid("the rules need more memory than the matcher allows");
  }
  return Matcher(std::move(compiled));
}

// The set is left uncompiled here, which works because decide_level returns before using it when
// there are no rules.
Matcher::Matcher() : compiled_(std::make_shared<Compiled>()) {}

bool Matcher::empty() const { return compiled_->rules.empty(); }
std::size_t Matcher::size() const { return compiled_->rules.size(); }

// The returned pointer refers into the shared compiled rules, so it is valid only while some
// Matcher holding them is alive.
const Rule* Matcher::decide_level(std::string_view path, bool is_dir) const {
  const Compiled& c = *compiled_;
  if (c.rules.empty()) return nullptr;
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  if (c.set.Match(path, &hits, &info)) {
    int best = -1;
    // The highest index wins whatever order the hits come in. With rule 0 "*.log" and rule 1
    // "!keep.log", "keep.log" hits both and rule 1 decides, so the path is kept.
    for (int i : hits) {
      if ((is_dir || !c.rules[static_cast<std::size_t>(i)].dir_only) && i > best) best = i;
    }
    return best < 0 ? nullptr : &c.rules[static_cast<std::size_t>(best)];
  }
  // A false Match with no error is a real miss; with any other kind the set gave no answer.
  if (info.kind == RE2::Set::kNoError) return nullptr;
  // The set's DFA ran out of memory: ask each rule, last first (each match is still linear).
  for (std::size_t i = c.rules.size(); i-- > 0;) {
    if (!is_dir && c.rules[i].dir_only) continue;
    if (RE2::FullMatch(path, *c.each[i])) return &c.rules[i];
  }
  return nullptr;
}

const Rule* Matcher::decide(std::string_view path, bool is_dir) const {
  if (empty()) return nullptr;
  if (const Rule* rule = decide_level(path, is_dir)) return rule;
  // With only "build/", the path "build/out/a.o" fails, then "build/out" fails, then "build"
  // matches as a folder. Because the nearest level answers first, "!a.o" would keep that file
  // despite the ignored folder above it. The `slash > 0` test also keeps `slash - 1` from
  // wrapping.
  for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (const Rule* rule = decide_level(path.substr(0, slash), true)) return rule;
  }
  return nullptr;
}

bool match_rules(const Matcher& matcher, std::string_view path, bool is_dir) {
  const Rule* rule = matcher.decide(path, is_dir);
  return rule != nullptr && !rule->negated;
}

}  // namespace filter
