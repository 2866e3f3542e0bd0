/*
 * Drives DomainManager and ProcessServers in temporary folders, mostly with recording or scripted
 * servers so that the manager's decisions can be checked alone. Domains are added, renamed,
 * served, looked up and removed, and the checks read both the folders on disk and the calls the
 * servers received. Listing needs a registered host, while adding a domain works without one. One
 * case forks a process that holds a server's lock, and the last one checks that serving resumes
 * after a crash.
 */
#include "Platform/FileProvider/DomainManager.hpp"
#include "Platform/FileProvider/ItemTable.hpp"
#include "Platform/FileProvider/RecordingServers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Files/SharedFile.hpp"
#include "Platform/tests/ServerProcess.hpp"
#include "Platform/tests/TempFolder.hpp"

using namespace platform::fileprovider;
namespace fs = std::filesystem;
namespace files = platform::files;

namespace {

// A small machine for one test: data and home folders, a host script and a plain file in place of
// the FUSE device. The order of the members matters, since manager is initialised from temp,
// device and servers, and temp is destroyed last. The two files are written only after manager has
// been made, so they must exist by the time a test calls it, not earlier.
struct Stand {
    TempFolder temp;
    std::shared_ptr<RecordingServers> servers = std::make_shared<RecordingServers>();
    fs::path host = temp / "vellumar-fileprovider";
    fs::path device = temp / "fuse";
    DomainManager manager{{temp / "data", temp / "home", "Vellumar", device, servers}};

    Stand() {
        files::writeAtomically(host, "#!/bin/sh\n", 0755);
        files::writeAtomically(device, "");
    }
    fs::path cloud() const { return temp / "home" / "CloudStorage"; }
};

const Domain vellumar{"VL-Vellumar", "Vellumar", true};

}  // namespace

TEST(DomainManager, ListingNeedsTheRecordedHost) {
    Stand s;
    try {
        s.manager.domains();
        ADD_FAILURE() << "listed without a host";
    } catch (const ProviderError& e) {
        EXPECT_TRUE(e.is(ProviderError::fileProviderDomain, ProviderError::providerNotFound));
    }
    // registerHost reports its result as an errno value, with 0 for success; here the path does
    // not exist.
    EXPECT_EQ(s.manager.registerHost(s.temp / "nothing-here"), ENOENT);
    ASSERT_EQ(s.manager.registerHost(s.host), 0);
    EXPECT_TRUE(s.manager.domains().empty());

    fs::remove(s.host);  // the recorded host went away
    // The listing looks for the host again each time, so the record alone is not enough once the
    // file is gone.
    EXPECT_THROW(s.manager.domains(), ProviderError);
}

TEST(DomainManager, AddRegistersShowsAndServes) {
    Stand s;
    ASSERT_EQ(s.manager.registerHost(s.host), 0);
    s.manager.add(vellumar);
    // The folder's name joins the application name given to the manager with the domain's display
    // name, here Vellumar for both.
    EXPECT_TRUE(fs::is_directory(s.cloud() / "Vellumar-Vellumar"));
    EXPECT_EQ(s.servers->calls, std::vector<std::string>{"start VL-Vellumar"});

    struct stat info{};
    ASSERT_EQ(::stat((s.temp / "data" / "provider-system" / "domains.json").c_str(), &info), 0);
    // Only the owner may read or write the registry; the mask drops the file type bits from
    // st_mode.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    s.manager.add(vellumar);  // already served: nothing started again
    EXPECT_EQ(s.servers->calls.size(), 1u);

    // Listing starts a registered domain's missing server; the user-enabled flag is the registry's.
    s.servers->up.clear();
    s.manager.setUserEnabled("VL-Vellumar", false);
    EXPECT_EQ(s.manager.domains(), (std::vector<Domain>{{"VL-Vellumar", "Vellumar", false}}));
    EXPECT_TRUE(s.servers->up.empty());  // not enabled: not served
    s.manager.setUserEnabled("VL-Vellumar", true);
    EXPECT_EQ(s.manager.domains(), (std::vector<Domain>{vellumar}));
    EXPECT_TRUE(s.servers->up.contains("VL-Vellumar"));

    // A new display name moves the folder, with the server stopped while it moves.
    files::writeAtomically(s.cloud() / "Vellumar-Vellumar" / "kept.txt", "x");
    // The identifier is unchanged, so this renames the registered domain and adds no second one,
    // as the single entry in the last listing shows.
    s.manager.add({"VL-Vellumar", "Renamed", true});
    EXPECT_TRUE(fs::exists(s.cloud() / "Vellumar-Renamed" / "kept.txt"));
    EXPECT_FALSE(fs::exists(s.cloud() / "Vellumar-Vellumar"));
    // The first start belongs to the first add and the second to the domain being enabled again
    // after its server was gone. The stop and the third start enclose the move of the folder.
    EXPECT_EQ(s.servers->calls, (std::vector<std::string>{"start VL-Vellumar", "start VL-Vellumar",
                                                          "stop VL-Vellumar", "start VL-Vellumar"}));
    EXPECT_EQ(s.manager.domains(), (std::vector<Domain>{{"VL-Vellumar", "Renamed", true}}));
}

TEST(DomainManager, MissingFuseDeviceRegistersNothing) {
    Stand s;
    ASSERT_EQ(s.manager.registerHost(s.host), 0);
    // The host stays registered, so the missing device is the one reason left for add to fail.
    fs::remove(s.device);
    try {
        s.manager.add(vellumar);
        ADD_FAILURE() << "added without FUSE";
    } catch (const ProviderError& e) {
        EXPECT_EQ(e.message(), "can't show VL-Vellumar: /dev/fuse is missing (FUSE is not available on this machine)");
    }
    // A failed add must leave nothing behind: no registry entry, no CloudStorage folder and no
    // call to the servers.
    EXPECT_TRUE(s.manager.domains().empty());
    EXPECT_FALSE(fs::exists(s.cloud()));
    EXPECT_TRUE(s.servers->calls.empty());
}

TEST(DomainManager, NamesThatLeaveTheirFolderAreRefused) {
    Stand s;
    // Both names become parts of folder names, so a slash, a parent step or an empty identifier
    // could lead outside the domain's own folder. The display name ".." is refused too, although
    // the application name would stand in front of it.
    for (const Domain& domain : {Domain{"../x", "Vellumar"}, Domain{"VL-a", "a/../../b"}, Domain{"", "V"},
                                 Domain{"VL-a", ".."}}) {
        EXPECT_THROW(s.manager.add(domain), ProviderError) << domain.identifier << " " << domain.displayName;
    }
    EXPECT_FALSE(fs::exists(s.cloud()));
}

TEST(DomainManager, RemovalKeepsWhatIsOnThisMachine) {
    struct Case {
        const char* name;
        DomainRemovalMode mode;
        bool downloaded;      // the content store holds a file
        bool firstNameTaken;  // "Vellumar-Vellumar (1)" exists already
        // Name of the folder under CloudStorage that holds the kept files, or nullopt when the
        // removal keeps nothing.
        std::optional<std::string> kept;
    };
    const Case cases[] = {
        {"preserving", DomainRemovalMode::preserveDownloadedUserData, true, false, "Vellumar-Vellumar (1)"},
        {"first free n", DomainRemovalMode::preserveDownloadedUserData, true, true, "Vellumar-Vellumar (2)"},
        {"nothing downloaded", DomainRemovalMode::preserveDownloadedUserData, false, false, std::nullopt},
        {"dirty only keeps all", DomainRemovalMode::preserveDirtyUserData, true, false, "Vellumar-Vellumar (1)"},
        {"remove all", DomainRemovalMode::removeAll, true, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stand s;
        ASSERT_EQ(s.manager.registerHost(s.host), 0);
        s.manager.add(vellumar);
        const fs::path store = s.manager.contentStore("VL-Vellumar");
        // Made in every case, so "nothing downloaded" has a store with folders but no files, and
        // that must not count as data to keep.
        files::createDirectories(store / "docs" / "empty");
        if (c.downloaded) files::writeAtomically(store / "docs" / "a.txt", "bytes");
        // With "(1)" taken, the search for a free name has to go on to "(2)".
        if (c.firstNameTaken) files::createDirectories(s.cloud() / "Vellumar-Vellumar (1)");

        const auto kept = s.manager.remove(vellumar, c.mode);
        EXPECT_EQ(kept, c.kept ? std::optional(s.cloud() / *c.kept) : std::nullopt);
        if (kept) {
            EXPECT_EQ(files::readFile(*kept / "docs" / "a.txt"), "bytes");
        }
        // Holds for every mode: the system folder and the visible folder are gone, the last call
        // to the servers is the stop, and the domain is no longer listed. What was kept lies in
        // the numbered folder beside the old one.
        EXPECT_FALSE(fs::exists(s.manager.systemFolder("VL-Vellumar")));
        EXPECT_FALSE(fs::exists(s.cloud() / "Vellumar-Vellumar"));
        EXPECT_EQ(s.servers->calls.back(), "stop VL-Vellumar");
        EXPECT_TRUE(s.manager.domains().empty());
    }
}

TEST(DomainManager, RemovalLeavesAFolderThatIsNotEmpty) {
    // A folder that still holds files (a mount that did not go, or the user's own) is never emptied.
    Stand s;
    ASSERT_EQ(s.manager.registerHost(s.host), 0);
    s.manager.add(vellumar);
    // Written straight into the visible folder and not into the content store, so even removeAll
    // has to leave it alone.
    files::writeAtomically(s.cloud() / "Vellumar-Vellumar" / "mine.txt", "x");
    EXPECT_EQ(s.manager.remove(vellumar, DomainRemovalMode::removeAll), std::nullopt);
    EXPECT_EQ(files::readFile(s.cloud() / "Vellumar-Vellumar" / "mine.txt"), "x");

    // The first removal took the domain out of the registry although its folder stayed, so a
    // second one finds no such domain.
    try {
        s.manager.remove(vellumar, DomainRemovalMode::removeAll);
        ADD_FAILURE() << "removed an unknown domain";
    } catch (const ProviderError& e) {
        EXPECT_EQ(e.code(), ProviderError::noSuchItem);
    }
}

TEST(DomainManager, SignalReachesTheServerOrIsDropped) {
    Stand s;
    ASSERT_EQ(s.manager.registerHost(s.host), 0);
    s.manager.add(vellumar);
    EXPECT_NO_THROW(s.manager.signalEnumerator("VL-Vellumar", "ns:path:"));  // nobody listens

    const std::string path = (s.manager.systemFolder("VL-Vellumar") / "signal.sock").string();
    // A datagram socket keeps message boundaries, so one recv returns one whole signal and no
    // framing is needed.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address is zeroed and the copy leaves the last byte alone, so sun_path ends in a null.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    s.manager.signalEnumerator("VL-Vellumar", "me:path:docs");
    char buffer[256];
    // The signal is expected to be queued by the time signalEnumerator returns; MSG_DONTWAIT turns
    // a missing one into a failed check instead of a hang.
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    ::close(fd);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "me:path:docs");
}

TEST(ProcessServers, StartRunsTheHostAndStopEndsTheLockHolder) {
    TempFolder temp;
    const fs::path root = temp / "provider-system";
    files::createDirectories(root / "VL-Vellumar");
    const fs::path marker = temp / "started";
    const fs::path host = temp / "host.sh";
    // The script writes its arguments under a temporary name and then renames the file, so the
    // loop below cannot see the marker half written.
    files::writeAtomically(host, "#!/bin/sh\necho \"$@\" > '" + marker.string() + ".tmp' && mv '" + marker.string() +
                                     ".tmp' '" + marker.string() + "'\n",
                           0755);
    ProcessServers servers(root);
    EXPECT_FALSE(servers.running("VL-Vellumar"));
    servers.start(host, "VL-Vellumar");
    // Started, not yet holding the lock: it counts as running, so a listing right after starts no second one.
    EXPECT_TRUE(servers.running("VL-Vellumar"));
    // Waits for the script for at most 200 * 25 ms = 5 s.
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(files::readFile(marker), "--domain VL-Vellumar\n");

    // A server: holds the lock with its pid in it until SIGTERM ends it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Taken after the fork, so the child and not the test holds the lock. The pid written next
        // tells which process that is, and O_TRUNC clears whatever the file held before.
        files::FileLock lock(root / "VL-Vellumar" / "server.lock");
        const std::string pid = std::to_string(::getpid());
        const int fd = ::open((root / "VL-Vellumar" / "server.lock").c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0 || ::write(fd, pid.data(), pid.size()) < 0) ::_exit(1);
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    char byte;
    // Blocks until the child has the lock and has written its pid; without this, stop could come
    // before there is a holder to end.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(servers.running("VL-Vellumar"));
    servers.stop("VL-Vellumar");
    // The waitpid below still finds the child, so it has not been reaped yet: running must answer
    // false while the pid is still in the process table.
    EXPECT_FALSE(servers.running("VL-Vellumar"));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child sleeps in pause, so an end by SIGTERM shows that stop signalled it.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_NO_THROW(servers.stop("VL-Vellumar"));  // none running
}

TEST(DomainManager, TheRootIsGivenOnceTheServerShowsTheDomainThere) {
    // A server that shows the domain at its third look, or stops before it does.
    struct Slow final : DomainServers {
        bool stops = false;
        int looks = 0;
        fs::path shownAt;
        // With stops set, the server counts as running until it has been looked at twice and as
        // gone from then on.
        bool running(const std::string&) override { return !(stops && looks >= 2); }
        void start(const fs::path&, const std::string&) override {}
        void stop(const std::string&) override {}
        bool serving(const std::string&, const fs::path& folder) override {
            shownAt = folder;
            // The first two looks answer false and the third true, so the caller has to ask
            // repeatedly. With stops set the answer stays false, and running turning false tells
            // the caller to give up.
            return ++looks >= 3 && !stops;
        }
    };
    for (const bool stops : {false, true}) {
        SCOPED_TRACE(stops ? "stops" : "shows it");
        TempFolder temp;
        auto servers = std::make_shared<Slow>();
        servers->stops = stops;
        files::writeAtomically(temp / "fuse", "");
        DomainManager manager{{temp / "data", temp / "home", "Vellumar", temp / "fuse", servers}};
        manager.add(vellumar);
        const auto root = manager.userVisibleRoot(vellumar);
        if (stops) {
            EXPECT_EQ(root, std::nullopt);
        } else {
            EXPECT_EQ(root, temp / "home" / "CloudStorage" / "Vellumar-Vellumar");
            // Exactly three: add asks for no look of its own, and the wait ends at the first yes.
            EXPECT_EQ(servers->looks, 3);
        }
        EXPECT_EQ(servers->shownAt, temp / "home" / "CloudStorage" / "Vellumar-Vellumar");
    }
}

TEST(DomainManager, UserVisibleURLFollowsTheSystemTable) {
    Stand s;
    s.manager.add(vellumar);
    const fs::path folder = s.cloud() / "Vellumar-Vellumar";
    // The root container stands for the domain's folder itself and is answered before the test has
    // stored any item.
    EXPECT_EQ(s.manager.userVisibleURL("VL-Vellumar", rootContainer), folder);
    {
        // The inner scope ends this table's life before the manager is asked about the items in
        // the same file.
        ItemTable table(s.manager.systemFolder("VL-Vellumar") / "items.sqlite");
        StoredItem docs, report;
        docs.identifier = "me:path:docs";
        docs.parent = rootContainer;
        docs.name = "docs";
        report.identifier = "me:path:docs/r.txt";
        report.parent = docs.identifier;
        report.name = "r.txt";
        table.apply({docs, report}, {}, std::nullopt);
    }
    // The path is built along the parents: r.txt lies in docs, and docs lies in the root
    // container.
    EXPECT_EQ(s.manager.userVisibleURL("VL-Vellumar", "me:path:docs/r.txt"), folder / "docs" / "r.txt");
    // An unknown item in a known domain and the root of an unknown domain must give the same
    // error.
    for (const auto& [domain, item] : std::vector<std::pair<std::string, std::string>>{
             {"VL-Vellumar", "me:path:unknown"}, {"VL-other", rootContainer}}) {
        try {
            s.manager.userVisibleURL(domain, item);
            ADD_FAILURE() << domain << " " << item;
        } catch (const ProviderError& e) {
            EXPECT_EQ(e.code(), ProviderError::noSuchItem);
        }
    }
}

namespace {

// Notes the starts of servers from any thread; no server ever runs.
class CountingServers final : public DomainServers {
public:
    bool running(const std::string&) override { return false; }
    void start(const fs::path&, const std::string& identifier) override {
        std::lock_guard guard(lock);
        started.push_back(identifier);
        changed.notify_all();
    }
    void stop(const std::string&) override {}
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> started;
};

}  // namespace

// While serving is kept, a server gone without stopping is started again, unless the user turned its domain off.
TEST(DomainManager, KeptServingStartsACrashedServerOfAnEnabledDomainAgain) {
    TempFolder temp;
    files::writeAtomically(temp / "host", "#!/bin/sh\n", 0755);
    files::writeAtomically(temp / "fuse", "");
    auto servers = std::make_shared<CountingServers>();
    DomainManager manager({temp / "data", temp / "home", "Vellumar", temp / "fuse", servers});
    ASSERT_EQ(manager.registerHost(temp / "host"), 0);
    manager.add({"VL-Off", "Off", true});
    // Turned off only after add, so this domain already has one start on record and must not get a
    // second.
    manager.setUserEnabled("VL-Off", false);
    manager.add(vellumar);
    manager.keepServing(true);
    manager.keepServing(true);  // one watch

    ASSERT_TRUE(serverprocess::crash(manager.systemFolder("VL-Off")));
    ASSERT_TRUE(serverprocess::crash(manager.systemFolder("VL-Vellumar")));
    std::unique_lock guard(servers->lock);
    // The three starts are one from each add and one restart. wait_for releases the lock while it
    // waits, so the restart can be recorded from another thread.
    EXPECT_TRUE(servers->changed.wait_for(guard, std::chrono::seconds(30), [&] { return servers->started.size() == 3; }));
    // The turned-off domain's crash came first and started nothing.
    EXPECT_EQ(servers->started, (std::vector<std::string>{"VL-Off", "VL-Vellumar", "VL-Vellumar"}));
    // Released before serving is ended, because a start still under way on another thread would
    // need this lock to finish.
    guard.unlock();
    manager.keepServing(false);
}
