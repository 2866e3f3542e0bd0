/*
 * Keeps the registered domains in domains.json and starts, stops and finds the server process of
 * each. Methods that change the registry load, alter and save it under one lock file, so that two
 * changes can't overwrite each other. ProcessServers tells whether a server lives by the lock on
 * its server.lock file, as servers are not children of the process that started them. add() and
 * remove() keep registry, folders and servers in step, stopping a server before its folders are
 * moved.
 */
#include "Platform/FileProvider/DomainManager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/FileProvider/DomainServer.hpp"
#include "Platform/FileProvider/ItemTable.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/Files/SocketAddress.hpp"

namespace platform::fileprovider {

namespace fs = std::filesystem;

namespace {

ProviderError posixError(int error, const std::string& message) {
    return ProviderError("NSPOSIXErrorDomain", error, message);
}

// Identifiers name folders and display names name a folder: neither may leave the folder it belongs in.
void checkName(const std::string& name, const char* what) {
    // A NUL is refused too, because names end up in C strings, which it would cut short.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw posixError(EINVAL, std::string("invalid domain ") + what + " \"" + name + "\"");
    }
}

// Stops at the first regular file. A tree of empty folders gives false, and so does a folder that
// doesn't exist.
bool holdsFile(const fs::path& folder) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error)) return true;
    }
    return false;
}

platform::log::Logger logger() { return {platform::bundle::Bundle::main().identifier(), "fileprovider"}; }

bool isExecutable(const fs::path& path) {
    std::error_code error;
    // The file type is checked first because access() with X_OK also succeeds on a folder that may
    // be entered.
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

DomainManager::DomainManager(Options options) : options_(std::move(options)) {
    // Servers passed in the options take precedence; the process servers get the same root, so
    // both classes mean the same folder by an identifier.
    if (!options_.servers) options_.servers = std::make_shared<ProcessServers>(systemRoot());
}

fs::path DomainManager::systemRoot() const { return options_.data / "provider-system"; }
fs::path DomainManager::systemFolder(const std::string& identifier) const { return systemRoot() / identifier; }
fs::path DomainManager::contentStore(const std::string& identifier) const {
    return systemFolder(identifier) / "contents";
}
fs::path DomainManager::userVisibleFolder(const Domain& domain) const {
    // Application "App" and display name "Work" give CloudStorage/App-Work. Unlike the system
    // folder, which depends on the identifier alone, this one changes when the domain is renamed.
    return options_.home / "CloudStorage" / (options_.application + "-" + domain.displayName);
}
fs::path DomainManager::lockFile() const { return systemRoot() / ".domains.lock"; }

DomainManager::Registry DomainManager::load() const {
    Registry registry;
    const auto bytes = files::readFile(systemRoot() / "domains.json");
    if (!bytes) return registry;
    // With exceptions turned off, text that isn't JSON gives a discarded value, which the next
    // check turns away.
    const auto json = nlohmann::json::parse(*bytes, nullptr, false);
    if (!json.is_object()) return registry;  // unreadable: as if nothing were registered
    if (auto host = json.find("host"); host != json.end() && host->is_string()) {
        registry.host = host->get<std::string>();
    }
    if (auto list = json.find("domains"); list != json.end() && list->is_array()) {
        for (const auto& entry : *list) {
            if (!entry.is_object() || !entry.value("identifier", nlohmann::json()).is_string()) continue;
            // An entry without a userEnabled field counts as enabled.
            registry.domains.push_back({entry["identifier"].get<std::string>(), entry.value("displayName", ""),
                                        entry.value("userEnabled", true)});
        }
    }
    return registry;
}

// Writes the whole registry, so the caller must have loaded it under the same hold of the lock, or
// a change made in between is lost.
void DomainManager::save(const Registry& registry) const {
    nlohmann::json json = nlohmann::json::object();
    if (registry.host) json["host"] = registry.host->string();
    json["domains"] = nlohmann::json::array();
    for (const Domain& domain : registry.domains) {
        json["domains"].push_back(
            {{"identifier", domain.identifier}, {"displayName", domain.displayName}, {"userEnabled", domain.userEnabled}});
    }
    files::writeAtomically(systemRoot() / "domains.json", json.dump(2) + "\n", 0600);
}

std::vector<Domain> DomainManager::domains() {
    files::createDirectories(systemRoot(), 0700);
    const Registry registry = files::withLock(lockFile(), [&] { return load(); });
    // Checked before the list is looked at: without a usable host this throws even when no domain
    // is registered.
    if (!registry.host || !isExecutable(*registry.host)) {
        throw ProviderError::fileProvider(
            ProviderError::providerNotFound,
            "can't find the extension host " + (registry.host ? registry.host->string() : std::string("(none recorded)")));
    }
    // Listing also brings up the servers of enabled domains that aren't running. This happens
    // after the lock is released, on the copy read under it.
    for (const Domain& domain : registry.domains) {
        if (domain.userEnabled && !options_.servers->running(domain.identifier)) {
            options_.servers->start(*registry.host, domain.identifier);
        }
    }
    return registry.domains;
}

void DomainManager::keepServing(bool on) {
    std::lock_guard guard(watchLock_);
    if (!on) {
        watch_.reset();
        return;
    }
    // Turning it on twice keeps the watch already there.
    if (watch_) return;
    try {
        watch_ = std::make_unique<ServerWatch>(systemRoot(), [this](const std::string& identifier) { serveAgain(identifier); });
    } catch (const std::exception& e) {
        logger().error("can't watch the domain servers: %{public}s", e.what());
    }
}

// Callback of the watch. Failures are logged instead of thrown, since no caller waits for a
// result.
void DomainManager::serveAgain(const std::string& identifier) {
    try {
        files::createDirectories(systemRoot(), 0700);
        // Read afresh, because the domain may have been removed or disabled since its server
        // started; then it stays down.
        const Registry registry = files::withLock(lockFile(), [&] { return load(); });
        const bool served = std::any_of(registry.domains.begin(), registry.domains.end(), [&](const Domain& d) {
            return d.identifier == identifier && d.userEnabled;
        });
        // Only while still gone (a listing may have started one since). A server that just went away may still
        // count as starting for the servers, so it is started without asking them.
        if (!served || !registry.host || !isExecutable(*registry.host) || !ServerWatch::crashed(systemFolder(identifier))) {
            return;
        }
        logger().notice("the server of %{public}s went away without being stopped: starting it again", identifier);
        options_.servers->start(*registry.host, identifier);
    } catch (const std::exception& e) {
        logger().error("can't start the server of %{public}s again: %{public}s", identifier, e.what());
    }
}

std::optional<Domain> DomainManager::registered(const std::string& identifier) const {
    const Registry registry = load();
    for (const Domain& domain : registry.domains) {
        if (domain.identifier == identifier) return domain;
    }
    return std::nullopt;
}

// Registers a new domain or renames a known one. Names and the FUSE device are checked before
// anything is written, so a refused domain leaves no trace. Adding the same domain again makes
// sure that its folders exist and its server runs.
void DomainManager::add(const Domain& domain) {
    checkName(domain.identifier, "identifier");
    checkName(domain.displayName, "display name");
    std::error_code error;
    if (!fs::exists(options_.fuseDevice, error)) {
        throw posixError(ENODEV, fuseMissingLine(domain.identifier));
    }
    files::createDirectories(systemRoot(), 0700);
    std::optional<fs::path> host;
    files::withLock(lockFile(), [&] {
        Registry registry = load();
        host = registry.host;
        auto found = std::find_if(registry.domains.begin(), registry.domains.end(),
                                  [&](const Domain& d) { return d.identifier == domain.identifier; });
        if (found != registry.domains.end() && found->displayName != domain.displayName) {
            // A new display name moves the user-visible folder: the server mounts at the new one.
            options_.servers->stop(domain.identifier);
            // The server is stopped by now, as a folder can't be renamed while something is
            // mounted on it. If the new folder exists already, the old one stays where it is.
            const fs::path before = userVisibleFolder(*found), after = userVisibleFolder(domain);
            if (fs::exists(before, error) && !fs::exists(after, error)) files::moveItem(before, after);
            found->displayName = domain.displayName;
        } else if (found == registry.domains.end()) {
            // A new domain starts out enabled whatever the argument says; a known one keeps its
            // stored flag.
            registry.domains.push_back({domain.identifier, domain.displayName, true});
        }
        files::createDirectories(systemFolder(domain.identifier), 0700);
        files::createDirectories(userVisibleFolder(domain));
        // Saved last: if stopping the server or moving the folder throws, the file still holds the
        // previous registration.
        save(registry);
    });
    // Without a recorded host the domain is registered all the same; domains() starts its server
    // once registerHost() has supplied one.
    if (host && isExecutable(*host) && !options_.servers->running(domain.identifier)) {
        options_.servers->start(*host, domain.identifier);
    }
}

// Stops the server, moves content worth keeping beside the user-visible folder, then deletes the
// system folder and the registration. Returns where the content went, or nothing if none was kept.
// The registry is saved last, so after a failure on the way the domain is still registered and the
// removal can be repeated.
std::optional<fs::path> DomainManager::remove(const Domain& domain, DomainRemovalMode mode) {
    {
        std::lock_guard guard(faultLock_);
        if (nextRemovalFault_) {
            // Copied and cleared before the throw, so one planted error fails one removal, with
            // nothing touched yet.
            ProviderError fault = *nextRemovalFault_;
            nextRemovalFault_.reset();
            throw fault;
        }
    }
    checkName(domain.identifier, "identifier");
    files::createDirectories(systemRoot(), 0700);
    return files::withLock(lockFile(), [&]() -> std::optional<fs::path> {
        Registry registry = load();
        auto found = std::find_if(registry.domains.begin(), registry.domains.end(),
                                  [&](const Domain& d) { return d.identifier == domain.identifier; });
        if (found == registry.domains.end()) {
            throw ProviderError::fileProvider(ProviderError::noSuchItem,
                                              "no domain " + domain.identifier + " is registered");
        }
        // Taken from the registered entry, not from the argument, whose display name may be out of
        // date.
        const fs::path folder = userVisibleFolder(*found);
        // Must come before the store is moved, so that the server no longer works on it. If the
        // server won't stop, this throws and the content stays in place.
        options_.servers->stop(domain.identifier);

        // Only removeAll drops content; a dirty-only removal keeps everything present, a superset of the
        // dirty files, since nothing on this machine may be lost.
        std::optional<fs::path> kept;
        const fs::path store = contentStore(domain.identifier);
        if (mode != DomainRemovalMode::removeAll && holdsFile(store)) {
            // For App-Work this tries "App-Work (1)", then "App-Work (2)", until a name is free.
            for (int n = 1;; ++n) {
                fs::path candidate = folder.parent_path() / (folder.filename().string() + " (" + std::to_string(n) + ")");
                std::error_code error;
                // symlink_status doesn't follow links, so a link whose target is gone also counts
                // as a taken name.
                if (fs::exists(fs::symlink_status(candidate, error))) continue;
                try {
                    files::moveItem(store, candidate);
                } catch (const files::FileError& e) {
                    // The name was taken between the check and the move: go on to the next number.
                    if (e.code() == EEXIST) continue;
                    // A move can't cross file systems, so the content is copied instead and the
                    // original goes with the system folder below. Other errors, and a failed copy,
                    // throw before that deletion.
                    if (e.code() != EXDEV) throw;
                    fs::copy(store, candidate, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                }
                kept = candidate;
                break;
            }
        }
        fs::remove_all(systemFolder(domain.identifier));
        // Never recursive: a folder still mounted (or holding the user's own files) is left alone.
        std::error_code ignored;
        fs::remove(folder, ignored);
        registry.domains.erase(found);
        save(registry);
        return kept;
    });
}

// Reports through the return value, as nothing may be thrown from here: 0 on success, ENOENT when
// the path is no executable file, the error's own code if it has one, otherwise EIO.
int DomainManager::registerHost(const fs::path& executable) noexcept {
    try {
        if (!isExecutable(executable)) return ENOENT;
        files::createDirectories(systemRoot(), 0700);
        files::withLock(lockFile(), [&] {
            Registry registry = load();
            // Made absolute because the path is used later, perhaps by a process with another
            // working directory.
            registry.host = fs::absolute(executable);
            save(registry);
        });
        return 0;
    } catch (const files::FileError& e) {
        return e.code() != 0 ? e.code() : EIO;
    } catch (...) {
        return EIO;
    }
}

// Sends one datagram that holds the container's identifier and waits for no answer, so a normal
// return doesn't mean that a server received it.
void DomainManager::signalEnumerator(const std::string& identifier, const std::string& container) {
    checkName(identifier, "identifier");
    const fs::path path = systemFolder(identifier) / "signal.sock";
    std::optional<files::SocketAddress> address;
    try {
        address.emplace(path);
    } catch (const files::FileError& e) {
        if (e.code() == ENOENT) return;  // no system folder: no server
        throw posixError(e.code(), "can't signal " + identifier + ": " + e.what());
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw posixError(errno, std::string("can't signal ") + identifier + ": " + std::strerror(errno));
    // MSG_DONTWAIT makes a full queue fail with EAGAIN instead of holding up the caller.
    const ssize_t sent = ::sendto(fd, container.data(), container.size(), MSG_DONTWAIT, address->get(), address->size());
    // Kept before close(), which may change errno.
    const int error = errno;
    ::close(fd);
    // No server (no socket, or nobody bound to it) or a full queue of signals: the server enumerates anyway.
    if (sent < 0 && error != ENOENT && error != ECONNREFUSED && error != EAGAIN) {
        throw posixError(error, "can't signal " + identifier + ": " + std::strerror(error));
    }
}

// Waits until the domain's folder is mounted and served, looking every 50 ms for up to serveWait.
// An unknown domain or another error gives nothing instead of an exception.
std::optional<fs::path> DomainManager::userVisibleRoot(const Domain& domain) {
    try {
        const fs::path folder = userVisibleURL(domain.identifier, rootContainer);
        const auto until = std::chrono::steady_clock::now() + serveWait;
        while (!options_.servers->serving(domain.identifier, folder)) {
            // A server started a moment ago still counts as running, so it isn't given up before
            // it has had time to mount.
            if (!options_.servers->running(domain.identifier) || std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return folder;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

fs::path DomainManager::userVisibleURL(const std::string& identifier, const ItemIdentifier& item) {
    checkName(identifier, "identifier");
    files::createDirectories(systemRoot(), 0700);
    const Registry registry = files::withLock(lockFile(), [&] { return load(); });
    auto found = std::find_if(registry.domains.begin(), registry.domains.end(),
                              [&](const Domain& d) { return d.identifier == identifier; });
    if (found == registry.domains.end()) {
        throw ProviderError::fileProvider(ProviderError::noSuchItem, "no domain " + identifier + " is registered");
    }
    const fs::path folder = userVisibleFolder(*found);
    // The root needs the registry alone; other items are looked up in the domain's item table.
    if (item == rootContainer) return folder;
    std::optional<std::string> path;
    if (fs::exists(systemFolder(identifier) / "items.sqlite")) path = ItemTable(systemFolder(identifier) / "items.sqlite").path(item);
    // Reached both when the table has no such item and when the domain has no table yet.
    if (!path) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + item + " in " + identifier);
    // The table's path must be relative: joining an absolute one would replace the folder.
    return folder / *path;
}

// Changes the stored flag and leaves the server as it is; domains() and serveAgain() heed the flag
// when they next run. An unknown identifier changes nothing and raises no error.
void DomainManager::setUserEnabled(const std::string& identifier, bool enabled) {
    files::createDirectories(systemRoot(), 0700);
    files::withLock(lockFile(), [&] {
        Registry registry = load();
        for (Domain& domain : registry.domains) {
            if (domain.identifier == identifier) domain.userEnabled = enabled;
        }
        save(registry);
    });
}

void DomainManager::failNextRemoval(ProviderError error) {
    std::lock_guard guard(faultLock_);
    // One error is held at a time; a second call before the next removal replaces the first.
    nextRemovalFault_ = std::move(error);
}

// Process servers.

ProcessServers::ProcessServers(fs::path systemRoot) : root_(std::move(systemRoot)) {}

fs::path ProcessServers::lock(const std::string& identifier) const { return root_ / identifier / "server.lock"; }

bool ProcessServers::holdsLock(const std::string& identifier) const {
    const int fd = ::open(lock(identifier).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Tries for a shared lock without waiting. EWOULDBLOCK means that another process holds the
    // file exclusively, as a live server does. Being shared, two such probes at once don't take
    // each other for a server; a lock gained here goes with the close.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

bool ProcessServers::running(const std::string& identifier) {
    const bool held = holdsLock(identifier);
    std::lock_guard guard(mutex_);
    auto found = started_.find(identifier);
    if (found == started_.end()) return held;
    // start() notes the time, and until startGrace has passed a server without its lock counts as
    // starting. Once the lock is seen or the grace is over, the note is dropped and the lock alone
    // decides.
    if (held || std::chrono::steady_clock::now() - found->second > startGrace) {
        started_.erase(found);
        return held;
    }
    return true;  // still starting
}

bool ProcessServers::serving(const std::string& identifier, const fs::path& folder) {
    struct stat self {}, parent {};
    // A mounted folder lies on another device than its parent; equal device numbers mean that it
    // is still a plain folder.
    const bool mounted = ::stat(folder.c_str(), &self) == 0 && ::stat(folder.parent_path().c_str(), &parent) == 0 &&
                         self.st_dev != parent.st_dev;
    return mounted && holdsLock(identifier);
}

void ProcessServers::start(const fs::path& host, const std::string& identifier) {
    // Two forks, so the server is nobody's child here and outlives the caller.
    const pid_t child = ::fork();
    if (child < 0) throw posixError(errno, "can't start the server of " + identifier + ": " + std::strerror(errno));
    if (child == 0) {
        ::setsid();
        // The middle process ends at once, so the waitpid() below returns quickly and the server
        // passes to init or a subreaper.
        if (::fork() != 0) ::_exit(0);
        // Input and output are cut off from the caller's; standard error is left as inherited.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
        }
        // If execv() fails, the exit code 127 doesn't reach the caller. It shows later, when
        // running() turns false after the grace period.
        const std::string program = host.string();
        const char* argv[] = {program.c_str(), "--domain", identifier.c_str(), nullptr};
        ::execv(program.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    // Collects the middle process so that it doesn't stay a zombie; a wait broken off by a signal
    // is repeated.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard guard(mutex_);
    started_[identifier] = std::chrono::steady_clock::now();
}

// Asks the server to end and waits until it gives up its lock. Returns quietly if there is none,
// and throws if it can't be signalled or doesn't end in time, which also halts a rename or removal
// that called this.
void ProcessServers::stop(const std::string& identifier) {
    std::optional<std::chrono::steady_clock::time_point> starting;
    {
        std::lock_guard guard(mutex_);
        if (auto found = started_.find(identifier); found != started_.end()) starting = found->second;
        started_.erase(identifier);
    }
    // A server started just now may not hold its lock yet: it gets the moment it needs, then it is stopped.
    while (!holdsLock(identifier)) {
        // With no start noted here, a free lock means no server, and this returns at once.
        if (!starting || std::chrono::steady_clock::now() - *starting > startGrace) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Read after the lock was seen held: a number left in an unlocked file could by now belong to
    // another process.
    const auto text = files::readFile(lock(identifier));
    pid_t pid = 0;
    try {
        pid = text ? static_cast<pid_t>(std::stol(*text)) : 0;
    } catch (...) {
    }
    // Missing or unreadable text leaves pid at 0. Zero and negative numbers must not reach kill(),
    // which would signal a whole process group.
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0) {
        throw posixError(ESRCH, "can't stop the server of " + identifier + ": no process in " + lock(identifier).string());
    }
    // The server unmounts and parks its engines before it lets the lock go.
    for (int i = 0; i < 300 && holdsLock(identifier); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // 300 waits of 100 ms make the 30 s named in the message.
    if (holdsLock(identifier)) {
        throw posixError(ETIMEDOUT, "can't stop the server of " + identifier + ": process " + std::to_string(pid) +
                                        " did not stop within 30 s");
    }
}

}  // namespace platform::fileprovider
