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
// Timed rows are the best of --rounds (3) on each side; creates and rm -rf use fresh folders per round.
// Needs root or a user allowed to mount FUSE, /dev/fuse, fusermount3 and bindfs (scripts/setup).
//
// How to run:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_BUILD_BENCH=ON
//   cmake --build build/release -j 2 --target bench-folder
//   build/release/bench/folder/folder [--creates N] [--removes M] [--listed L] [--rounds R] [--dir DIR]
//                                     [--first-read MiB]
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
        options.executable = VL_FILEPROVIDER;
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
        const fs::path other = temp_ / "other";
        fillLocal(other, settings, big);
        auto engine = SyncEngine::open(server_.url(), account_.credential, other, temp_ / "other-state", "me", "Tester",
                                       "other", false, std::nullopt);
        const auto t0 = Clock::now();
        auto report = engine->runOnce();
        if (report.error) fail("the other device's pass failed: " + *report.error);
        progress("the other device committed " + std::to_string(settings.listed + 1) + " files in " +
                 std::to_string(since(t0)) + " s");
        PushHints hints(layout_);
        auto status = server_.get("/v1/sync/me/status", server_.access_token(account_.credential));
        hints.write("me", status.json_body()["lastSeq"].get<std::uint64_t>(), std::chrono::system_clock::now());
        manager_->signalEnumerator(domainId, "@workingset");
        const auto t1 = Clock::now();
        waitFor(
            [&] {
                std::error_code error;
                return fs::exists(folder_ / "many" / ("f" + std::to_string(settings.listed - 1) + ".txt"), error) &&
                       fs::exists(folder_ / "big.bin", error);
            },
            "the other device's files in the mount");
        progress("the mount listed them " + std::to_string(since(t1)) + " s after the hint");
        readAll(folder_ / "big.bin");  // downloaded now, so that the read row reads bytes on this machine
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

void row(const char* work, double vellumar, double bindfs, double plain) {
    std::printf("| %-34s | %9.3f s | %9.3f s | %9.3f s | %6.2fx |\n", work, vellumar, bindfs, plain, vellumar / bindfs);
}

int run(const Settings& settings) {
    if (!fs::exists("/dev/fuse")) fail("/dev/fuse is missing");
    const fs::path top = fs::path(settings.dir) / ("vl-bench-folder-" + std::to_string(::getpid()));
    fs::create_directories(top);
    struct Cleanup {
        fs::path top;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(top, ignored);
        }
    } cleanup{top};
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
        } else if (arg == "--first-read") {
            // Files up to 100 MB are downloaded in the background as soon as they are listed.
            settings.firstReadMiB = std::stoi(value());
            if (settings.firstReadMiB != 0 && settings.firstReadMiB < 100) {
                std::fprintf(stderr, "folder: --first-read needs 0 or at least 100 MiB\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: folder [--creates N] [--removes M] [--listed L] [--rounds R] [--dir DIR] "
                                 "[--first-read MiB]\n");
            return 2;
        }
    }
    struct sigaction stop {};
    stop.sa_handler = [](int) { interrupted = 1; };
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    try {
        return run(settings);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "folder: %s\n", e.what());
        return 1;
    }
}
