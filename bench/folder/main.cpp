// bench/folder: the domain folder as a user's commands meet it, mounted by vellumar-fileprovider against
// vellumar-devserver on loopback, each row beside the same work in bindfs (a plain FUSE pass-through, default
// options) over a local folder and in the local folder itself, all in the same run:
//   creates   N files of 4 KiB by one writer (open, write, close), with the first and the last tenth's time
//             (the cost per file must not grow with the folder);
//   rm -rf    of a folder of M files made before (not timed);
//   ls -l     of a folder of L files; in the domain folder they come from a second device of the account
//             (committed there, listed here after a hint), so most are not downloaded;
//   find      over the whole folder;
//   stat      of every file of the large folder again (lookups and attributes the kernel may cache);
//   read      of a downloaded 64 MiB file (read once before, so its bytes are on this machine);
//   memory    of vellumar-fileprovider: resident when idle at the end, and its peak (VmHWM);
//   first read of a file not downloaded (--first-read MiB, 1024; 0 leaves it out), committed by the second
//             device, beside curl GETs of the packs holding it at the URLs the server hands out, as many at
//             once as the engine downloads (each round reads a file of its own).
// With --memory N[,N...] it measures only the extension's memory instead, for each N on a fresh domain: N files of
// 2 KiB in folders of 1,000 committed by the second device, resident once they are listed, its peak while the
// background downloads fetch them all, and resident when idle after them; beside the item table's size on disk
// and bindfs's resident memory after a find and a read of every file of the same tree, in the same run.
// --download-wait S ends the wait for the downloads after S seconds (100,000 small files take hours): "idle
// after" is then taken while they go on, and the row says how many were on this machine.
// Timed rows are the best of --rounds (3) on each side; creates and rm -rf use fresh folders per round.
// VL_BENCH_VERBOSE shows the extension's output; VL_BENCH_FILEPROVIDER runs another program in its place (a
// script that execs it under a profiler, say).
// Needs root or a user allowed to mount FUSE, /dev/fuse, fusermount3 and bindfs (scripts/setup).
//
// How to run:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_BUILD_BENCH=ON
//   cmake --build build/release -j 2 --target bench-folder
//   build/release/bench/folder/folder [--creates N] [--removes M] [--listed L] [--rounds R] [--dir DIR]
//                                     [--first-read MiB]
//   build/release/bench/folder/folder --memory 10000,100000 [--download-wait S]
// Defaults: 2,000 creates, 1,000 removes, 10,000 listed, 3 rounds, under the system's temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/DomainManager.hpp"
#include "Platform/Process/Process.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"
#include "VellumarKit/Push/PushHints.hpp"
#include "devserver/testing/dev_server.hpp"
#include "engine/options.hpp"
#include "transport/http/http_transport.hpp"

namespace {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
namespace process = platform::process;
using Clock = std::chrono::steady_clock;
using namespace vellumar::kit;

const std::string domainId = "VL-Vellumar";

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& message) { throw Failure(message); }

// SIGINT or SIGTERM: the run stops at its next step, unmounting and removing what it made.
volatile std::sig_atomic_t interrupted = 0;
void checkInterrupted() {
    if (interrupted) fail("interrupted");
}
void progress(const std::string& text) { std::fprintf(stderr, "folder: %s\n", text.c_str()); }
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Settings {
    int creates = 2000;
    int removes = 1000;
    int listed = 10000;
    int rounds = 3;
    fs::path dir = fs::temp_directory_path();
    std::vector<int> memory;  // item counts of the memory rows; none: the timed rows
    int downloadWait = 0;     // seconds the memory rows wait for the background downloads at most; 0: no limit
    int firstReadMiB = 1024;
};

// Waits for the condition (checked every 20 ms) up to `limit`; a failure ends the benchmark.
void waitFor(const std::function<bool()>& condition, const std::string& what,
             std::chrono::seconds limit = std::chrono::seconds(600)) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        checkInterrupted();
        if (Clock::now() > end) fail("gave up waiting: " + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool isMountPoint(const fs::path& folder) {
    struct stat self {}, parent {};
    if (::stat(folder.c_str(), &self) != 0 || ::stat(folder.parent_path().c_str(), &parent) != 0) return false;
    return self.st_dev != parent.st_dev;
}

void unmount(const fs::path& folder) {
    if (!isMountPoint(folder)) return;
    process::Options options;
    options.executable = "fusermount3";
    options.arguments = {"-u", "-z", folder.string()};
    if (!process::run(options).succeeded()) {
        options.executable = "umount";
        options.arguments = {"-l", folder.string()};
        process::run(options);
    }
}

// Runs a command of the user's and returns its time; a failure ends the benchmark.
double timedCommand(const std::vector<std::string>& words) {
    process::Options options;
    options.executable = words.front();
    options.arguments.assign(words.begin() + 1, words.end());
    options.discardOutput = true;
    options.timeLimit = process::Seconds(1800);
    const auto t0 = Clock::now();
    const auto result = process::run(options);
    const double took = since(t0);
    if (!result.succeeded()) fail(words.front() + " failed: " + result.standardError);
    return took;
}

void writeFile(const fs::path& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("can't create " + file.string() + ": " + std::strerror(errno));
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) fail("can't write " + file.string() + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) fail("can't close " + file.string() + ": " + std::strerror(errno));
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// The times of one writer creating `count` files of 4 KiB in a new folder: the whole, the first and the last tenth.
struct Creates {
    double total = 0, first = 0, last = 0;
};
Creates createFiles(const fs::path& folder, int count) {
    if (::mkdir(folder.c_str(), 0755) != 0) fail("can't make " + folder.string() + ": " + std::strerror(errno));
    const std::string bytes = randomBytes(4096, 7);
    const int tenth = std::max(1, count / 10);
    Creates took;
    auto t0 = Clock::now(), part = t0;
    for (int i = 0; i < count; ++i) {
        checkInterrupted();
        writeFile(folder / ("f" + std::to_string(i) + ".txt"), bytes);
        if (i + 1 == tenth) took.first = since(part);
        if (i + 1 == count - tenth) part = Clock::now();
    }
    took.last = since(part);
    took.total = since(t0);
    return took;
}

double readAll(const fs::path& file) {
    const auto t0 = Clock::now();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("can't open " + file.string() + ": " + std::strerror(errno));
    std::vector<char> buffer(1 << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
    return since(t0);
}

double statAll(const fs::path& folder, int count) {
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        struct stat st {};
        const fs::path file = folder / ("f" + std::to_string(i) + ".txt");
        if (::stat(file.c_str(), &st) != 0) fail("can't stat " + file.string() + ": " + std::strerror(errno));
    }
    return since(t0);
}

// One side's figures.
struct Figures {
    Creates creates;  // the best round
    double remove = 1e9, list = 1e9, find = 1e9, stats = 1e9, read = 1e9;
};

// The rows' work in `root`, whose folder "many" holds the listed files already and "big.bin" the read file.
Figures measure(const std::string& side, const fs::path& root, const Settings& settings) {
    Figures best;
    best.creates.total = 1e9;
    for (int round = 0; round < settings.rounds; ++round) {
        checkInterrupted();
        progress(side + ": round " + std::to_string(round + 1));
        const Creates creates = createFiles(root / ("made" + std::to_string(round)), settings.creates);
        if (creates.total < best.creates.total) best.creates = creates;
        const fs::path doomed = root / ("doomed" + std::to_string(round));
        createFiles(doomed, settings.removes);
        best.remove = std::min(best.remove, timedCommand({"rm", "-rf", doomed.string()}));
        best.list = std::min(best.list, timedCommand({"ls", "-l", "--color=never", (root / "many").string()}));
        best.find = std::min(best.find, timedCommand({"find", root.string()}));
        best.stats = std::min(best.stats, statAll(root / "many", settings.listed));
        best.read = std::min(best.read, readAll(root / "big.bin"));
    }
    return best;
}

// The local files of the listed folder and the read file.
void fillLocal(const fs::path& root, const Settings& settings, const std::string& big) {
    fs::create_directories(root / "many");
    const std::string small = randomBytes(2048, 9);
    for (int i = 0; i < settings.listed; ++i) writeFile(root / "many" / ("f" + std::to_string(i) + ".txt"), small);
    writeFile(root / "big.bin", big);
}

// A tree of `count` small files in folders of 1,000, and the path of its file `i`.
fs::path treeFile(int i) { return fs::path("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i) + ".txt"); }
void fillTree(const fs::path& root, int count) {
    const std::string small = randomBytes(2048, 9);
    for (int i = 0; i < count; ++i) {
        if (i % 1000 == 0) fs::create_directories(root / treeFile(i).parent_path());
        writeFile(root / treeFile(i), small);
    }
}

std::optional<long> statusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return std::nullopt;
}

// The domain folder: a dev server, an account with a second device, and vellumar-fileprovider serving it.
class Domain {
public:
    explicit Domain(const fs::path& top) : temp_(top) {
        fs::create_directories(home_);
        CredentialsStore(layout_.credentials()).save({account_.credential, server_.url(), account_.sub, account_.email});
        fs::create_directories(layout_.fileProvider());
        std::ofstream(layout_.orgs()) << R"({"orgs":[]})";
        fp::DomainManager::Options options;
        options.data = data_;
        options.home = home_;
        manager_.emplace(std::move(options));
        manager_->add({domainId, "Vellumar", true});
        environment_ = process::currentEnvironment();
        environment_["HOME"] = home_.string();
        environment_["XDG_DATA_HOME"] = (temp_ / "xdg").string();
    }
    ~Domain() {
        if (child_) {
            ::kill(child_->pid(), SIGTERM);
            if (waiter_.joinable()) waiter_.join();
        }
        unmount(folder_);
    }

    const fs::path& folder() const { return folder_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }

    void start() {
        process::Options options;
        // VL_BENCH_FILEPROVIDER: another program in its place (one that runs it under a profiler).
        const char* instead = std::getenv("VL_BENCH_FILEPROVIDER");
        options.executable = instead ? instead : VL_FILEPROVIDER;
        options.arguments = {"--domain", domainId};
        options.environment = environment_;
        options.discardOutput = std::getenv("VL_BENCH_VERBOSE") == nullptr;
        options.capture = !options.discardOutput;
        child_.emplace(process::Child::spawn(options));
        waiter_ = std::thread([this, options] {
            auto result = child_->communicate(std::nullopt, options);
            if (!result.standardError.empty()) std::fprintf(stderr, "%s", result.standardError.c_str());
        });
        waitFor([&] { return isMountPoint(folder_); }, "the domain's mount", std::chrono::seconds(120));
    }

    // The second device commits the listed files and the read file; the mount shows them after a hint.
    void fillFromOtherDevice(const Settings& settings, const std::string& big) {
        commitFromOtherDevice([&](const fs::path& other) { fillLocal(other, settings, big); },
                              {fs::path("many") / ("f" + std::to_string(settings.listed - 1) + ".txt"), "big.bin"});
        readAll(folder_ / "big.bin");  // downloaded now, so that the read row reads bytes on this machine
    }

    // The second device commits a tree of `count` small files; the mount shows them after a hint.
    void fillTreeFromOtherDevice(int count) {
        commitFromOtherDevice([&](const fs::path& other) { fillTree(other, count); }, {treeFile(count - 1)});
    }

    // The files of the store (the bytes on this machine), counted.
    int storedFiles() const {
        int count = 0;
        std::error_code error;
        for (fs::recursive_directory_iterator it(manager_->systemFolder(domainId) / "contents", error), end;
             !error && it != end; it.increment(error)) {
            count += it->is_regular_file(error) ? 1 : 0;
        }
        return count;
    }
    // The item table's size on disk (with its write-ahead log).
    std::uintmax_t tableBytes() const {
        std::uintmax_t bytes = 0;
        for (const char* name : {"items.sqlite", "items.sqlite-wal"}) {
            std::error_code error;
            const auto size = fs::file_size(manager_->systemFolder(domainId) / name, error);
            if (!error) bytes += size;
        }
        return bytes;
    }

private:
    void commitFromOtherDevice(const std::function<void(const fs::path&)>& fill, const std::vector<fs::path>& last) {
        const fs::path other = temp_ / "other";
        fill(other);
        auto engine = SyncEngine::open(server_.url(), account_.credential, other, temp_ / "other-state", "me", "Tester",
                                       "other", false, std::nullopt);
        const auto t0 = Clock::now();
        auto report = engine->runOnce();
        if (report.error) fail("the other device's pass failed: " + *report.error);
        progress("the other device committed its files in " + std::to_string(since(t0)) + " s");
        PushHints hints(layout_);
        auto status = server_.get("/v1/sync/me/status", server_.access_token(account_.credential));
        hints.write("me", status.json_body()["lastSeq"].get<std::uint64_t>(), std::chrono::system_clock::now());
        manager_->signalEnumerator(domainId, "@workingset");
        const auto t1 = Clock::now();
        waitFor(
            [&] {
                std::error_code error;
                return std::all_of(last.begin(), last.end(), [&](const fs::path& file) { return fs::exists(folder_ / file, error); });
            },
            "the other device's files in the mount");
        progress("the mount listed them " + std::to_string(since(t1)) + " s after the hint");
    }

    // The first read of files the second device commits (one per round) beside curl of their packs: the best
    // of each side.
    std::pair<double, double> firstReads(const Settings& settings) {
        const fs::path other = temp_ / "other";
        const std::uint64_t size = std::uint64_t(settings.firstReadMiB) << 20;
        for (int round = 0; round < settings.rounds; ++round) {
            writeFile(other / firstName(round), randomBytes(size, 100 + round));
        }
        auto engine = SyncEngine::open(server_.url(), account_.credential, other, temp_ / "other-state", "me", "Tester",
                                       "other", false, std::nullopt);
        auto report = engine->runOnce();
        if (report.error) fail("the other device's pass failed: " + *report.error);
        for (int round = 0; round < settings.rounds; ++round) fs::remove(other / firstName(round));
        const std::string token = server_.access_token(account_.credential);
        PushHints hints(layout_);
        auto status = server_.get("/v1/sync/me/status", token);
        hints.write("me", status.json_body()["lastSeq"].get<std::uint64_t>(), std::chrono::system_clock::now());
        manager_->signalEnumerator(domainId, "@workingset");
        waitFor([&] { return fs::exists(folder_ / firstName(settings.rounds - 1)); }, "the files to read first");
        double vellumar = 1e9, curl = 1e9;
        for (int round = 0; round < settings.rounds; ++round) {
            checkInterrupted();
            progress("first read, round " + std::to_string(round + 1));
            // Each side goes first every other round: the one after may find the server's packs in the page cache.
            if (round % 2 == 1) curl = std::min(curl, curlPacks(firstName(round), token));
            vellumar = std::min(vellumar, readAll(folder_ / firstName(round)));
            if (round % 2 == 0) curl = std::min(curl, curlPacks(firstName(round), token));
        }
        return {vellumar, curl};
    }

private:
    static std::string firstName(int round) { return "first" + std::to_string(round) + ".bin"; }

    // curl GETs of the packs holding the file, at the URLs the feed and the locate API give the engine.
    double curlPacks(const std::string& path, const std::string& token) {
        transport::HttpTransport transport(transport::TransportConfig{
            server_.url(), "bench-reference", "bench-reference", "linux", "sync-core/0.1.0", std::chrono::seconds(30),
            [token]() -> Result<std::string> { return token; }, std::nullopt});
        std::optional<wire::RemoteFile> entry;
        for (std::uint64_t cursor = 0;;) {
            auto page = transport.feed("me", cursor, 1000);
            if (!page.ok()) fail("feed: " + page.error().to_string());
            for (const auto& file : page->files) {
                if (file.path == path && !file.deleted) entry = file;
            }
            if (page->files.empty() || page->next_cursor <= cursor) break;
            cursor = page->next_cursor;
        }
        if (!entry || !entry->hash) fail(path + " is not in the feed");
        const auto hashes = entry->chunks ? *entry->chunks : std::vector<std::string>{*entry->hash};
        std::vector<std::string> urls;
        std::set<std::string> keys;
        for (std::size_t first = 0; first < hashes.size(); first += 4096) {
            const std::vector<std::string> batch(hashes.begin() + std::ptrdiff_t(first),
                                                 hashes.begin() + std::ptrdiff_t(std::min(hashes.size(), first + 4096)));
            auto located = transport.locate("me", batch);
            if (!located.ok()) fail("locate: " + located.error().to_string());
            for (const auto& pack : located->packs) {
                if (keys.insert(pack.pack_key).second) urls.push_back(pack.url);
            }
        }
        const fs::path packs = temp_ / "packs";
        fs::create_directories(packs);
        std::string config;  // on standard input: the presigned URLs stay out of the process list
        for (std::size_t u = 0; u < urls.size(); ++u) {
            config += "url = \"" + urls[u] + "\"\noutput = \"" + (packs / std::to_string(u)).string() + "\"\n";
        }
        process::Options options;
        options.executable = "curl";
        options.arguments = {"--silent", "--show-error", "--fail", "--parallel", "--parallel-max",
                             std::to_string(engine::Options{}.download_workers), "--config", "-"};
        options.input = config;
        const auto t0 = Clock::now();
        const auto result = process::run(options);
        const double took = since(t0);
        if (!result.succeeded()) fail("curl failed: " + result.standardError);
        fs::remove_all(packs);
        return took;
    }

    fs::path temp_;
    devserver::testing::DevServer server_;
    devserver::testing::Account account_ = server_.create_account();
    fs::path home_ = temp_ / "home";
    fs::path data_ = temp_ / "xdg" / "Vellumar";
    AppGroupLayout layout_{data_};
    std::optional<fp::DomainManager> manager_;
    fs::path folder_ = home_ / "CloudStorage" / "Vellumar-Vellumar";
    process::Environment environment_;
    std::optional<process::Child> child_;
    std::thread waiter_;
};

// bindfs over a local folder, unmounted at the end.
class Bindfs {
public:
    Bindfs(fs::path source, fs::path mountpoint) : mountpoint_(std::move(mountpoint)) {
        fs::create_directories(mountpoint_);
        process::Options options;
        options.executable = "bindfs";
        options.arguments = {source.string(), mountpoint_.string()};
        const auto result = process::run(options);
        if (!result.succeeded()) fail("bindfs failed: " + result.standardError);
        waitFor([&] { return isMountPoint(mountpoint_); }, "the bindfs mount", std::chrono::seconds(30));
    }
    ~Bindfs() { unmount(mountpoint_); }

private:
    fs::path mountpoint_;
};

// The process whose command line names the folder (the FUSE server of a mount there); -1 when there is none.
pid_t serverOf(const fs::path& mountpoint) {
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "cmdline");
        for (std::string word; std::getline(in, word, '\0');) {
            if (word == mountpoint.string()) return static_cast<pid_t>(std::stol(name));
        }
    }
    return -1;
}

// A find over the folder and a read of every file of the tree.
void walkTree(const fs::path& root, int count) {
    timedCommand({"find", root.string()});
    for (int i = 0; i < count; ++i) readAll(root / treeFile(i));
}

// One memory row, resident sizes in KiB.
struct Memory {
    int items = 0;
    long started = 0, listed = 0, peak = 0, idle = 0, walked = 0, bindfs = 0;
    std::uintmax_t table = 0;
    double downloads = 0;  // seconds from the listing until every file is on this machine (or the wait ended)
    int downloaded = 0;    // files on this machine then
};

Memory measureMemory(const fs::path& top, int count, int downloadWait) {
    Memory m;
    m.items = count;
    progress(std::to_string(count) + " items: bindfs");
    fillTree(top / "bound-source", count);
    {
        Bindfs bindfs(top / "bound-source", top / "bound");
        walkTree(top / "bound", count);
        m.bindfs = statusKiB(serverOf(top / "bound"), "VmRSS").value_or(0);
    }
    progress(std::to_string(count) + " items: Vellumar folder");
    Domain domain(top / "domain");
    domain.start();
    const pid_t pid = domain.pid();
    m.started = statusKiB(pid, "VmRSS").value_or(0);
    domain.fillTreeFromOtherDevice(count);
    m.listed = statusKiB(pid, "VmRSS").value_or(0);
    const auto t0 = Clock::now();
    waitFor([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        m.downloaded = domain.storedFiles();
        return m.downloaded >= count || (downloadWait > 0 && since(t0) > downloadWait);
    }, "the background downloads", std::chrono::seconds(7200));
    m.downloads = since(t0);
    m.peak = statusKiB(pid, "VmHWM").value_or(0);
    std::this_thread::sleep_for(std::chrono::seconds(10));  // idle: the passes after the downloads have settled
    m.idle = statusKiB(pid, "VmRSS").value_or(0);
    if (m.downloaded >= count) {  // a read of a file not here yet would fetch it
        walkTree(domain.folder(), count);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        m.walked = statusKiB(pid, "VmRSS").value_or(0);
    }
    m.table = domain.tableBytes();
    return m;
}

// The run's folder, made at the start and removed with everything in it at the end.
struct Scratch {
    fs::path path;
    explicit Scratch(fs::path folder) : path(std::move(folder)) { fs::create_directories(path); }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

int runMemory(const Settings& settings) {
    if (!fs::exists("/dev/fuse")) fail("/dev/fuse is missing");
    auto mib = [](long kib) { return kib / 1024.0; };
    std::printf("\nvellumar-fileprovider resident memory (MiB) with N files of 2 KiB from the other device, "
                "all downloaded in the background; bindfs after a find and a read of every file\n\n");
    std::printf("| %8s | %7s | %7s | %13s | %10s | %12s | %9s | %7s | %19s | %9s |\n", "items", "started", "listed",
                "peak (fetch)", "idle after", "after a walk", "table", "bindfs", "downloaded", "per item");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(10, '-').c_str(), std::string(9, '-').c_str(),
                std::string(9, '-').c_str(), std::string(15, '-').c_str(), std::string(12, '-').c_str(),
                std::string(14, '-').c_str(), std::string(11, '-').c_str(), std::string(9, '-').c_str(),
                std::string(21, '-').c_str(), std::string(11, '-').c_str());
    std::fflush(stdout);
    for (int count : settings.memory) {
        const Scratch top(fs::path(settings.dir) / ("vl-bench-memory-" + std::to_string(::getpid())));
        const Memory m = measureMemory(top.path, count, settings.downloadWait);
        // What a resident item costs: the idle growth over the started extension, per item.
        const double perItem = 1024.0 * static_cast<double>(std::max(m.idle, m.walked) - m.started) / m.items;
        char walked[32] = "-";
        if (m.walked) std::snprintf(walked, sizeof walked, "%.1f", mib(m.walked));
        std::printf("| %8d | %7.1f | %7.1f | %13.1f | %10.1f | %12s | %9.1f | %7.1f | %7d in %7.1f s | %6.0f B |\n",
                    m.items, mib(m.started), mib(m.listed), mib(m.peak), mib(m.idle), walked,
                    static_cast<double>(m.table) / (1 << 20), mib(m.bindfs), m.downloaded, m.downloads, perItem);
        std::fflush(stdout);  // before the folders are removed, which takes a while
    }
    return 0;
}

void row(const char* work, double vellumar, double bindfs, double plain) {
    std::printf("| %-34s | %9.3f s | %9.3f s | %9.3f s | %6.2fx |\n", work, vellumar, bindfs, plain, vellumar / bindfs);
}

int run(const Settings& settings) {
    if (!fs::exists("/dev/fuse")) fail("/dev/fuse is missing");
    const Scratch scratch(fs::path(settings.dir) / ("vl-bench-folder-" + std::to_string(::getpid())));
    const fs::path& top = scratch.path;
    const std::string big = randomBytes(64 << 20, 11);

    progress("plain folder and bindfs: filling");
    fillLocal(top / "plain", settings, big);
    fillLocal(top / "bound-source", settings, big);
    Figures plain, bound, vellumar;
    long idleKiB = 0, peakKiB = 0;
    std::pair<double, double> firstRead;
    {
        Bindfs bindfs(top / "bound-source", top / "bound");
        bound = measure("bindfs", top / "bound", settings);
    }
    plain = measure("plain folder", top / "plain", settings);
    {
        Domain domain(top / "domain");
        domain.start();
        domain.fillFromOtherDevice(settings, big);
        vellumar = measure("Vellumar folder", domain.folder(), settings);
        if (settings.firstReadMiB > 0) firstRead = domain.firstReads(settings);
        std::this_thread::sleep_for(std::chrono::seconds(5));  // idle: the passes after the work have settled
        idleKiB = statusKiB(domain.pid(), "VmRSS").value_or(0);
        peakKiB = statusKiB(domain.pid(), "VmHWM").value_or(0);
    }

    std::printf("\nbest of %d; %d creates, rm -rf of %d files, %d files listed, a 64 MiB read\n\n", settings.rounds,
                settings.creates, settings.removes, settings.listed);
    std::printf("| %-34s | %11s | %11s | %11s | %7s |\n", "work", "Vellumar", "bindfs", "plain", "ratio");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(13, '-').c_str(),
                std::string(13, '-').c_str(), std::string(13, '-').c_str(), std::string(9, '-').c_str());
    row(("create " + std::to_string(settings.creates) + " files of 4 KiB").c_str(), vellumar.creates.total,
        bound.creates.total, plain.creates.total);
    row("  first tenth of them", vellumar.creates.first, bound.creates.first, plain.creates.first);
    row("  last tenth of them", vellumar.creates.last, bound.creates.last, plain.creates.last);
    row(("rm -rf of " + std::to_string(settings.removes) + " files").c_str(), vellumar.remove, bound.remove, plain.remove);
    row(("ls -l of " + std::to_string(settings.listed) + " files").c_str(), vellumar.list, bound.list, plain.list);
    row("find over the folder", vellumar.find, bound.find, plain.find);
    row(("stat of " + std::to_string(settings.listed) + " files").c_str(), vellumar.stats, bound.stats, plain.stats);
    row("read of a downloaded 64 MiB file", vellumar.read, bound.read, plain.read);
    if (settings.firstReadMiB > 0) {
        std::printf("\nfirst read of a %d MiB file not downloaded: Vellumar %.3f s (%.0f MiB/s), curl of its packs "
                    "%.3f s (%.0f MiB/s), ratio %.2fx\n",
                    settings.firstReadMiB, firstRead.first, settings.firstReadMiB / firstRead.first, firstRead.second,
                    settings.firstReadMiB / firstRead.second, firstRead.first / firstRead.second);
    }
    std::printf("\nvellumar-fileprovider resident memory: %.1f MiB idle, %.1f MiB peak\n", idleKiB / 1024.0,
                peakKiB / 1024.0);
    std::fflush(stdout);  // before the folders are removed, which takes a while
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "folder: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--creates") {
            settings.creates = std::stoi(value());
        } else if (arg == "--removes") {
            settings.removes = std::stoi(value());
        } else if (arg == "--listed") {
            settings.listed = std::stoi(value());
        } else if (arg == "--rounds") {
            settings.rounds = std::max(1, std::stoi(value()));
        } else if (arg == "--dir") {
            settings.dir = value();
        } else if (arg == "--download-wait") {
            settings.downloadWait = std::stoi(value());
        } else if (arg == "--memory") {
            std::stringstream counts(value());
            for (std::string count; std::getline(counts, count, ',');) settings.memory.push_back(std::stoi(count));
        } else if (arg == "--first-read") {
            // Files up to 100 MB are downloaded in the background as soon as they are listed.
            settings.firstReadMiB = std::stoi(value());
            if (settings.firstReadMiB != 0 && settings.firstReadMiB < 100) {
                std::fprintf(stderr, "folder: --first-read needs 0 or at least 100 MiB\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: folder [--creates N] [--removes M] [--listed L] [--rounds R] [--dir DIR] "
                                 "[--first-read MiB] | --memory N[,N...] [--download-wait S]\n");
            return 2;
        }
    }
    struct sigaction stop {};
    stop.sa_handler = [](int) { interrupted = 1; };
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    try {
        return settings.memory.empty() ? run(settings) : runMemory(settings);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "folder: %s\n", e.what());
        return 1;
    }
}
