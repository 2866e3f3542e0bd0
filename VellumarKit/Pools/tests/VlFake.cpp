// vl-fake: the tests' stand-in for the vl tool's pool interface. Copied or linked as "vl" it answers
//   vl accounts --provider P --json COMMAND ...      one pool snapshot on standard output ("link": {"url"})
//   vl daemon pools status --json                    {"installed","running","available"}
//   vl daemon pools start                            starts the claude router, detached, once it listens
//   vl router --provider P                           the router on <state>/pools/P/control.sock
// State lives in <state>/fake/ (<state> is VL_STATE_DIR, else the data folder under HOME): P.json, each
// provider's pool, changed under flock on "lock"; "log", one JSON object a line for every command line
// ({"argv","home","env"}), every request line a router received ({"provider","request"}) and the faults'
// own notes. "vl-fake.json" beside the executable (as it was called) scripts faults:
//   {"router": {"*" or op: {"fault": ...}}, "tool": {"*" or command: {"fault": ...}},
//    "status": the status object or text that "daemon pools status" prints}
// Router faults include "hold" {"file": F}: the pool is read at once and the answer sent once F exists.
// where the tool's commands are the accounts command words and "daemon status" / "daemon start".

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Process/Process.hpp"
#include "VellumarKit/Pools/PoolModels.hpp"
#include "VellumarKit/Pools/PoolSocketClient.hpp"

// Each run carries out one command: main prepares the state paths and the log, records the command
// line, then dispatches on the first words. An accounts command changes the provider's pool file
// itself and doesn't ask the router, while the router does the same for requests from its socket;
// both go through the same change function and the same file lock, so they work on one pool.
// Scripted faults are looked up first and may replace, delay or distort the ordinary answer. setUp
// must run before anything else, because the script, the pools and the log are found through the
// globals it fills.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vellumar::kit;

// Thrown to end a command with an error; main prints the message on standard error and returns the
// status. Status 2 stands for words that make no valid command, 1 for a valid command that was
// refused or did not succeed.
struct Failure {
    int status;
    std::string message;
};

std::string self;       // the executable as it was called
fs::path stateBase;     // <state>
fs::path fakeDir;       // <state>/fake
// Stays -1 until setUp has opened the log. The SIGTERM handler writes to it directly, so it has to
// be a plain descriptor and not a stream.
int logFd = -1;

// The whole line goes out in one write to a file opened with O_APPEND, so that entries from router
// threads and from other processes land one after another instead of overwriting each other. A
// failed write is ignored, since it should not change what the command answers.
void logLine(const json& entry) {
    std::string line = entry.dump() + "\n";
    if (logFd >= 0) (void)!::write(logFd, line.data(), line.size());
}

// An empty HOME counts as unset; the user's passwd entry comes next and "/" last.
std::string home() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "/";
}

// The path comes from the client's own rule, applied to this process's environment, so the router
// listens where PoolSocketClient looks by default.
fs::path socketPath(PoolProvider provider) {
    return PoolSocketClient::defaultSocketURL(provider, platform::process::currentEnvironment(), home());
}

void setUp(const char* argv0) {
    // A name with a slash is kept as called, so a link finds the vl-fake.json beside the link and
    // not beside its target. A name without one came from a PATH search and says nothing about the
    // folder, so /proc supplies the path.
    self = std::strchr(argv0, '/') ? std::string(argv0) : fs::read_symlink("/proc/self/exe").string();
    // Going up three times strips control.sock, the provider and "pools":
    // /s/pools/claude/control.sock gives /s.
    stateBase = socketPath(PoolProvider::claude).parent_path().parent_path().parent_path();
    fakeDir = stateBase / "fake";
    std::error_code ignored;
    fs::create_directories(fakeDir, ignored);
    logFd = ::open((fakeDir / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// The file is read again at each call, so a test can change the faults while a router is running.
// A missing file, broken JSON or anything but an object means that no faults are scripted.
json script() {
    std::ifstream in(fs::path(self).parent_path() / "vl-fake.json");
    if (!in) return json::object();
    json s = json::parse(in, nullptr, false);
    return s.is_object() ? s : json::object();
}

// The fault scripted for one command of a channel ("router" or "tool"): its own, else the one for "*".
json faultFor(const std::string& channel, const std::string& command) {
    json s = script();
    if (!s.contains(channel) || !s[channel].is_object()) return json::object();
    const json& table = s[channel];
    // A command's own entry hides the "*" one completely, so an empty object under its name
    // exempts that command from a fault meant for all the others.
    if (table.contains(command)) return table[command];
    if (table.contains("*")) return table["*"];
    return json::object();
}
std::string faultName(const json& fault) { return fault.value("fault", std::string()); }

// --- the pools ---

PoolSnapshot seed(PoolProvider provider) {
    // This is the pool a provider has until its file exists: one control account, one inference
    // account and a session on the latter. load returns it without writing it; the first store
    // puts it on disk.
    PoolSnapshot s = PoolSnapshot::empty(provider);
    s.host = "fake-host";
    s.cliVersion = "0.0.0-fake";
    s.installed = true;
    s.combinedHeadroom = 70;
    s.updatedAt = "2026-01-01T00:00:00Z";
    PoolAccountSnapshot hub{"hub", provider, PoolAccountRole::control, false, "Chat Hub", "hub@example.com", "max",
                            "blue", PoolAccountState::active, PoolAuthHealth::valid, 0, 10, std::nullopt, 20,
                            std::nullopt, std::nullopt, 0, 0, 0, std::nullopt};
    PoolAccountSnapshot work{"acct-1", provider, PoolAccountRole::inference, false, "Work", "work@example.com",
                             "pro", "green", PoolAccountState::active, PoolAuthHealth::valid, 1, 30, std::nullopt, 40,
                             std::nullopt, std::nullopt, 1, 0, 5, std::nullopt};
    s.accounts = {hub, work};
    s.sessions = {PoolSessionSnapshot{"s-1", std::nullopt, "chat one", "A chat", "/work", "chat", "idle", "acct-1",
                                      PoolSessionRoutingMode::automatic, true, 3, "", 1767225600}};
    return s;
}

// Holds the exclusive lock for as long as the object lives. Each object opens the file anew, and
// flock belongs to the open file, so it also keeps the router's own threads apart and not just
// processes. The lock has a file of its own because store replaces P.json by a rename, which would
// leave a lock on the old file guarding nothing. One lock covers the pools of all providers.
class PoolLock {
public:
    PoolLock() : fd_(::open((fakeDir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        // A signal can interrupt the wait with EINTR, in which case the lock isn't held yet and is
        // asked for again.
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~PoolLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

fs::path poolFile(PoolProvider provider) { return fakeDir / (std::string(rawValue(provider)) + ".json"); }

PoolSnapshot load(PoolProvider provider) {
    std::ifstream in(poolFile(provider));
    if (!in) return seed(provider);
    std::stringstream text;
    text << in.rdbuf();
    return PoolSnapshot::decode(text.str());
}

// The caller must hold PoolLock, since the temporary name is the same for each writer of a
// provider's pool. The rename swaps the file in one step, so a reader without the lock, such as
// the "waitSignIn" fault, finds either the old or the new pool whole.
void store(PoolProvider provider, const PoolSnapshot& snapshot) {
    fs::path temp = poolFile(provider);
    temp += ".tmp";
    {
        // The inner block closes the stream, so that its buffered text has reached the file before
        // the rename.
        std::ofstream out(temp, std::ios::trunc);
        out << snapshot.encode();
    }
    fs::rename(temp, poolFile(provider));
}

// Changes the pool as the request asks; the error text of a refused one.
std::optional<std::string> change(PoolSnapshot& s, const json& request) {
    // No value means success, and the caller stores the pool only then. Each branch finishes its
    // checks before it assigns anything, so a refused request leaves the snapshot as it was; keep
    // that order when adding an op.
    if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) return "bad request: no op";
    const std::string op = request["op"];
    // A missing key and a value of the wrong type look the same to the callers: both give no value
    // and end in the op's own error text.
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!request.contains(key) || !request[key].is_string()) return std::nullopt;
        return request[key].get<std::string>();
    };
    auto flag = [&](const char* key) -> std::optional<bool> {
        if (!request.contains(key) || !request[key].is_boolean()) return std::nullopt;
        return request[key].get<bool>();
    };
    // The pointer leads into s.accounts and holds only until that vector is changed.
    auto accountAt = [&](const std::optional<std::string>& id) -> PoolAccountSnapshot* {
        if (!id) return nullptr;
        auto it = std::find_if(s.accounts.begin(), s.accounts.end(), [&](const auto& a) { return a.id == *id; });
        return it == s.accounts.end() ? nullptr : &*it;
    };
    const std::string noAccount = "no account " + text("accountId").value_or("") + " in the pool";

    if (op == "snapshot") return std::nullopt;
    if (op == "set_account_state") {
        PoolAccountSnapshot* a = accountAt(text("accountId"));
        if (!a) return noAccount;
        auto state = fromRawValue<PoolAccountState>(text("state").value_or(""));
        if (!state) return "bad state";
        a->state = *state;
        return std::nullopt;
    }
    if (op == "set_use_for_inference") {
        PoolAccountSnapshot* a = accountAt(text("accountId"));
        if (!a) return noAccount;
        if (!flag("enabled")) return "bad enabled flag";
        a->useForInference = *flag("enabled");
        return std::nullopt;
    }
    if (op == "set_policy") {
        auto policy = fromRawValue<PoolRoutingPolicy>(text("policy").value_or(""));
        if (!policy) return "bad policy";
        // Without a threshold the old one stays. The value has to be an unsigned JSON integer up
        // to 255 because it is stored in eight bits: 256 is refused here, where the cast would
        // make it 0, and so are -1 and 3.5.
        if (request.contains("softThreshold")) {
            const json& t = request["softThreshold"];
            if (!t.is_number_unsigned() || t.get<std::uint64_t>() > 255) return "bad soft threshold";
            s.softThreshold = static_cast<std::uint8_t>(t.get<std::uint64_t>());
        }
        s.policy = *policy;
        return std::nullopt;
    }
    if (op == "switch_session") {
        auto id = text("sessionId");
        auto it = std::find_if(s.sessions.begin(), s.sessions.end(), [&](const auto& x) { return id && x.sessionId == *id; });
        if (it == s.sessions.end()) return "no session " + id.value_or("") + " in the pool";
        // Naming an account pins the session to it. Leaving the key out returns the session to
        // automatic routing, and it keeps the account it had.
        if (request.contains("accountId")) {
            PoolAccountSnapshot* a = accountAt(text("accountId"));
            if (!a) return noAccount;
            it->accountId = a->id;
            it->mode = PoolSessionRoutingMode::pinned;
        } else {
            it->mode = PoolSessionRoutingMode::automatic;
        }
        return std::nullopt;
    }
    if (op == "rename_account") {
        PoolAccountSnapshot* a = accountAt(text("accountId"));
        if (!a) return noAccount;
        if (!text("label") || !text("color")) return "bad label or color";
        a->label = *text("label");
        a->color = *text("color");
        return std::nullopt;
    }
    if (op == "reorder_accounts") {
        if (!request.contains("order") || !request["order"].is_array()) return "bad order";
        // The order must name each account exactly once. With hub and acct-1 in the pool,
        // ["acct-1","hub"] gives acct-1 priority 0 and hub priority 1; ["hub","hub"] fails in the
        // loop as a repeat, and ["hub"] fails the size check after it. Building a copy keeps the
        // pool's own list intact until all of that has passed.
        std::vector<PoolAccountSnapshot> ordered;
        for (const json& id : request["order"]) {
            PoolAccountSnapshot* a = id.is_string() ? accountAt(id.get<std::string>()) : nullptr;
            if (!a || std::any_of(ordered.begin(), ordered.end(), [&](const auto& o) { return o.id == a->id; })) {
                return "bad order";
            }
            ordered.push_back(*a);
        }
        if (ordered.size() != s.accounts.size()) return "bad order";
        for (std::size_t i = 0; i < ordered.size(); ++i) ordered[i].priority = static_cast<std::uint32_t>(i);
        s.accounts = std::move(ordered);
        return std::nullopt;
    }
    if (op == "remove_account") {
        PoolAccountSnapshot* a = accountAt(text("accountId"));
        if (!a) return noAccount;
        // The pointer into the vector's storage is turned into an index, and so into the iterator
        // that erase needs.
        s.accounts.erase(s.accounts.begin() + (a - s.accounts.data()));
        return std::nullopt;
    }
    if (op == "set_expose_legacy_envs") {
        if (!flag("enabled")) return "bad enabled flag";
        s.exposeLegacyEnvs = *flag("enabled");
        return std::nullopt;
    }
    return "unknown op " + op;
}

// Carries out one request on the provider's pool: the reply object.
json perform(PoolProvider provider, const json& request) {
    // Taken before the load and held past the store, so that no other connection or accounts
    // command can change the pool in between and have its change overwritten.
    PoolLock lock;
    PoolSnapshot s;
    // Router requests run on threads of their own, where an exception that got out would end the
    // whole process; a pool that can't be read becomes an error reply instead.
    try {
        s = load(provider);
    } catch (const std::exception& e) {
        return {{"ok", false}, {"error", std::string("unreadable pool: ") + e.what()}};
    }
    if (auto refused = change(s, request)) return {{"ok", false}, {"error", *refused}};
    store(provider, s);
    // The encoded text is parsed again so that the snapshot sits in the reply as a nested object
    // and not as a quoted string.
    return {{"ok", true}, {"snapshot", json::parse(s.encode())}};
}

// Connects and hangs up without sending a byte. serve takes such an empty connection for a probe
// and logs no request, so polling with this leaves the log as it was.
bool routerAnswers(PoolProvider provider) {
    const std::string path = socketPath(provider).string();
    if (path.size() > PoolSocketClient::maxPathBytes) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// --- the router ---

bool sendAll(int fd, std::string_view bytes) {
    // One send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
    // client that has gone into a false result, where SIGPIPE would end the router; the fault
    // loops rely on that result to stop.
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void pauseMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits until the client closes its end (or a minute passes).
void awaitClose(int fd) {
    char byte;
    // 600 waits of 100 ms make the minute. Bytes that still arrive are read and dropped; a recv of
    // 0, the closed end, or an error finishes the wait.
    for (int i = 0; i < 600; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) return;
    }
}

// Handles one request per connection on a thread of its own. It owns the descriptor and closes it
// on each way out.
void serve(int fd, PoolProvider provider) {
    // This fault acts before anything is read, when the op is still unknown, so it works only
    // under "*".
    if (faultName(faultFor("router", "*")) == "closeFirst") {
        ::close(fd);
        return;
    }
    std::string line;
    char chunk[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A request ends at its line feed. Reading also stops when the client closes, at 1 MiB or
    // after 10 seconds; the short poll lets the time limit be checked even if the client sends
    // nothing.
    while (line.find('\n') == std::string::npos && line.size() < (1 << 20) && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        line.append(chunk, static_cast<std::size_t>(n));
    }
    if (line.empty()) {  // a connection that only looked whether the router listens
        ::close(fd);
        return;
    }
    // Logged before parsing and before any fault in the reply, so a test also sees lines that are
    // not JSON and requests that get no proper answer.
    logLine({{"provider", rawValue(provider)}, {"request", line}});
    // Broken JSON gives a discarded value instead of an exception. Its op is then empty, which
    // leaves the "*" fault to apply.
    json request = json::parse(line, nullptr, false);
    const std::string op = request.is_object() && request.contains("op") && request["op"].is_string()
                               ? request["op"].get<std::string>()
                               : std::string();
    const json fault = faultFor("router", op);
    const std::string name = faultName(fault);

    // The faults from here to "silent" never call perform, so the pool stays as it was whatever
    // the request asked.
    if (name == "refuse") {
        sendAll(fd, json{{"ok", false}, {"error", fault.value("error", "refused by the fake router")}}.dump() + "\n");
    } else if (name == "refuseBare") {
        sendAll(fd, "{\"ok\":false}\n");
    } else if (name == "nullSnapshot") {
        sendAll(fd, "{\"snapshot\":null}\n");
    } else if (name == "garbage") {
        sendAll(fd, "this is no reply\n");
    } else if (name == "silent") {
        awaitClose(fd);
    } else if (name == "hold") {
        // Reads the pool now and answers once the test creates the release file.
        json reply = perform(provider, request);
        // Logged after perform, so a test that has seen this line can change the pool and know
        // that the held reply still carries the earlier state.
        logLine({{"held", op}});
        const fs::path release = fault.value("file", std::string());
        // 6000 pauses of 10 ms: after about a minute the answer is sent even if the file never
        // appeared.
        for (int i = 0; i < 6000 && !fs::exists(release); ++i) pauseMs(10);
        sendAll(fd, reply.dump() + "\n");
    } else if (name == "dribble") {
        const long interval = fault.value("intervalMs", 1000L);
        // One byte at a time and never a line feed, so data keeps arriving but no reply is ever
        // complete. It ends after 120 bytes or when the client has gone.
        for (int i = 0; i < 120 && sendAll(fd, "{"); ++i) pauseMs(interval);
    } else if (name == "flood") {
        const std::size_t bytes = fault.value("bytes", std::size_t{5} << 20);
        std::size_t sent = 0;
        const std::string block(65536, 'x');
        // The string opened here is never closed and no line feed follows. The count covers whole
        // blocks without this opening, so the default 5 MiB is 80 blocks; the log line shows how
        // much went out before the client hung up.
        if (sendAll(fd, "{\"ok\":true,\"padding\":\"")) {
            while (sent < bytes && sendAll(fd, block)) sent += block.size();
        }
        logLine({{"flood", sent}});
    } else {
        // The faults in this branch do carry out the request and then change only when or in what
        // shape the reply goes out. Seconds may be fractional: 0.5 pauses 500 ms.
        if (name == "delay") pauseMs(static_cast<long>(fault.value("seconds", 1.0) * 1000));
        json reply = request.is_discarded() ? json{{"ok", false}, {"error", "bad request: not JSON"}}
                                            : perform(provider, request);
        if (name == "large") reply["padding"] = std::string(fault.value("bytes", std::size_t{20000}), 'p');
        std::string text = reply.dump();
        if (name == "noLineFeed") {
            sendAll(fd, text);
        } else if (name == "trailing") {
            sendAll(fd, text + "\n{\"more\":true}\n");
        } else if (name == "chunks") {
            text += '\n';
            const std::size_t size = fault.value("chunk", std::size_t{7});
            // With the default size of 7, a reply of 20 bytes goes out as 7, 7 and 6, with a pause
            // after each piece.
            for (std::size_t at = 0; at < text.size(); at += size) {
                if (!sendAll(fd, std::string_view(text).substr(at, size))) break;
                pauseMs(fault.value("pauseMs", 20L));
            }
        } else {
            sendAll(fd, text + "\n");
        }
    }
    ::close(fd);
}

// Gives 0 when the file is missing, which differs from the inode of the router's own socket, so a
// removed file and a replaced one both show as a change.
ino_t inodeOf(const char* path) {
    struct stat st{};
    return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

// Serves until its socket file is removed or replaced (the test's folder went away, another router took
// over).
[[noreturn]] void runRouter(PoolProvider provider) {
    const fs::path path = socketPath(provider);
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    // Bound by its name in its own folder, so that any length of the full path can be served.
    if (::chdir(path.parent_path().c_str()) != 0) {
        std::cerr << "vl-fake: cannot enter " << path.parent_path() << "\n";
        std::_Exit(1);
    }
    ::unlink("control.sock");
    // The old socket file had to go first, since bind fails on a name that exists. A router still
    // serving that file sees its inode gone and exits.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "control.sock");
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        std::cerr << "vl-fake: cannot listen on " << path << ": " << std::strerror(errno) << "\n";
        std::_Exit(1);
    }
    const ino_t mine = inodeOf("control.sock");
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        // The time limit brings the loop round to the inode check about every 200 ms even when
        // nobody connects. _Exit then ends the process at once, without destroying globals that
        // detached threads may still be using.
        if (::poll(&p, 1, 200) > 0) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // A thread for each connection lets other requests be answered while one is held,
            // delayed or silent.
            if (fd >= 0) std::thread(serve, fd, provider).detach();
        }
        if (inodeOf("control.sock") != mine) std::_Exit(0);
    }
}

// --- the tool ---

void print(const std::string& text) { std::cout << text << std::flush; }

// Writes `bytes` to both output pipes, a block to each in turn.
void flood(std::size_t bytes) {
    // Writes to a full pipe block, so a reader that empties only one of the two brings this to a
    // standstill once the other is full. The amount is rounded up to whole blocks.
    const std::string block(65536, 'o');
    for (std::size_t done = 0; done < bytes; done += block.size()) {
        (void)!::write(1, block.data(), block.size());
        (void)!::write(2, block.data(), block.size());
    }
}

// The line a process of the sign-in tree logs when SIGTERM reaches it, made before the signal can come; and
// the snapshot the tool itself prints then, when scripted so ("printOnTerm"), after which it exits with 0.
char termLine[128];
std::size_t termLineSize = 0;
std::string termOutput;
bool printsOnTerm = false;
// Runs as a signal handler, so it calls only write and _exit and uses text prepared beforehand;
// building JSON or allocating here could deadlock. 143 is 128 plus 15, the usual status for an end
// by SIGTERM.
void onTerm(int) {
    (void)!::write(logFd, termLine, termLineSize);
    if (printsOnTerm) {
        (void)!::write(1, termOutput.data(), termOutput.size());
        ::_exit(0);
    }
    ::_exit(143);
}
// The order matters: the texts are ready before the handler is installed, and "waiting" is logged
// after that. A test that has read the line can send SIGTERM at once and will reach the handler.
[[noreturn]] void waitForTerm(const char* role) {
    // The forked processes inherit termOutput too, so the role decides that the snapshot is
    // printed by the tool alone.
    printsOnTerm = !termOutput.empty() && std::strcmp(role, "tool") == 0;
    termLineSize = static_cast<std::size_t>(
        std::snprintf(termLine, sizeof termLine, "{\"sigterm\":\"%s\",\"pid\":%d}\n", role, static_cast<int>(::getpid())));
    struct sigaction action{};
    action.sa_handler = onTerm;
    ::sigaction(SIGTERM, &action, nullptr);
    logLine({{"waiting", role}, {"pid", ::getpid()}});
    for (;;) ::pause();
}

// A sign-in that never completes: the tool, a child and a grandchild, each waiting for SIGTERM.
[[noreturn]] void waitForSignIn() {
    // waitForTerm doesn't return, so no forked process runs on into its parent's code. All three
    // stay in the tool's process group, and one SIGTERM to the group reaches the whole tree.
    if (::fork() == 0) {
        if (::fork() == 0) waitForTerm("grandchild");
        waitForTerm("child");
    }
    waitForTerm("tool");
}

// Starts `argv` in a new session with its parent gone (so that nobody waits for it).
void startDetached(const std::vector<std::string>& argv, bool keepStreams) {
    // The child starts a session, forks the process that becomes argv and exits at once. That
    // leaves the new program without its parent and outside the caller's session and process
    // group.
    pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (::fork() == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            // With keepStreams the program inherits the caller's output pipes, and whoever reads
            // them sees no end of file while it runs.
            if (!keepStreams) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::_exit(0);
    }
    // Reaps only the short-lived middle process, so this returns without waiting for the program
    // itself.
    int status;
    ::waitpid(child, &status, 0);
}

// The provider of the accounts command being run.
std::optional<PoolProvider> currentProvider;

// The tool's own faults; returns when none applies.
void toolFault(const json& fault) {
    // Most faults here end the process or wait for a signal. "holdStdout" and names not handled
    // here return, and the command goes on as usual.
    const std::string name = faultName(fault);
    if (name == "exit") {
        std::cerr << fault.value("stderr", std::string("vl-fake: failed")) << "\n" << std::flush;
        std::exit(fault.value("status", 1));
    }
    if (name == "garbage") {
        print("this is not a snapshot\n");
        std::exit(0);
    }
    if (name == "flood") {
        flood(fault.value("bytes", std::size_t{8} << 20));
        std::exit(0);
    }
    if (name == "waitSignIn") {
        if (fault.value("printOnTerm", false) && currentProvider) {
            // The pool is loaded and encoded now because the signal handler can do neither. The
            // changed host name lets a test tell this output from an ordinary snapshot.
            PoolSnapshot pool = load(*currentProvider);
            pool.host = "printed-after-sigterm";
            termOutput = pool.encode() + "\n";
        }
        waitForSignIn();
    }
    if (name == "ignoreTerm") {
        ::signal(SIGTERM, SIG_IGN);
        logLine({{"waiting", "tool"}, {"pid", ::getpid()}, {"ignoresTerm", true}});
        for (;;) ::pause();
    }
    if (name == "holdStdout") {
        // A grandchild keeps standard output open for a while after the tool has answered and exited.
        if (::fork() == 0) {
            // The middle process exits at once and is reaped below, so the tool can answer and
            // finish while the sleeper lives on with its copy of standard output.
            if (::fork() == 0) {
                logLine({{"holding", ::getpid()}});
                pauseMs(static_cast<long>(fault.value("seconds", 30.0) * 1000));
                ::_exit(0);
            }
            ::_exit(0);
        }
        ::wait(nullptr);
    }
}

// The router request an accounts command stands for; a usage failure when the words make none.
json requestFor(const std::string& command, const std::vector<std::string>& words, const PoolSnapshot& pool) {
    // Reading a word that isn't there ends the command with a usage error, so the branches below
    // need no length checks.
    auto word = [&](std::size_t i) -> std::string {
        if (i >= words.size()) throw Failure{2, "vl-fake: " + command + ": missing argument"};
        return words[i];
    };
    auto option = [&](const std::string& name) -> std::optional<std::string> {
        auto it = std::find(words.begin(), words.end(), name);
        if (it == words.end() || it + 1 == words.end()) return std::nullopt;
        return *(it + 1);
    };
    auto onOff = [&](std::size_t i) {
        const std::string w = word(i);
        if (w != "on" && w != "off") throw Failure{2, "vl-fake: " + command + ": expected on or off"};
        return w == "on";
    };
    if (command == "ls") return {{"op", "snapshot"}};
    if (command == "enable" || command == "drain" || command == "pause") {
        const char* state = command == "enable" ? "active" : command == "drain" ? "draining" : "paused";
        return {{"op", "set_account_state"}, {"accountId", word(0)}, {"state", state}};
    }
    if (command == "hub-inference") {
        // Without a control account the id is empty, and change then refuses the request as naming
        // no account.
        auto hub = pool.controlAccount();
        return {{"op", "set_use_for_inference"}, {"accountId", hub ? hub->id : ""}, {"enabled", onOff(0)}};
    }
    if (command == "policy") {
        json r{{"op", "set_policy"}, {"policy", word(0)}};
        if (auto t = option("--soft-threshold")) {
            char* end = nullptr;
            // The number must use up the whole word: "80" passes and "80x" is refused here. A
            // value such as 300 goes through and is refused by change, which knows the range.
            unsigned long v = std::strtoul(t->c_str(), &end, 10);
            if (t->empty() || *end) throw Failure{2, "vl-fake: policy: bad --soft-threshold"};
            r["softThreshold"] = v;
        }
        return r;
    }
    if (command == "switch") {
        json r{{"op", "switch_session"}, {"sessionId", word(0)}};
        // Leaving accountId out is how change is told to go back to automatic routing.
        if (word(1) != "auto") r["accountId"] = word(1);
        return r;
    }
    if (command == "rename") {
        return {{"op", "rename_account"}, {"accountId", word(0)}, {"label", word(1)}, {"color", option("--color").value_or("")}};
    }
    if (command == "reorder") return {{"op", "reorder_accounts"}, {"order", words}};
    if (command == "remove") return {{"op", "remove_account"}, {"accountId", word(0)}};
    if (command == "expose-legacy") return {{"op", "set_expose_legacy_envs"}, {"enabled", onOff(0)}};
    throw Failure{2, "vl-fake: unknown accounts command '" + command + "'"};
}

// The tool-only commands: adding and signing in accounts, setting the pool up.
bool toolOnly(const std::string& command, const std::vector<std::string>& words, PoolSnapshot& pool,
              PoolProvider provider) {
    // An option given as the last word, with no value after it, counts as absent.
    auto option = [&](const std::string& name) -> std::optional<std::string> {
        auto it = std::find(words.begin(), words.end(), name);
        if (it == words.end() || it + 1 == words.end()) return std::nullopt;
        return *(it + 1);
    };
    // The link goes to the log under "clipboard", where a test can look for it.
    auto noteLink = [&] {
        if (std::find(words.begin(), words.end(), "--print-url") != words.end()) {
            logLine({{"clipboard", "https://example.invalid/sign-in/" + std::string(rawValue(provider))}});
        }
    };
    if (command == "add") {
        // Counting starts one past the number of accounts and skips ids in use. The first pool,
        // with hub and acct-1, gives acct-3; if acct-1 is then removed, two accounts remain,
        // acct-3 is taken and the next one is acct-4.
        std::size_t n = pool.accounts.size() + 1;
        while (pool.account("acct-" + std::to_string(n))) ++n;
        const std::string id = "acct-" + std::to_string(n);
        PoolAccountSnapshot a{id, provider, PoolAccountRole::inference, false,
                              option("--name").value_or("Account " + std::to_string(n)),
                              "account" + std::to_string(n) + "@example.com", "pro", option("--color").value_or("gray"),
                              PoolAccountState::active, PoolAuthHealth::valid, static_cast<std::uint32_t>(pool.accounts.size()),
                              0, std::nullopt, 0, std::nullopt, std::nullopt, 0, 0, 0, std::nullopt};
        pool.accounts.push_back(a);
        noteLink();
        return true;
    }
    if (command == "reauth") {
        if (words.empty() || !pool.account(words[0])) throw Failure{1, "no account " + (words.empty() ? "" : words[0]) + " in the pool"};
        for (auto& a : pool.accounts) {
            if (a.id == words[0]) a.authHealth = PoolAuthHealth::valid;
        }
        noteLink();
        return true;
    }
    if (command == "setup") {
        pool.installed = true;
        // Setting up without --workspace clears a workspace set earlier.
        pool.workspace = option("--workspace");
        return true;
    }
    return false;
}

int runAccounts(const std::vector<std::string>& args) {
    if (args.size() < 4 || args[0] != "--provider" || args[2] != "--json") {
        throw Failure{2, "vl-fake: usage: accounts --provider P --json COMMAND ..."};
    }
    auto provider = fromRawValue<PoolProvider>(args[1]);
    if (!provider) throw Failure{2, "vl-fake: unknown provider " + args[1]};
    const std::string command = args[3];
    const std::vector<std::string> words(args.begin() + 4, args.end());
    // Set before the faults run, because "waitSignIn" needs to know whose pool to print.
    currentProvider = provider;
    // Faults come before the lock is taken, so a command left waiting for a signal doesn't block
    // the router or other commands.
    toolFault(faultFor("tool", command));
    if (command == "link") {
        print(json{{"url", "https://example.invalid/pools/" + std::string(rawValue(*provider)) + "/link"}}.dump() + "\n");
        return 0;
    }
    PoolLock lock;
    PoolSnapshot pool = load(*provider);
    if (!toolOnly(command, words, pool, *provider)) {
        // toolOnly returned false, so the words are translated into a router request. A refusal
        // throws before the store, and the file keeps the old pool.
        if (auto refused = change(pool, requestFor(command, words, pool))) throw Failure{1, *refused};
    }
    store(*provider, pool);
    print(pool.encode() + "\n");
    return 0;
}

int runDaemonPools(const std::vector<std::string>& args) {
    if (args == std::vector<std::string>{"status", "--json"}) {
        toolFault(faultFor("tool", "daemon status"));
        json s = script();
        if (s.contains("status")) {
            // Text is printed exactly as scripted, with no line feed added, so a test can produce
            // output that isn't valid JSON; an object is printed as one line.
            print(s["status"].is_string() ? s["status"].get<std::string>() : s["status"].dump() + "\n");
        } else {
            print(json{{"installed", true}, {"running", routerAnswers(PoolProvider::claude)}, {"available", true}}.dump() + "\n");
        }
        return 0;
    }
    if (args == std::vector<std::string>{"start"}) {
        const json fault = faultFor("tool", "daemon start");
        toolFault(fault);
        startDetached({self, "router", "--provider", "claude"}, faultName(fault) == "holdPipes");
        // Waits up to 500 times 20 ms, about 10 seconds, so that a client can connect as soon as
        // the command has succeeded.
        for (int i = 0; i < 500 && !routerAnswers(PoolProvider::claude); ++i) pauseMs(20);
        if (!routerAnswers(PoolProvider::claude)) throw Failure{1, "vl-fake: the router did not start"};
        print("pools started\n");
        return 0;
    }
    throw Failure{2, "vl-fake: usage: daemon pools status --json | daemon pools start"};
}

}  // namespace

int main(int argc, char** argv) {
    setUp(argv[0]);
    std::vector<std::string> args(argv + 1, argv + argc);
    json env = json::object();
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        // Splits at the first "=" only, since a value may contain more of them: A=b=c is logged as
        // A with "b=c".
        auto eq = entry.find('=');
        if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    const char* h = std::getenv("HOME");
    // Logged before the dispatch, so commands that fail, hang or never return are recorded too. An
    // unset HOME shows as null, which keeps it apart from an empty one.
    logLine({{"argv", std::vector<std::string>(argv, argv + argc)}, {"home", h ? json(h) : json()}, {"env", env}});
    try {
        if (args.size() == 3 && args[0] == "router" && args[1] == "--provider") {
            auto provider = fromRawValue<PoolProvider>(args[2]);
            if (!provider) throw Failure{2, "vl-fake: unknown provider " + args[2]};
            runRouter(*provider);
        }
        if (!args.empty() && args[0] == "accounts") return runAccounts({args.begin() + 1, args.end()});
        if (args.size() >= 2 && args[0] == "daemon" && args[1] == "pools") return runDaemonPools({args.begin() + 2, args.end()});
        throw Failure{2, "vl-fake: unknown command"};
    } catch (const Failure& failure) {
        std::cerr << failure.message << "\n";
        return failure.status;
    } catch (const std::exception& e) {
        std::cerr << "vl-fake: " << e.what() << "\n";
        return 1;
    }
}
