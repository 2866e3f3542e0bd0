/*
 * Unpacks an archive with two runs of tar, the first to list it and the second to extract it. The
 * listing is parsed line by line into a type, a name and an optional link target, and one bad line
 * or path ends the job before any folder is made. From the moment the folder exists, a scope guard
 * deletes it on every throw, until the links on disk have been checked and the guard is released.
 * Moving the unpacked entries into place is a separate call that works on any two folders.
 */
#include "Platform/Tarball/Tarball.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

namespace platform::tarball {

namespace fs = std::filesystem;

// The base copies detail before the member takes it by move. Bases are initialised first, so
// what() and detail() hold the same text.
UnpackError::UnpackError(Kind kind, std::string detail)
    : std::runtime_error(detail), kind_(kind), detail_(std::move(detail)) {}

namespace {

// Compares whole components, so "a..b" passes, while "a/../b" is refused although it ends inside.
// Callers that want such a path judged by where it ends normalise it first.
bool leadsOut(const fs::path& name) {
    if (name.is_absolute()) return true;
    for (const auto& component : name)
        if (component == "..") return true;
    return false;
}

std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    auto first = text.find_first_not_of(space);
    // For text of nothing but white space, substr would throw on npos.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A C-quoted name of tar's listing (--quoting-style=c) starting at text[at] == '"'; `at` moves past it.
std::optional<std::string> unquote(const std::string& text, std::size_t& at) {
    // Gives none when there is no opening quote here or the text ends before the closing one.
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    std::string out;
    for (++at; at < text.size(); ++at) {
        char c = text[at];
        if (c == '"') {
            ++at;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++at >= text.size()) return std::nullopt;
        char e = text[at];
        if (e >= '0' && e <= '7') {
            // Takes up to three octal digits as one byte: \303 is 3*64 + 0*8 + 3 = 195. A UTF-8
            // letter arrives as several such escapes and is put together byte by byte.
            int value = 0;
            for (int i = 0; i < 3 && at < text.size() && text[at] >= '0' && text[at] <= '7'; ++i, ++at)
                value = value * 8 + (text[at] - '0');
            // The digit loop stopped on the character after the escape; the outer loop's ++at
            // would skip it without this step back.
            --at;
            out += static_cast<char>(value);
            continue;
        }
        switch (e) {
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            default: out += e; break;  // \\ \" \? and the like
        }
    }
    return std::nullopt;
}

struct Member {
    char type = '-';
    std::string name;
    std::optional<std::string> link;  // a symbolic link's target ("->") or a hard link's ("link to")
};

// A line such as lrwxrwxrwx ... "a/b" -> "../c" gives type 'l', name a/b and link ../c. The name
// is taken to start at the first quote in the line.
std::optional<Member> parseListing(const std::string& line) {
    Member m;
    if (line.empty()) return std::nullopt;
    m.type = line[0];
    std::size_t at = line.find('"');
    if (at == std::string::npos) return std::nullopt;
    auto name = unquote(line, at);
    if (!name) return std::nullopt;
    m.name = *name;
    // unquote left `at` just behind the name's closing quote, so an arrow inside the name itself
    // is not mistaken for a link.
    for (std::string_view arrow : {" -> ", " link to "}) {
        if (line.compare(at, arrow.size(), arrow) == 0) {
            at += arrow.size();
            m.link = unquote(line, at);
            // An arrow without a readable target fails the whole line; passed on without a link,
            // the member would skip the target check.
            if (!m.link) return std::nullopt;
        }
    }
    return m;
}

// The limit counts for one run, so unpackChecked may take twice as long. A tar killed by it has
// exit code -1 and is reported like any other failed run.
process::Result runTar(std::vector<std::string> arguments, process::Seconds timeLimit) {
    process::Options options;
    options.executable = "/usr/bin/tar";
    options.arguments = std::move(arguments);
    options.timeLimit = timeLimit;
    return process::run(options);  // reads both pipes to the end while tar runs
}

// Removes the folder when it goes out of scope, unless released.
struct Cleanup {
    fs::path path;
    ~Cleanup() {
        if (path.empty()) return;
        // The overload with an error code does not report failures by throwing, which matters
        // while another exception is unwinding.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

}  // namespace

fs::path unpackChecked(const fs::path& archive, const std::string& folderPattern, process::Seconds timeLimit) {
    // -P shows names as stored, leading slash included. C quoting turns a newline in a name into
    // \n, so a member stays on one line.
    auto listing = runTar({"-t", "-v", "-z", "-P", "--quoting-style=c", "--numeric-owner", "-f", archive.string()},
                          timeLimit);
    if (!listing.succeeded()) throw UnpackError(UnpackError::Kind::unreadable, trimmed(listing.standardError));
    std::istringstream lines(listing.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        auto member = parseListing(line);
        if (!member) throw UnpackError(UnpackError::Kind::unreadable, "unexpected listing line: " + line);
        if (leadsOut(member->name)) throw UnpackError(UnpackError::Kind::memberOutside, member->name);
        if (!member->link) continue;
        fs::path target(*member->link);
        // A hard link names another member; a symbolic link's target is relative to its own folder.
        fs::path resolved = member->type == 'h' ? target : (fs::path(member->name).parent_path() / target);
        // For a/b, the target ../c becomes a/../c and normalises to c, which is inside; ../../c
        // normalises to ../c and is refused.
        if (target.is_absolute() || leadsOut(resolved.lexically_normal()))
            throw UnpackError(UnpackError::Kind::linkOutside, fs::path(member->name).lexically_normal().string());
    }

    // mkdtemp writes the final name over the X's, so it needs a copy it may change.
    std::string pattern = folderPattern;
    if (!::mkdtemp(pattern.data())) throw UnpackError(UnpackError::Kind::folder, std::strerror(errno));
    const fs::path folder = pattern;
    Cleanup cleanup{folder};
    auto unpacked = runTar({"-x", "-z", "-f", archive.string(), "-C", folder.string(), "--no-same-owner"}, timeLimit);
    if (!unpacked.succeeded()) throw UnpackError(UnpackError::Kind::unpackFailed, trimmed(unpacked.standardError));

    // As resolved now, through links the package made: still inside.
    std::error_code ec;
    // The links below are resolved completely, so the root must be too: with a symbolic link in
    // the folder's own path, inner targets would otherwise seem to lie outside.
    const fs::path root = fs::canonical(folder, ec);
    if (ec) throw UnpackError(UnpackError::Kind::folder, ec.message());
    // The iterator does not enter linked folders, so the walk stays in this tree. An error ends
    // the loop and is reported after it.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_symlink()) continue;
        fs::path target = fs::read_symlink(it->path(), ec);
        fs::path resolved = ec ? fs::path() : fs::weakly_canonical(it->path(), ec);
        if (ec || target.is_absolute() || leadsOut(resolved.lexically_relative(root)))
            throw UnpackError(UnpackError::Kind::linkOutside, it->path().lexically_relative(folder).string());
    }
    if (ec) throw UnpackError(UnpackError::Kind::folder, ec.message());
    // An empty path disarms the guard, so this stays behind the last check.
    cleanup.path.clear();
    return folder;
}

// Both folders must be on one file system, since rename does not cross to another. When a rename
// throws, entries already moved stay in `into`, and what they replaced stays in the set-aside
// folder.
void moveEntriesOver(const fs::path& from, const fs::path& into) {
    // What an entry replaces goes to a folder inside `from` first, so each entry changes in one rename.
    std::string pattern = (from / ".replaced-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw fs::filesystem_error("can't make a folder", from, std::error_code(errno, std::generic_category()));
    const fs::path replaced = pattern;
    // The names are gathered first because renaming during a directory walk could change what the
    // walk returns.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(from))
        if (entry.path() != replaced) entries.push_back(entry.path());
    for (const fs::path& entry : entries) {
        fs::path destination = into / entry.filename();
        std::error_code missing;
        // symlink_status looks at the link itself, so a dangling link in the way is moved aside
        // too.
        if (fs::symlink_status(destination, missing).type() != fs::file_type::not_found)
            fs::rename(destination, replaced / entry.filename());
        fs::rename(entry, destination);
    }
    fs::remove_all(replaced);
}

}  // namespace platform::tarball
