/*
 * Keeps the login item as a file on disk and converts between a program path and an Exec value.
 * The constructor fixes the entry's path and the program once; registering writes the file,
 * unregistering deletes it, and the status is read from disk at each call, so edits made elsewhere
 * show up. The status check parses the Exec line by undoing the quoting that registration applied,
 * so a change on one side needs the matching change on the other.
 */
#include "Vellumar/MainAppLoginService.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Defaults/UserDefaults.hpp"
#include "Platform/Files/SharedFile.hpp"

namespace vellumar::app {

namespace fs = std::filesystem;

// The two levels go on in the reverse of the order in which arguments() takes them off: Exec
// quoting first, string escapes second. The path /opt/a$b%c first becomes "/opt/a\$b%%c" and then
// "/opt/a\\$b%%c", because the second pass doubles the backslash added by the first. A backslash
// in the path itself ends up as four.
std::string DesktopExec::quote(const fs::path& program) {
    std::string quoted = "\"";
    for (char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The string-value level: backslashes and control characters.
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            // A raw line break would end the Exec line in the file, so it is stored as two
            // characters.
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

std::optional<std::vector<std::string>> DesktopExec::arguments(std::string_view value) {
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (value[i] != '\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        char next = value[++i];
        switch (next) {
            case 's': text += ' '; break;
            case 'n': text += '\n'; break;
            case 't': text += '\t'; break;
            case 'r': text += '\r'; break;
            case '\\': text += '\\'; break;
            // An unknown escape keeps its backslash, so a single \$ still reaches the quoting pass
            // below intact.
            default: text += '\\'; text += next;
        }
    }
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inArgument) arguments.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is emptied before the next
            // argument collects into it.
            current.clear();
            inArgument = false;
        } else if (c == '"') {
            // Set at the opening quote, so that "" yields an empty argument. Text touching the
            // quotes joins the same argument: a"b c" gives the one argument ab c.
            inArgument = true;
            for (++i;; ++i) {
                if (i == text.size()) return std::nullopt;  // unterminated
                if (text[i] == '"') break;
                if (text[i] == '\\' && i + 1 < text.size() && std::strchr("\"`$\\", text[i + 1])) ++i;
                if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
                current += text[i];
            }
        } else if (c == '%' && i + 1 < text.size()) {
            ++i;
            if (text[i] == '%') {
                current += '%';
                inArgument = true;
            }  // other field codes expand to nothing here
        } else {
            // A % that ends the text also lands here and is kept literally.
            current += c;
            inArgument = true;
        }
    }
    if (inArgument) arguments.push_back(std::move(current));
    return arguments;
}

namespace {

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> desktopEntryKeys(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    std::string line;
    bool inGroup = false;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        auto equals = line.find('=');
        if (!inGroup || equals == std::string::npos) continue;
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(" \t"));
            s.erase(s.find_last_not_of(" \t") + 1);
            return s;
        };
        // The first of several lines with the same key wins, since try_emplace leaves an existing
        // value alone.
        keys.try_emplace(trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
    }
    return keys;
}

}  // namespace

MainAppLoginService::MainAppLoginService(std::optional<fs::path> configHome, std::optional<std::string> identifier,
                                         std::optional<fs::path> program) {
    // The defaults file lives in <config home>/Vellumar/.
    fs::path config = configHome ? *configHome
                                 : platform::defaults::UserDefaults::standardPath().parent_path().parent_path();
    std::string id = identifier ? *identifier : platform::bundle::Bundle::main().identifier();
    entry_ = config / "autostart" / (id + ".desktop");
    // The link is resolved now because the entry needs the real path: /proc/self/exe would name
    // whichever process reads it. A failed read throws.
    program_ = program ? *program : fs::read_symlink("/proc/self/exe");
}

kit::LoginItemStatus MainAppLoginService::status() const {
    std::optional<std::string> text;
    // A file that can't be read counts the same as an absent one.
    try {
        text = platform::files::readFile(entry_);
    } catch (const platform::files::FileError&) {
    }
    if (!text) return kit::LoginItemStatus::notRegistered;
    auto keys = desktopEntryKeys(*text);
    // A missing Exec key reads as an empty string, which parses to no arguments and so to
    // notRegistered.
    auto exec = DesktopExec::arguments(keys["Exec"]);
    if (!exec || exec->empty()) return kit::LoginItemStatus::notRegistered;
    // Tested before the off switches, so a switched-off entry whose program is gone reports
    // notFound.
    if (::access(exec->front().c_str(), F_OK) != 0) return kit::LoginItemStatus::notFound;
    if (keys["Hidden"] == "true" || keys["X-GNOME-Autostart-enabled"] == "false" ||
        ::access(exec->front().c_str(), X_OK) != 0) {
        return kit::LoginItemStatus::notRegistered;
    }
    return kit::LoginItemStatus::enabled;
}

// Replaces the whole file, so a Hidden=true left in an older entry disappears and the item is on
// again.
void MainAppLoginService::registerItem() {
    const std::string text = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Vellumar\n"
                             "Exec=" + DesktopExec::quote(program_) + "\n"
                             "X-GNOME-Autostart-enabled=true\n";
    platform::files::createDirectories(entry_.parent_path());
    platform::files::writeAtomically(entry_, text, 0644);
}

void MainAppLoginService::unregisterItem() {
    if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) {
        throw platform::files::FileError("can't remove", entry_, errno);
    }
}

}  // namespace vellumar::app
