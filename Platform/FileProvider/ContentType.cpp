/*
 * Finds the MIME type of a file name through the system's globs2 table. parse() turns the table's
 * text into lists of globs keyed by lower-cased extension, system() does so once and keeps the
 * result, and typeForExtension() picks the best glob from one list. forFilename() cuts the
 * extension off the name and falls back to the generic data type when the lookup gives nothing.
 */
#include "Platform/FileProvider/ContentType.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace platform::fileprovider {

namespace {

// Changes ASCII letters alone, whatever the locale. Keys and lookups both pass through here, so
// they agree.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Splits at ":" (the fields of a globs2 line hold no ":").
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    for (;;) {
        auto colon = line.find(':');
        out.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos) return out;
        line.remove_prefix(colon + 1);
    }
}

}  // namespace

MimeGlobs MimeGlobs::parse(std::string_view text) {
    MimeGlobs globs;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        auto parts = fields(line);
        if (parts.size() < 3) continue;
        int weight = 0;
        auto [ptr, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), weight);
        // The whole field must be a number: "50x" drops the line just as "x" does.
        if (ec != std::errc() || ptr != parts[0].data() + parts[0].size()) continue;
        std::string_view glob = parts[2];
        if (glob.size() < 3 || glob.substr(0, 2) != "*.") continue;
        std::string_view extension = glob.substr(2);
        // Lookups pass the text after the last dot, so an extension with a dot of its own, such as
        // "tar.gz", could not match.
        if (extension.find_first_of("*?[.\\") != std::string_view::npos) continue;
        bool caseSensitive = false;
        if (parts.size() > 3) {
            std::string_view flags = parts[3];
            while (!flags.empty()) {
                auto comma = flags.find(',');
                if (flags.substr(0, comma) == "cs") caseSensitive = true;
                flags.remove_prefix(comma == std::string_view::npos ? flags.size() : comma + 1);
            }
        }
        globs.byLowerExtension_[lower(extension)].push_back(
            Glob{weight, std::string(parts[1]), std::string(extension), caseSensitive});
    }
    return globs;
}

const MimeGlobs& MimeGlobs::system() {
    // Initialised once, even with several threads calling; later changes to the database are not
    // seen by this process.
    static const MimeGlobs globs = [] {
        std::ifstream in("/usr/share/mime/globs2", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return parse(text.str());
    }();
    return globs;
}

std::optional<std::string> MimeGlobs::typeForExtension(std::string_view extension) const {
    auto found = byLowerExtension_.find(lower(extension));
    if (found == byLowerExtension_.end()) return std::nullopt;
    // A case-sensitive glob that matches decides before every case-insensitive one.
    for (bool caseSensitive : {true, false}) {
        const Glob* best = nullptr;
        // With "*.C" marked cs and "*.c" unmarked, both lie under "c": looking up "C" finds the
        // first, "c" the second.
        for (const Glob& glob : found->second) {
            if (glob.caseSensitive != caseSensitive || (caseSensitive && glob.extension != extension)) continue;
            // Strictly greater, so the glob listed first keeps its place among equal weights.
            if (!best || glob.weight > best->weight) best = &glob;
        }
        if (best) return best->type;
    }
    return std::nullopt;
}

ContentType ContentType::forFilename(std::string_view name) {
    auto dot = name.rfind('.');
    // "README" and "notes." have no extension and give data; ".profile" counts as having the
    // extension "profile".
    if (dot == std::string_view::npos || dot + 1 == name.size()) return data();
    if (auto type = MimeGlobs::system().typeForExtension(name.substr(dot + 1))) return ContentType(*type);
    return data();
}

}  // namespace platform::fileprovider
