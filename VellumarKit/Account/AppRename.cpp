/*
 * Decides whether the bundle can take its new name, moves it there and builds the command that
 * reopens it. The steps are separate: target only checks, move does the rename, and relaunch
 * returns a command without running it.
 */
#include "VellumarKit/Account/AppRename.hpp"

#include <unistd.h>

#include "Platform/Files/SharedFile.hpp"
#include "VellumarKit/Account/AppGroup.hpp"
#include "VellumarKit/Account/FileSupport.hpp"

namespace vellumar::kit {

std::optional<AppRename::Path> AppRename::target(const Path& bundle) {
    // A path that ends in a separator has an empty filename(), so the comparison needs the path
    // without one.
    Path from = detail::itself(bundle);
    if (from.filename() != std::string(AppGroup::legacyAppName) + ".app") return std::nullopt;
    Path parent = from.parent_path();
    Path candidate = parent / (std::string(AppGroup::appName) + ".app");
    try {
        if (detail::exists(candidate)) return std::nullopt;  // an installed new copy is never overwritten
    } catch (const platform::files::FileError&) {
        return std::nullopt;
    }
    // A bare relative "VL.app" has an empty parent, so the current folder is tested instead.
    if (::access(parent.empty() ? "." : parent.c_str(), W_OK) != 0) return std::nullopt;
    return candidate / "";
}

void AppRename::move(const Path& bundle, const Path& to) {
    platform::files::moveItem(detail::itself(bundle), detail::itself(to));
}

AppRename::Command AppRename::relaunch(pid_t pid, const Path& app, const std::vector<std::string>& arguments,
                                       const std::string& open) {
    // The shell takes the word after the script as $0, so the process id becomes $1, the bundle $2
    // and the opener $3. The extra arguments must follow these, as the script shifts three away.
    Command command{"/bin/sh", {"-c", script, "sh", std::to_string(pid), detail::itself(app).string(), open}};
    command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
    return command;
}

}  // namespace vellumar::kit
