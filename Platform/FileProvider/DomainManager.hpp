#pragma once
// The domain manager of this machine's File Provider system. Domains are kept in a registry file,
// <data>/provider-system/domains.json (read and written under a flock, replaced by an atomic rename, mode
// 0600), beside the recorded extension-host executable. Each domain has a user-visible folder,
// <home>/CloudStorage/<application>-<displayName>, where the domain's server (the host executable, one
// process per domain) mounts it, and a system folder <data>/provider-system/<identifier>/ holding the item
// table and the content store: contents/ keeps every file whose bytes are on this machine (downloaded or
// local-only) at its path in the domain.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/DomainManaging.hpp"
#include "Platform/FileProvider/DomainServer.hpp"
#include "Platform/FileProvider/Item.hpp"

namespace platform::fileprovider {

// Starts and stops the servers of domains. The default runs the recorded host executable.
class DomainServers {
public:
    virtual ~DomainServers() = default;
    virtual bool running(const std::string& identifier) = 0;
    // Starts `host --domain <identifier>` in the background; throws ProviderError when it cannot.
    virtual void start(const std::filesystem::path& host, const std::string& identifier) = 0;
    // Stops the server (it unmounts first) and waits until it is gone; no server is success.
    virtual void stop(const std::string& identifier) = 0;
    // Whether the server shows the domain at `folder` now (for servers that show it as soon as they run, the
    // same as running).
    virtual bool serving(const std::string& identifier, const std::filesystem::path& folder) {
        (void)folder;
        return running(identifier);
    }
};

class DomainManager final : public DomainManaging {
public:
    struct Options {
        std::filesystem::path data;  // the registry and system folders live in <data>/provider-system/
        std::filesystem::path home;  // user-visible folders under <home>/CloudStorage/
        std::string application = "Vellumar";
        std::filesystem::path fuseDevice = "/dev/fuse";
        std::shared_ptr<DomainServers> servers;  // none: processes of the recorded host (ProcessServers)
    };

    explicit DomainManager(Options options);

    // Fails with providerNotFound while no host executable is recorded or the recorded one is missing.
    // Starts the missing server of each enabled domain.
    std::vector<Domain> domains() override;
    // Registers the domain (or its new display name), creates its user-visible folder and starts its server
    // unless one runs. Fails, registering nothing, when the FUSE device is missing.
    void add(const Domain& domain) override;
    // Stops the server, keeps the content store's files in "<folder> (n)" (first free n from 1) unless the
    // mode is removeAll, then drops the system folder and the (empty) user-visible folder. Returns the kept
    // folder; none when nothing had been downloaded. An unknown domain fails with noSuchItem.
    std::optional<std::filesystem::path> remove(const Domain& domain, DomainRemovalMode mode) override;
    int registerHost(const std::filesystem::path& executable) noexcept override;

    // Asks the domain's server to enumerate changes of the container (a datagram to <id>/signal.sock);
    // dropped when no server listens (a starting server enumerates changes anyway).
    void signalEnumerator(const std::string& identifier, const std::string& container);

    // Where the user sees the item: the domain's folder joined with the item's path in the system's table
    // (the folder itself for the root). Unknown domains and items fail with noSuchItem.
    std::filesystem::path userVisibleURL(const std::string& identifier, const ItemIdentifier& item);
    // The domain's folder once its server shows the domain there (waiting at most `serveWait` for a server
    // that runs); none when it is not shown: what is put in the folder before it is mounted would lie hidden
    // beneath the mount.
    std::optional<std::filesystem::path> userVisibleRoot(const Domain& domain) override;
    // Watches the servers' locks (ServerWatch) while on.
    void keepServing(bool on) override;
    static constexpr std::chrono::seconds serveWait{30};

    // The registered domain with this identifier, read without starting any server.
    std::optional<Domain> registered(const std::string& identifier) const;

    // The system's switch for the user's approval of a domain.
    void setUserEnabled(const std::string& identifier, bool enabled);

    // Fault switch for tests: the next removal throws this error before doing anything.
    void failNextRemoval(ProviderError error);

    std::filesystem::path systemRoot() const;                                 // <data>/provider-system/
    std::filesystem::path systemFolder(const std::string& identifier) const;  // <root>/<identifier>/
    std::filesystem::path contentStore(const std::string& identifier) const;  // <root>/<identifier>/contents/
    std::filesystem::path userVisibleFolder(const Domain& domain) const;

private:
    struct Registry {
        std::optional<std::filesystem::path> host;
        std::vector<Domain> domains;
    };
    Registry load() const;
    void save(const Registry& registry) const;
    std::filesystem::path lockFile() const;
    // Starts the server of an enabled domain again after a crash the watch told of.
    void serveAgain(const std::string& identifier);

    Options options_;
    std::mutex faultLock_;
    std::optional<ProviderError> nextRemovalFault_;
    std::mutex watchLock_;
    std::unique_ptr<ServerWatch> watch_;  // last: its thread ends before the rest goes
};

// Servers as processes of the host executable: one holds an exclusive flock on <id>/server.lock (holding its
// pid) while it serves; stopping sends SIGTERM and waits for the lock to be released. A server started here
// counts as running for a few seconds before it holds the lock, so that listings in quick succession start
// one server, not a second that finds the domain served.
class ProcessServers final : public DomainServers {
public:
    static constexpr std::chrono::seconds startGrace{5};

    explicit ProcessServers(std::filesystem::path systemRoot);
    bool running(const std::string& identifier) override;
    void start(const std::filesystem::path& host, const std::string& identifier) override;
    void stop(const std::string& identifier) override;
    // Its server holds the lock and has mounted the folder.
    bool serving(const std::string& identifier, const std::filesystem::path& folder) override;

private:
    std::filesystem::path lock(const std::string& identifier) const;
    bool holdsLock(const std::string& identifier) const;
    std::filesystem::path root_;
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> started_;  // servers not yet seen holding the lock
};

}  // namespace platform::fileprovider
