#pragma once
// Moving the application bundle from its former name "VL.app" to "Vellumar.app" beside it, and the command
// that reopens the moved bundle once this process has ended. The bundle is the executable's folder.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellumar::kit {

struct AppRename {
    using Path = std::filesystem::path;

    // Where the bundle should go: the sibling "Vellumar.app" when the bundle's folder is named exactly
    // "VL.app", nothing is at the sibling path and the parent folder is writable; none otherwise.
    static std::optional<Path> target(const Path& bundle);

    // Moves the bundle without replacing anything at `to` (not even an empty folder). Throws
    // platform::files::FileError.
    static void move(const Path& bundle, const Path& to);

    struct Command {
        std::string executable;
        std::vector<std::string> arguments;
        bool operator==(const Command&) const = default;
    };
    // "/bin/sh" with a script that waits until `pid` has exited and then runs `open` on the bundle, with the
    // extra arguments after "--args" when there are any. The values are the script's own arguments, never
    // part of its text.
    static Command relaunch(pid_t pid, const Path& app, const std::vector<std::string>& arguments,
                            const std::string& open);
    static constexpr const char* script =
        "pid=$1; app=$2; open=$3; shift 3; while /bin/kill -0 \"$pid\" 2>/dev/null; do /bin/sleep 0.2; done; "
        "if [ $# -gt 0 ]; then exec \"$open\" \"$app\" --args \"$@\"; fi; exec \"$open\" \"$app\"";
};

}  // namespace vellumar::kit
