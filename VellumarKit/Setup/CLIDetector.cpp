/*
 * Looks for the vl tool in two ways that locate() joins. A path announced in cli.json wins if
 * something other than a folder is there, or if the check can't tell; failing that, the caller's
 * candidates are tried in order for an executable regular file. candidatePaths() builds such a
 * list from the environment, fixed folders, installed node versions and .npmrc, and drops repeated
 * folders. locate() receives the list ready-made, so it reads no environment itself. Missing or
 * unreadable sources add nothing instead of failing the search.
 */
#include "VellumarKit/Setup/CLIDetector.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Account/HomeFolder.hpp"
#include "paths/utf8.hpp"

namespace vellumar::kit {

namespace {

// Built on the first call and shared afterwards; C++ makes the initialization of a local static
// thread-safe, so callers need no lock to create it.
const platform::log::Logger& logger() {
    static const platform::log::Logger log(platform::bundle::Bundle::main().identifier(), "cli-detector");
    return log;
}

bool isAbsolute(std::string_view folder) { return !folder.empty() && folder.front() == '/'; }

// A plain ASCII range, so the locale has no say and a negative char is simply not a digit.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Orders names with runs of digits compared by their value: "v9.0.0" < "v20.11.0" < "v22.1.0".
int numericCompare(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Runs are compared as text, not converted to integers, so a long run can't overflow. For
        // "v9.0.0" against "v20.11.0" the "v"s match, then "9" is shorter than "20" and the result
        // is -1.
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t endA = i, endB = j;
            while (endA < a.size() && isDigit(a[endA])) ++endA;
            while (endB < b.size() && isDigit(b[endB])) ++endB;
            auto runA = a.substr(i, endA - i), runB = b.substr(j, endB - j);
            while (runA.size() > 1 && runA.front() == '0') runA.remove_prefix(1);
            while (runB.size() > 1 && runB.front() == '0') runB.remove_prefix(1);
            // With leading zeros gone, the longer run is the larger number; only runs of equal
            // length need comparing digit by digit.
            if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
            if (int c = runA.compare(runB); c != 0) return c < 0 ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        // Bytes from 0x80 up may be negative as char; the cast makes them sort after ASCII on
        // every platform.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    // The name with text left over sorts later, so "v20" comes before "v20.1".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    // Here the names differ at most in leading zeros, as "v01" and "v1" do. Comparing the raw text
    // puts "v01" first and leaves 0 for identical names only.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Splits at every line break a text may use: LF, VT, FF, CR (CR LF as one), NEL, LS and PS.
std::vector<std::string_view> lines(std::string_view text) {
    // The pieces are views into the text, which must outlive the result.
    std::vector<std::string_view> out;
    std::size_t start = 0, i = 0;
    // Keeps the text between start and end unless it is empty, then moves both indexes past the
    // break. In "a\r\nb" the break gives cut(1, 3), so the next line starts at "b".
    auto cut = [&](std::size_t end, std::size_t next) {
        if (end > start) out.push_back(text.substr(start, end - start));
        start = i = next;
    };
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f') {
            cut(i, i + 1);
        } else if (c == '\r') {
            cut(i, i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            cut(i, i + 2);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            cut(i, i + 3);
        } else {
            ++i;
        }
    }
    // The last line may have no break after it.
    cut(text.size(), text.size());
    return out;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::vector<std::string> versionFolders(const std::string& home) {
    std::string root = home + "/.nvm/versions/node";
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    // An error while opening or midway through the listing gives no folders at all, not a partial
    // list.
    if (error) return {};
    // Descending order, so v22.1.0, v20.11.0, v9.0.0; plain text order would put v9.0.0 first.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return numericCompare(a, b) > 0; });
    std::vector<std::string> folders;
    for (const auto& name : names) folders.push_back(root + "/" + name + "/bin");
    return folders;
}

}  // namespace

std::string CLIDetector::realHome() {
    auto home = passwordDatabaseHome();
    return home.empty() ? homeDirectory() : home;
}

std::vector<std::string> CLIDetector::npmrcPrefixes(std::string_view text, const std::string& home) {
    std::vector<std::string> prefixes;
    for (auto line : lines(text)) {
        line = trimBlanks(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        // Only the first "=" splits the line, so a value may contain others. The trimmed key must
        // be exactly "prefix".
        auto equals = line.find('=');
        if (equals == std::string_view::npos || trimBlanks(line.substr(0, equals)) != "prefix") continue;
        auto value = trimBlanks(line.substr(equals + 1));
        // The length test keeps a lone quote from counting as both ends of a pair.
        if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
            value = value.substr(1, value.size() - 2);
        }
        std::string prefix(value);
        // With home "/h", "${HOME}/npm" loses 7 characters and becomes "/h/npm"; "~/npm" loses one
        // and becomes the same. An absolute home starts with "/", so a value expanded by one test
        // is not matched by the next.
        if (prefix.starts_with("${HOME}")) prefix = home + prefix.substr(7);
        if (prefix.starts_with("$HOME")) prefix = home + prefix.substr(5);
        if (prefix == "~" || prefix.starts_with("~/")) prefix = home + prefix.substr(1);
        if (isAbsolute(prefix)) prefixes.push_back(std::move(prefix));
    }
    return prefixes;
}

std::vector<std::string> CLIDetector::candidatePaths(const Environment& environment, const std::string& home) {
    std::vector<std::string> folders;
    if (auto path = environment.find("PATH"); path != environment.end()) {
        std::string_view rest = path->second;
        for (;;) {
            // For the last piece colon is npos, and substr then takes all that is left. Empty
            // pieces are not absolute, so "/a::b:/c" yields "/a" and "/c".
            auto colon = rest.find(':');
            auto piece = rest.substr(0, colon);
            if (isAbsolute(piece)) folders.emplace_back(piece);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (auto prefix = environment.find("NPM_CONFIG_PREFIX"); prefix != environment.end()) {
        if (std::string folder = prefix->second + "/bin"; isAbsolute(folder)) folders.push_back(folder);
    }
    for (std::string folder : {std::string("/opt/homebrew/bin"), std::string("/usr/local/bin"), home + "/.local/bin",
                               home + "/.npm-global/bin", home + "/.volta/bin", home + "/.asdf/shims"}) {
        folders.push_back(std::move(folder));
    }
    for (auto& folder : versionFolders(home)) folders.push_back(std::move(folder));
    try {
        auto npmrc = platform::files::readFile(home + "/.npmrc");
        if (npmrc && paths::is_utf8(*npmrc)) {
            for (auto& prefix : npmrcPrefixes(*npmrc, home)) folders.push_back(prefix + "/bin");
        }
    } catch (const platform::files::FileError&) {
        // An unreadable configuration names no prefix.
    }

    std::vector<std::string> candidates;
    // Views on the strings in folders, so that vector must not change during the loop. The
    // comparison is textual: "/a" and "/a/" both stay, while the first of two equal names keeps
    // its place in the order.
    std::vector<std::string_view> seen;
    for (const auto& folder : folders) {
        if (folder.empty() || std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
        seen.push_back(folder);
        candidates.push_back(folder + "/vl");
    }
    return candidates;
}

std::optional<CLIDetector::Announcement> CLIDetector::Announcement::decode(std::string_view json) {
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object and so ends in nullopt too.
    auto value = nlohmann::json::parse(json, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    auto path = value.find("path");
    if (path == value.end() || !path->is_string()) return std::nullopt;
    return Announcement{path->get<std::string>()};
}

// access() follows links, so a link whose target is gone reports ENOENT.
int CLIDetector::accessExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0 ? 0 : errno; }

bool CLIDetector::isUsableAnnouncement(const std::string& path, const AccessProbe& probe) {
    if (!isAbsolute(path)) return false;
    if (int error = probe(path); error != 0) {
        // These two errors show that nothing is at the path; others, such as EACCES, leave the
        // question open.
        if (error == ENOENT || error == ENOTDIR) return false;
        logger().info("announced vl %{public}s can't be checked (errno %d); trusting the CLI", path, error);
        return true;
    }
    struct stat info{};
    // Reached only after the probe succeeded. Execute permission is not asked for here, unlike in
    // isExecutableFile().
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

std::optional<std::string> CLIDetector::announced(const std::optional<AppGroupLayout>& layout,
                                                  const std::optional<Path>& legacy) {
    std::vector<Path> folders;
    if (layout) folders.push_back(layout->container());
    if (legacy) folders.push_back(*legacy);
    // A missing, unreadable or malformed file, or an unusable path in it, moves the search on to
    // the next folder instead of ending it.
    for (const auto& folder : folders) {
        std::optional<std::string> bytes;
        try {
            bytes = platform::files::readFile(folder / announceFile);
        } catch (const platform::files::FileError&) {
            continue;
        }
        if (!bytes) continue;
        auto announcement = Announcement::decode(*bytes);
        if (announcement && isUsableAnnouncement(announcement->path)) return announcement->path;
    }
    return std::nullopt;
}

bool CLIDetector::isExecutableFile(const Path& path) {
    struct stat info{};
    // The regular-file test matters because a folder that may be searched also passes X_OK.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> CLIDetector::locate(const std::optional<AppGroupLayout>& layout,
                                               const std::optional<Path>& legacy,
                                               const std::vector<std::string>& candidates) {
    if (auto path = announced(layout, legacy)) return path;
    for (const auto& candidate : candidates) {
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace vellumar::kit
