#pragma once
// A namespace's ".syncignore" rules: twelve built-in lines, then the file's lines, each a gitignore-style
// pattern translated into an RE2 expression over whole namespace-relative paths. The last matching line wins;
// the path itself is decided before its folders, which are tested as folders.
//
// The translation is this type's own (it differs from the engine's rules on purpose: "[abc" is a literal, a
// negated class matches "/", a trailing backslash gives nothing); matching goes through the engine's
// filter::Matcher. RE2 in place of backtracking expressions, since the file is written by other people:
// "." also matches line breaks, "$" is only the end of the path, a class holding "[", "&&" or "--" gives no
// rule (RE2 has no set operations), and a line that RE2 refuses, its memory budget included, gives no rule.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "filter/matcher.hpp"

namespace vellumar::kit {

class SyncIgnore {
public:
    using Rule = filter::Rule;

    static constexpr std::array<std::string_view, 12> builtinLines = {
        ".DS_Store", "._*", "*.swp", "*~", "*.tmp", ".git/", "node_modules/", "target/", "dist/", "build/",
        ".next/", "__pycache__/"};

    // The built-in rules and the rules of the text (the empty text when there is no file). Never fails.
    explicit SyncIgnore(std::string_view text = {});
    static SyncIgnore parse(std::string_view text) { return SyncIgnore(text); }

    // Whether the path is ignored; an empty path never is.
    bool isIgnored(std::string_view path, bool isDir) const;

    // The rule of one line, before RE2 sees it; none for a line that gives no rule.
    static std::optional<Rule> translate(std::string_view line);

    const filter::Matcher& rules() const { return rules_; }

private:
    filter::Matcher rules_;
};

}  // namespace vellumar::kit
