#pragma once
// The tool's requests to start a tmux server for the pools: the vl tool drops NAME.request into the private
// spawn folder (<pools>/app-spawn), the application claims it by renaming it to NAME.claimed, tests that it
// asks for nothing but a detached tmux session on a pool socket directly inside the pools folder, starts
// tmux and writes NAME.result. "app.json" in the same folder names the application instance that serves it.
//
// Everything here is stateless. The spawn folder is opened once per operation without following a link and
// every name in it is reached through that descriptor, so swapping the folder or a file for a link between
// two steps reaches nothing else. Log lines go to the category "pool-spawn".

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::defaults {
class UserDefaults;
}
namespace platform::log {
class Logger;
}

namespace vellumar::kit {

class AppGroupLayout;

struct PoolSpawnRequest {
    std::string program;                     // the executable's path
    std::vector<std::string> args;           // its arguments, without the program name
    std::map<std::string, std::string> env;  // the child's whole environment
    bool operator==(const PoolSpawnRequest&) const = default;

    // {"program","args","env"}, all required, other members ignored. Throws PoolDecodingError, also for a NUL
    // character anywhere in the three ("request holds a NUL character"): exec would cut the text there.
    static PoolSpawnRequest decode(std::string_view text);
};

struct PoolSpawnOutcome {
    bool ok = false;                     // started and exited
    std::optional<std::int32_t> status;  // its termination status
    std::optional<std::string> error;    // why nothing was started
    std::optional<bool> rejected;        // a test refused the request
    bool operator==(const PoolSpawnOutcome&) const = default;

    // Compact JSON without the absent members.
    std::string encode() const;
    // "ok" required, the rest optional. Throws PoolDecodingError.
    static PoolSpawnOutcome decode(std::string_view text);
};

struct PoolSpawn {
    using Path = std::filesystem::path;
    // Starts an accepted request's program; returns its termination status or throws.
    using Run = std::function<std::int32_t(const PoolSpawnRequest&)>;

    // A refused write or a file that is not the user's own; what() is the message alone.
    class Unsafe : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
        static constexpr std::string_view notPrivate = "request file is not private to the user";
        static constexpr std::string_view folderNotOwned = "spawn folder is not owned by the user";
        static Unsafe cannotWrite(const std::string& fileName) { return Unsafe("cannot write " + fileName); }
    };

    // The result of one announcement attempt.
    struct Announcement {
        enum class Kind { failed, notInstalled, alreadyAnnounced, otherApp, announced, vanished };
        Kind kind;
        std::string message;  // failed only

        static Announcement failed(std::string message) { return {Kind::failed, std::move(message)}; }
        bool operator==(const Announcement& other) const {
            return kind == other.kind && (kind != Kind::failed || message == other.message);
        }
    };

    static inline const std::set<std::string> fixedTmux{"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux",
                                                        "/usr/bin/tmux"};
    static constexpr std::string_view tmuxSettingKey = "PoolsTmuxPath";
    static constexpr std::chrono::seconds launchTimeLimit{30};

    // The application identifier's logger of the category "pool-spawn".
    static const platform::log::Logger& logger();

    // <container>/claude-pools and <pools>/app-spawn.
    static Path poolsDirectory(const AppGroupLayout& layout);
    static Path directory(const Path& pools);

    // The fixed paths, and "PoolsTmuxPath" when it is absolute without a ".." component.
    static std::set<std::string> allowedTmux(const platform::defaults::UserDefaults& defaults);
    // "tmux-main.sock", "tmux-b.sock", "tmux-c.sock", "tmux-d.sock", or "s-" + 12 of 0-9a-f + ".sock".
    static bool isPoolSocketName(std::string_view name);
    // The refusal text, or none when the request is accepted.
    static std::optional<std::string> rejection(const PoolSpawnRequest& request, const Path& pools,
                                                const std::set<std::string>& allowedPrograms);

    // One pass over the spawn folder: claims, tests, runs and answers each waiting request in listing order
    // and returns how many it claimed. An accepted request reaches `run` with `program` replaced by the
    // allowed entry it matched, so a link switched after the test starts nothing else.
    static int serve(const Path& directory, const Path& pools, const std::set<std::string>& allowedPrograms,
                     const Run& run);

    // Runs the program with exactly `env`, all three standard streams on /dev/null and no descriptor above 2,
    // and returns its exit status (the signal's number when a signal ended it). Throws
    // platform::process::LaunchError, or std::runtime_error "tmux did not exit within 30 s" once the limit
    // has passed and its process group has been killed.
    static std::int32_t launch(const PoolSpawnRequest& request,
                               std::chrono::duration<double> timeLimit = launchTimeLimit);

    // Makes the spawn folder private and writes {"pid":PID} to "app.json" in it.
    static void announce(const Path& directory, pid_t pid);
    // The pid that "app.json" names; none when it is missing, unreadable or undecodable.
    static std::optional<pid_t> announcedPid(const Path& directory);
    // Alive (signal 0) and running an executable that ends in ".app/vellumar".
    static bool isRunningApp(pid_t pid);
    static bool isAppExecutable(std::string_view path);
    static Announcement ensureAnnounced(const Path& directory, const Path& pools, pid_t pid,
                                        const std::function<bool(pid_t)>& isRunningApp,
                                        const std::function<void(const Path&)>& announce);
    // Removes "app.json" when it names `pid`; every failure is ignored.
    static void withdraw(const Path& directory, pid_t pid);

    // Creates the folder 0700 when nothing is there (no parents), then requires a folder, not a link, owned
    // by the effective user, and sets its mode to 0700. Throws platform::files::FileError or Unsafe.
    static void ensurePrivateDirectory(const Path& directory);
    // Writes the bytes to .FILE.PID.tmp (new, mode 0600) and renames it over the target. Throws Unsafe
    // "cannot write FILE".
    static void writePrivately(std::string_view bytes, const Path& target);
};

}  // namespace vellumar::kit
