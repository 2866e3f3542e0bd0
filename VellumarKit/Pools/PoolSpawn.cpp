/*
 * Starts tmux servers on request, with requests and answers passed as files in a private folder.
 * serve claims each request by renaming it; answer opens the claim, decodes it, checks it against
 * the allowed programs and the pools folder, and runs it through the given function; the outcome
 * is then stored as a result file. A separate announcement file holds the pid of the serving
 * process and is written, read and removed by the announcing functions. The spawn folder is opened
 * and checked once per operation, and later steps work relative to that descriptor, so they stay
 * in the checked folder even if its path changes.
 */
#include "VellumarKit/Pools/PoolSpawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Defaults/UserDefaults.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Process/Process.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Pools/PoolJson.hpp"
#include "fsutil/fd.hpp"
#include "fsutil/files.hpp"
#include "fsutil/tree.hpp"
#include "json/write.hpp"

namespace vellumar::kit {

namespace fs = std::filesystem;
using fsutil::UniqueFd;

namespace {

constexpr std::string_view announcementFile = "app.json";
// Passed to the reader as its size limit; a text such as {"pid":12345} takes 13 bytes.
constexpr std::size_t maxAnnouncementBytes = 4096;

// The pieces between "/" characters, empty pieces dropped.
std::vector<std::string_view> components(std::string_view path) {
    // The pieces are views into the path, so its text must outlive them.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // "/a//b" gives a and b: an empty piece has slash equal to start and is skipped, and the last
    // step sets start to size + 1, which ends the loop.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) pieces.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return pieces;
}

bool hasParentComponent(std::string_view path) {
    // Whole components are compared: /a/../b has one, /a/..b has none.
    for (std::string_view piece : components(path))
        if (piece == "..") return true;
    return false;
}

// The path with "." components removed and ".." components folded, without looking at the file system.
std::string standardized(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> kept;
    // /a/./b/../c becomes /a/c. A ".." at the root of an absolute path is dropped, so /../a
    // becomes /a, while a relative ../../a keeps both because what they stand for is unknown.
    for (std::string_view piece : components(path)) {
        if (piece == ".") continue;
        if (piece == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
        } else if (piece != ".." || !absolute) {
            kept.push_back(piece);
        }
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    // Only a relative path can fold to nothing, as a/.. does; it then names the current folder.
    return out.empty() ? "." : out;
}

// Every existing link along an absolute path resolved, then standardized; a relative path only standardized
// (it never names an allowed program, which are all absolute).
std::string resolvedForm(const std::string& path) {
    if (path.empty() || path.front() != '/') return standardized(path);
    std::error_code error;
    // weakly_canonical resolves the part of the path that exists and appends the rest, so an entry
    // whose program is not installed can still be compared. On an error the text alone is folded.
    const fs::path resolved = fs::weakly_canonical(fs::path(path), error);
    return standardized(error ? path : resolved.native());
}

// The allowed entry the program names: itself when listed, else the entry whose resolved form is the
// program's.
std::optional<std::string> allowedEntry(const std::string& program, const std::set<std::string>& allowed) {
    // An exact match needs no look at the file system. Otherwise both sides are resolved: if a
    // listed /x/tmux links to /y/tmux, a request for /y/tmux yields /x/tmux, and that is the path
    // run later.
    if (allowed.contains(program)) return program;
    const std::string wanted = resolvedForm(program);
    for (const std::string& entry : allowed)
        if (resolvedForm(entry) == wanted) return entry;
    return std::nullopt;
}

// Either a refusal with an empty program, or no refusal and the program to run.
struct Checked {
    std::optional<std::string> refusal;
    std::string program;  // the allowed entry, when accepted
};

// The tests go from program to arguments, socket and environment, and the first that fails
// supplies the refusal text.
Checked check(const PoolSpawnRequest& request, const fs::path& pools, const std::set<std::string>& allowed) {
    auto refused = [](std::string text) { return Checked{std::move(text), {}}; };
    const std::optional<std::string> program = allowedEntry(request.program, allowed);
    if (!program) return refused("program " + request.program + " is not an allowed tmux");

    const std::vector<std::string>& args = request.args;
    // The size test comes first so that the fixed positions exist. "-S /p/x.sock new-session -d -s
    // w" has the right shape; any other option in front of -S does not.
    bool shaped = args.size() >= 4 && args[0] == "-S" && args[2] == "new-session" && args[3] == "-d";
    // tmux ends a command at an argument ending in ";" and runs what follows as further commands.
    for (std::size_t i = 4; shaped && i < args.size(); ++i)
        if (!args[i].empty() && args[i].back() == ';') shaped = false;
    if (!shaped) return refused("not a detached tmux new-session");

    const std::string& socket = args[1];
    // A ".." is refused, not folded: folding works on the text alone, and behind a link the kernel
    // would arrive at a different folder.
    if (socket.empty() || socket.front() != '/' || hasParentComponent(socket))
        return refused("socket outside the pools directory");
    std::vector<std::string_view> pieces = components(socket);
    // A path made of slashes alone has no pieces, and back() on an empty vector is undefined.
    if (pieces.empty()) return refused("socket outside the pools directory");
    const std::string_view name = pieces.back();
    pieces.pop_back();
    // The folder is rebuilt from the pieces before the name: /p/pools//x.sock gives /p/pools/,
    // which equals /p/pools once standardized. A subfolder of the pools folder does not match, so
    // the socket must lie directly in it.
    std::string folder = "/";
    for (std::string_view piece : pieces) (folder += piece) += '/';
    if (standardized(folder) != standardized(pools.string())) return refused("socket outside the pools directory");
    if (!PoolSpawn::isPoolSocketName(name)) return refused("socket name is not a pools server's");

    // Environment entries are NAME=value strings, so a key A=B with the value c would be read back
    // as A with the value B=c.
    for (const auto& [key, value] : request.env)
        if (key.empty() || key.find('=') != std::string::npos) return refused("invalid environment name");
    return Checked{std::nullopt, *program};
}

// The spawn folder, opened without following a link (a link fails with ELOOP, not waited on when a FIFO);
// it must be a folder of the effective user.
UniqueFd openSpawnFolder(const fs::path& directory) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) throw platform::files::FileError("can't open the folder", directory, errno);
    struct ::stat st {};
    // Type and owner are read from the descriptor, so they belong to the folder that was opened,
    // whatever the path names by now.
    if (::fstat(fd.get(), &st) != 0) throw platform::files::FileError("can't open the folder", directory, errno);
    if (!S_ISDIR(st.st_mode)) throw platform::files::FileError("can't open the folder", directory, ENOTDIR);
    if (st.st_uid != ::geteuid()) throw PoolSpawn::Unsafe(std::string(PoolSpawn::Unsafe::folderNotOwned));
    return fd;
}

UniqueFd ensurePrivateFolder(const fs::path& directory) {
    // An existing entry is accepted here; openSpawnFolder then decides whether it is a folder of
    // this user.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        throw platform::files::FileError("can't create the folder", directory, errno);
    UniqueFd fd = openSpawnFolder(directory);
    // mkdir leaves the mode of an existing folder alone, and the umask may cut that of a new one,
    // so the mode is set again through the descriptor.
    if (::fchmod(fd.get(), 0700) != 0) throw platform::files::FileError("can't make private", directory, errno);
    return fd;
}

void writePrivatelyIn(int folder, const std::string& name, std::string_view bytes) {
    // app.json written by pid 42 goes through .app.json.42.tmp, so two processes don't share a
    // temporary file. Threads of one process writing the same name would.
    const std::string temporary = "." + name + "." + std::to_string(::getpid()) + ".tmp";
    ::unlinkat(folder, temporary.c_str(), 0);  // a leftover of an earlier run of this pid
    try {
        platform::files::writeAtomically(folder, name, bytes, 0600, temporary);
    } catch (const platform::files::FileError&) {
        throw PoolSpawn::Unsafe::cannotWrite(name);
    }
}

struct Announced {
    std::int32_t pid = 0;
};

std::optional<pid_t> announcedIn(int folder) {
    // Whatever fails here, from reading the file to decoding its text, ends as an empty result,
    // which ensureAnnounced takes as leave to announce anew.
    try {
        std::optional<std::string> text =
            platform::files::readRegularFile(folder, std::string(announcementFile), maxAnnouncementBytes);
        if (!text) return std::nullopt;
        static constexpr ::json::Field<Announced> fields[] = {::json::required<&Announced::pid>("pid")};
        Announced announced;
        decoded(::json::read_record(parsedJSON(*text), announced, ::json::Path(), {"Announcement", false}, fields));
        return announced.pid;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool isPrivateFile(const struct ::stat& st) {
    // The mask covers the group and other bits: mode 0600 gives 0 and passes, mode 0640 gives 040
    // and fails.
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The answer to the claimed request `name`.
PoolSpawnOutcome answer(int folder, const std::string& name, const fs::path& pools,
                        const std::set<std::string>& allowed, const PoolSpawn::Run& run) {
    auto failed = [](std::string text) { return PoolSpawnOutcome{false, std::nullopt, std::move(text), std::nullopt}; };
    // One open, neither following a link nor waiting on a FIFO; the test and the read are of what it opened.
    UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct ::stat st {};
    // The order matters: fstat needs a valid descriptor, and `st` means something only after fstat
    // has succeeded.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !isPrivateFile(st))
        return failed(std::string(PoolSpawn::Unsafe::notPrivate));
    Result<std::vector<std::uint8_t>> bytes = fsutil::read_range_fd(fd.get(), 0, UINT64_MAX);
    if (!bytes.ok()) return failed(bytes.error().to_string());

    PoolSpawnRequest request;
    try {
        request = PoolSpawnRequest::decode(
            std::string_view(reinterpret_cast<const char*>(bytes.value().data()), bytes.value().size()));
    } catch (const std::exception& error) {
        return failed(error.what());
    }
    Checked checked = check(request, pools, allowed);
    // `rejected` is set only for a refusal by the rules; the other failures leave it empty, so a
    // reader of the result can tell the two apart.
    if (checked.refusal) {
        PoolSpawn::logger().error("refused pool tmux start: %{public}s", *checked.refusal);
        return PoolSpawnOutcome{false, std::nullopt, "rejected: " + *checked.refusal, true};
    }
    // From here on the allowed entry is used in place of the request's own spelling of the
    // program.
    request.program = checked.program;
    std::int32_t status = 0;
    try {
        status = run(request);
    } catch (const std::exception& error) {
        return failed(error.what());
    }
    PoolSpawn::logger().notice("started pool tmux server for %{private}s: %d", request.args[1], status);
    // ok means that the run returned, not that tmux succeeded: an exit status of 1 gives ok true
    // with status 1. The args[1] logged above exists because check demands at least four
    // arguments.
    return PoolSpawnOutcome{true, status, std::nullopt, std::nullopt};
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::string secondsText(std::chrono::duration<double> limit) {
    const double seconds = limit.count();
    // Whole limits lose their fraction: 30.0 gives "30" and 2.5 gives "2.5".
    if (seconds == std::floor(seconds)) return std::to_string(static_cast<long long>(seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

PoolSpawnRequest PoolSpawnRequest::decode(std::string_view text) {
    using R = PoolSpawnRequest;
    static constexpr ::json::Field<R> fields[] = {
        ::json::required<&R::program>("program"),
        ::json::required<&R::args>("args"),
        ::json::required<&R::env>("env"),
    };
    R request;
    decoded(::json::read_record(parsedJSON(text), request, ::json::Path(), {"PoolSpawnRequest", false}, fields));
    // JSON can carry a NUL inside a string, but a program's arguments and environment are
    // zero-terminated; the text would be cut there, and what runs would differ from what was
    // checked.
    bool nul = hasNul(request.program);
    for (const std::string& arg : request.args) nul = nul || hasNul(arg);
    for (const auto& [key, value] : request.env) nul = nul || hasNul(key) || hasNul(value);
    if (nul) throw PoolDecodingError("request holds a NUL character");
    return request;
}

std::string PoolSpawnOutcome::encode() const {
    std::string out;
    ::json::ObjectWriter o(out);
    ::json::write_entry_bool(o, "ok", ok);
    // An empty optional is left out, not written as null, so a start that exited with 0 holds just
    // ok and status.
    if (status) ::json::write_entry_i64(o, "status", *status);
    if (error) ::json::write_entry_string(o, "error", *error);
    if (rejected) ::json::write_entry_bool(o, "rejected", *rejected);
    o.end();
    return out;
}

PoolSpawnOutcome PoolSpawnOutcome::decode(std::string_view text) {
    using O = PoolSpawnOutcome;
    static constexpr ::json::Field<O> fields[] = {
        ::json::required<&O::ok>("ok"),
        ::json::field<&O::status>("status"),
        ::json::field<&O::error>("error"),
        ::json::field<&O::rejected>("rejected"),
    };
    O outcome;
    decoded(::json::read_record(parsedJSON(text), outcome, ::json::Path(), {"PoolSpawnOutcome", false}, fields));
    return outcome;
}

const platform::log::Logger& PoolSpawn::logger() {
    // Built on first use; the language makes that first use happen once even with several threads.
    static const platform::log::Logger log(platform::bundle::Bundle::main().identifier(), "pool-spawn");
    return log;
}

PoolSpawn::Path PoolSpawn::poolsDirectory(const AppGroupLayout& layout) { return layout.container() / "claude-pools"; }

PoolSpawn::Path PoolSpawn::directory(const Path& pools) { return pools / "app-spawn"; }

std::set<std::string> PoolSpawn::allowedTmux(const platform::defaults::UserDefaults& defaults) {
    std::set<std::string> allowed = fixedTmux;
    const std::optional<std::string> extra = defaults.string(tmuxSettingKey);
    // A relative setting or one with ".." is ignored, and the fixed entries remain as they are.
    if (extra && !extra->empty() && extra->front() == '/' && !hasParentComponent(*extra)) allowed.insert(*extra);
    return allowed;
}

bool PoolSpawn::isPoolSocketName(std::string_view name) {
    for (std::string_view fixed : {"tmux-main.sock", "tmux-b.sock", "tmux-c.sock", "tmux-d.sock"})
        if (name == fixed) return true;
    constexpr std::string_view prefix = "s-", suffix = ".sock";
    // The exact length, 2 + 12 + 5 = 19 characters as in s-0123456789ab.sock, keeps prefix and
    // suffix from overlapping and leaves exactly 12 characters for the digit test. Capital A to F
    // are refused.
    if (name.size() != prefix.size() + 12 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    for (char c : name.substr(prefix.size(), 12))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<std::string> PoolSpawn::rejection(const PoolSpawnRequest& request, const Path& pools,
                                                const std::set<std::string>& allowedPrograms) {
    return check(request, pools, allowedPrograms).refusal;
}

int PoolSpawn::serve(const Path& directory, const Path& pools, const std::set<std::string>& allowedPrograms,
                     const Run& run) {
    // A folder that can't be opened or fails its checks counts as no requests, so the caller gets
    // 0 and no exception.
    UniqueFd folder;
    try {
        folder = openSpawnFolder(directory);
    } catch (const std::exception&) {
        return 0;
    }
    const Result<std::vector<std::string>> names = fsutil::list_names_at(folder.get());
    if (!names.ok()) return 0;
    constexpr std::string_view requestSuffix = ".request";
    int claimed = 0;
    for (const std::string& name : names.value()) {
        if (!name.ends_with(requestSuffix) || name.starts_with('.')) continue;
        // a.request has the base a, from which a.claimed and a.result are named.
        const std::string base = name.substr(0, name.size() - requestSuffix.size());
        // Never replaces: a claimed file of the same name, or another instance's claim, stays as it is.
        try {
            // The rename is the claim. When two instances list the same request, one moves it; the
            // other finds it gone, gets an error and goes on to the next name.
            platform::files::moveItem(folder.get(), name, base + ".claimed");
        } catch (const platform::files::FileError&) {
            continue;
        }
        // Counted before the answer is known, so refused and failed requests are included.
        ++claimed;
        const PoolSpawnOutcome outcome = answer(folder.get(), base + ".claimed", pools, allowedPrograms, run);
        // A result that can't be written does not keep the later requests from being served.
        try {
            writePrivatelyIn(folder.get(), base + ".result", outcome.encode());
        } catch (const std::exception&) {
        }
    }
    return claimed;
}

std::int32_t PoolSpawn::launch(const PoolSpawnRequest& request, std::chrono::duration<double> timeLimit) {
    platform::process::Options options;
    // A file path, never looked up in this process's PATH.
    options.executable = request.program.find('/') == std::string::npos ? "./" + request.program : request.program;
    options.arguments = request.args;
    // The request's variables replace the inherited environment, so what tmux needs has to be in
    // the request.
    options.environment = platform::process::Environment(request.env.begin(), request.env.end());
    options.discardOutput = true;
    options.capture = false;
    options.timeLimit = timeLimit;
    const platform::process::Result result = platform::process::run(options);
    if (result.timedOut) throw std::runtime_error("tmux did not exit within " + secondsText(timeLimit) + " s");
    // The number alone does not tell a signal from an exit code: 15 may be either.
    return result.signal != 0 ? result.signal : result.exitCode;
}

void PoolSpawn::announce(const Path& directory, pid_t pid) {
    UniqueFd folder = ensurePrivateFolder(directory);
    writePrivatelyIn(folder.get(), std::string(announcementFile), "{\"pid\":" + std::to_string(pid) + "}");
}

std::optional<pid_t> PoolSpawn::announcedPid(const Path& directory) {
    try {
        // The temporary descriptor lives until the end of the full expression, so the folder stays
        // open while announcedIn reads from it.
        return announcedIn(openSpawnFolder(directory).get());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// /opt/x.app/vellumar matches, /usr/bin/vellumar does not: the program must lie directly in a
// folder whose name ends in .app.
bool PoolSpawn::isAppExecutable(std::string_view path) { return path.ends_with(".app/vellumar"); }

bool PoolSpawn::isRunningApp(pid_t pid) {
    // Signal 0 sends nothing and only tests that the process exists and may be signalled. A pid
    // below 1 would name a group instead of a process.
    if (pid < 1 || ::kill(pid, 0) != 0) return false;
    char buffer[4096] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminating zero, so the text's length is taken from n.
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return false;
    std::string_view path(buffer, static_cast<std::size_t>(n));
    path = path.substr(0, path.find('\0'));
    // An executable replaced (by an update) while it runs.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
    return isAppExecutable(path);
}

PoolSpawn::Announcement PoolSpawn::ensureAnnounced(const Path& directory, const Path& pools, pid_t pid,
                                                   const std::function<bool(pid_t)>& isRunningApp,
                                                   const std::function<void(const Path&)>& announce) {
    auto installed = [&] {
        std::error_code error;
        return fs::is_directory(pools, error);
    };
    if (!installed()) return {Announcement::Kind::notInstalled, {}};
    if (std::optional<pid_t> announced = announcedPid(directory)) {
        // The own pid is compared first, since this process could itself pass isRunningApp and be
        // reported as another app.
        if (*announced == pid) return {Announcement::Kind::alreadyAnnounced, {}};
        // An announced pid that has ended, or now belongs to a different program, is stale, and
        // the announcement is written over below.
        if (isRunningApp(*announced)) return {Announcement::Kind::otherApp, {}};
    }
    try {
        announce(directory);
        return {Announcement::Kind::announced, {}};
    } catch (const std::exception& error) {
        // The pools folder may have been removed since the first test; asking again tells that
        // case from a real failure to announce.
        if (installed()) return Announcement::failed(error.what());
        return {Announcement::Kind::vanished, {}};
    }
}

void PoolSpawn::withdraw(const Path& directory, pid_t pid) {
    try {
        UniqueFd folder = openSpawnFolder(directory);
        // An announcement that by now holds another process's pid stays. The name can go to
        // unlinkat through data() because it views a string literal, which ends in a zero.
        if (announcedIn(folder.get()) == pid) ::unlinkat(folder.get(), announcementFile.data(), 0);
    } catch (const std::exception&) {
    }
}

// The returned descriptor is closed at once; the folder and its mode are what the caller is after.
void PoolSpawn::ensurePrivateDirectory(const Path& directory) { ensurePrivateFolder(directory); }

void PoolSpawn::writePrivately(std::string_view bytes, const Path& target) {
    // A bare file name has an empty parent path, which open would fail on, so the current folder
    // is named instead.
    const Path folder = target.parent_path().empty() ? Path(".") : target.parent_path();
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) throw Unsafe::cannotWrite(target.filename().string());
    writePrivatelyIn(fd.get(), target.filename().string(), bytes);
}

}  // namespace vellumar::kit
