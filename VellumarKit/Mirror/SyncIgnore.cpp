/*
 * Turns ignore lines into RE2 expressions and answers whether a path is ignored. translate strips
 * a line down to its pattern and flags, translateBody rewrites the pattern piece by piece, and the
 * constructor collects the rules that a trial builder accepts, built-in lines first, so that the
 * file's lines can override them. If the full list doesn't build, a search finds how much of it
 * does.
 */
#include "VellumarKit/Mirror/SyncIgnore.hpp"

#include <re2/re2.h>

#include <vector>

namespace vellumar::kit {
namespace {

// The expression body of a pattern; none when the pattern holds a class RE2 can't read as written.
std::optional<std::string> translateBody(std::string_view p) {
    std::string out;
    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        const bool wholeComponent = i == 0 || p[i - 1] == '/';
        if (c == '*' && i + 1 < p.size() && p[i + 1] == '*') {
            if (wholeComponent && i + 2 < p.size() && p[i + 2] == '/') {
                out += "(?:.*/)?";  // any number of whole folders, none included
                i += 3;
            } else if (wholeComponent && i + 2 == p.size()) {
                out += ".*";
                break;
            } else {
                out += "[^/]*";
                i += 2;
            }
        } else if (c == '*') {
            out += "[^/]*";
            ++i;
        } else if (c == '?') {
            out += "[^/]";
            ++i;
        } else if (c == '\\') {
            if (i + 1 < p.size()) out += RE2::QuoteMeta(p.substr(i + 1, 1));
            i += 2;
        } else if (c == '[') {
            std::size_t close = p.find(']', i + 1);
            // An empty "[]" is no class either, so "[]a]" is read as four literal characters.
            if (close == std::string_view::npos || close == i + 1) {
                out += "\\[";
                ++i;
                continue;
            }
            std::string_view inner = p.substr(i + 1, close - i - 1);
            if (inner.find('[') != std::string_view::npos || inner.find("&&") != std::string_view::npos ||
                inner.find("--") != std::string_view::npos) {
                return std::nullopt;
            }
            out += '[';
            for (std::size_t k = 0; k < inner.size(); ++k) {
                if (k == 0 && inner[k] == '!') {
                    out += '^';
                } else if (inner[k] == '\\') {
                    // A backslash in a class is an ordinary character here; it is doubled to keep
                    // RE2 from reading an escape such as "\d".
                    out += "\\\\";
                } else {
                    out += inner[k];
                }
            }
            out += ']';
            i = close + 1;
        } else {
            out += RE2::QuoteMeta(p.substr(i, 1));
            ++i;
        }
    }
    return out;
}

}  // namespace

std::optional<SyncIgnore::Rule> SyncIgnore::translate(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (line.ends_with(' ') && !line.ends_with("\\ ")) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return std::nullopt;
    Rule rule;
    rule.line = std::string(line);
    std::string_view p = line;
    rule.negated = p.front() == '!';
    // Just one character goes: "\!a" becomes the plain pattern "!a", while "!a" becomes "a" with
    // the negated flag set.
    if (rule.negated || p.starts_with("\\!") || p.starts_with("\\#")) p.remove_prefix(1);
    rule.dir_only = p.ends_with('/');
    if (rule.dir_only) p.remove_suffix(1);
    if (p.empty()) return std::nullopt;
    const bool anchored = p.find('/') != std::string_view::npos;
    if (p.starts_with('/')) p.remove_prefix(1);
    auto body = translateBody(p);
    if (!body) return std::nullopt;
    rule.regex = "^" + std::string(anchored ? "" : "(?:.*/)?") + *body + "$";
    return rule;
}

SyncIgnore::SyncIgnore(std::string_view text) {
    std::vector<Rule> rules;
    filter::Matcher::Builder check;
    auto add = [&](std::string_view line) {
        if (auto rule = translate(line); rule && check.add_rule(*rule)) rules.push_back(std::move(*rule));
    };
    for (std::string_view line : builtinLines) add(line);
    while (true) {
        std::size_t nl = text.find('\n');
        add(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    // Rules that each compile can still outgrow the matcher's memory together: then the last lines give no
    // rule, as many as needed (the longest first part of the list that fits is kept).
    auto build = [&](std::size_t count) {
        filter::Matcher::Builder b;
        for (std::size_t i = 0; i < count; ++i) b.add_rule(rules[i]);
        return b.build();
    };
    auto all = check.build();
    if (all.ok()) {
        rules_ = std::move(all).value();
        return;
    }
    // Binary search over the number of rules kept: fits is a count that built (or 0), fails one
    // that didn't. With 10 rules the first try is 5, then 7 if that builds or 2 if not. The
    // built-in lines stand first, so the file's last lines are lost before them.
    std::size_t fits = 0, fails = rules.size();
    while (fails - fits > 1) {
        std::size_t mid = fits + (fails - fits) / 2;
        if (build(mid).ok()) {
            fits = mid;
        } else {
            fails = mid;
        }
    }
    rules_ = build(fits).value_or(filter::Matcher());
}

bool SyncIgnore::isIgnored(std::string_view path, bool isDir) const {
    return !path.empty() && filter::match_rules(rules_, path, isDir);
}

}  // namespace vellumar::kit
