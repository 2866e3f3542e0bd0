// bench/sync: whole sync passes of the engine against vellumar-devserver on loopback, each beside a
// reference measured in the same run, every figure the best of 3 on each side:
//   (a) upload of one large file (one full pass over a root holding just it)
//       vs `restic backup --compression off` of the file into a fresh local repository;
//   (b) the second full pass over an unchanged tree of small files
//       vs a no-op `rsync -a` onto the copy rsync already made;
//   (c) the first full pass over that tree, which uploads it, vs `restic backup` of the tree into a fresh
//       local repository and vs the first `rsync -a` copy;
//   (d) download of the large file by a second engine of the same account (one full pass on an empty root)
//       vs `curl` GETs of the same packs at the presigned URLs the server hands out, as many at once as the
//       engine's download workers; and vs the same GETs followed by `sync --data` of the packs, since the
//       engine has a download on disk before it puts it in place while curl leaves it in the page cache;
//   (e) the peak resident memory (VmHWM) of the processes doing the upload and the download (the highest
//       of the 3 rounds, as for the other phases);
//   (f) the whole-file hash of the large file (hash::digest_file, in this process) vs
//       `b3sum --num-threads 1 --no-mmap`;
//   (g) a fresh device's first pass, which downloads the whole tree into an empty root, vs the first
//       `rsync -a` copy, with its peak memory (the tree is more feed entries than one pull's page cap);
//       one round only, on the last round's server.
// Every round of an upload goes to a fresh server of its own, removed after the round.
// Each engine phase runs in a child process (this program with a sub-command of its own), so that its peak
// memory is its own; its time is that of Engine::run_once alone. Beside it stand the CPU time the engine used
// in it (all its threads) and the CPU time the server process used meanwhile (from /proc), so that the
// engine's share and the server's can be told apart. Files are in the page cache throughout.
// Everything lives in one fresh temporary folder, removed at the end.
//
// How to run:
//   bench/sync/setup        # installs restic, rsync and curl (Debian packages) when missing
//   cmake -S . -B /work/build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_BUILD_TESTS=OFF
//   cmake --build /work/build-bench -j 4 --target bench-sync
//   /work/build-bench/bench/sync/sync [--file-mib N] [--files N] [--no-fresh] [--dir DIR]
// Defaults: a 1024 MiB file and 100,000 files, in a new folder under the system's temporary folder (or
// under DIR); the full run needs about 5 GiB of disk. A smoke run: --file-mib 64 --files 2000. A size of 0
// leaves that half out; --no-fresh leaves out (g), the longest phase.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "devserver/testing/dev_server.hpp"
#include "engine/engine.hpp"
#include "hash/digest.hpp"
#include "transport/http/http_transport.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using devserver::testing::DevServer;

constexpr int kRepeats = 3;
constexpr const char* kNamespace = "me";
constexpr const char* kChildCommand = "--engine-pass";
constexpr const char* kBigName = "big.bin";
constexpr std::size_t kBuffer = std::size_t{1} << 20;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& message) { throw Failure(message); }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }
void progress(const std::string& text) { std::fprintf(stderr, "sync: %s\n", text.c_str()); }

// ---- Child processes ----------------------------------------------------------------------------------

struct Spawned {
  int status = -1;  // exit status, -1 when killed by a signal
  std::string out;
};

// Runs a program found on PATH with `input` on its standard input, collecting its standard output; standard
// error passes through. `env` entries ("NAME=value") are added to the environment or replace an entry.
Spawned spawn(const std::vector<std::string>& args, const std::string& input = "",
              const std::vector<std::string>& env = {}) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& x) { return x.starts_with(name); })) {
      environment.push_back(entry);
    }
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp, argv;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = args;
  for (auto& a : words) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    fail("cannot run " + args[0] + ": " + std::strerror(spawned));
  }
  // Inputs are a few lines, well inside the pipe's buffer.
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;  // the child left without reading; its status tells
    done += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  Spawned result;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Runs a reference command and returns its time; a failure ends the benchmark.
double timed(const std::vector<std::string>& args, const std::string& input = "",
             const std::vector<std::string>& env = {}) {
  const auto t0 = Clock::now();
  const Spawned done = spawn(args, input, env);
  const double seconds = seconds_since(t0);
  if (done.status != 0) fail(args[0] + " " + args[1] + " failed (exit status " + std::to_string(done.status) + ")");
  return seconds;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// ---- The server process ------------------------------------------------------------------------------

// The server process: this program's child named vellumar-devserver ("vellumar-devser" in /proc).
pid_t find_server(std::string_view comm = "vellumar-devser") {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == comm) return std::stoi(name);
  }
  fail("cannot find the vellumar-devserver process");
}

// CPU seconds (user and system) the process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) fail("cannot read the server's CPU time");
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 14 and 15: utime and stime, in clock ticks
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The running server and its process id, for its CPU time.
struct Server {
  std::unique_ptr<DevServer> dev;
  pid_t pid = 0;
  fs::path folder;  // its data and log, removed when it stops

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    dev.reset();
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }
};

// ---- The engine side: one process per phase ------------------------------------------------------------

std::shared_ptr<transport::HttpTransport> make_transport(const std::string& url, const std::string& device,
                                                         const std::string& token) {
  transport::TransportConfig config{url,
                                    device,
                                    device,
                                    "linux",
                                    "sync-core/0.1.0",
                                    std::chrono::seconds(30),
                                    [token]() -> Result<std::string> { return token; },
                                    std::nullopt};
  return std::make_shared<transport::HttpTransport>(std::move(config));
}

// CPU seconds (user and system, all threads) this process has used so far.
double own_cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The child: `--engine-pass URL ROOT STATE DEVICE PASSES`, the access token on standard input. Prints one
// "pass N SECONDS UPLOADED DOWNLOADED CPU" line per pass (CPU: the engine's CPU seconds in it), then
// "peak KIB". Any error, of a pass or of a path within it, ends it with status 1.
int child_main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: sync %s URL ROOT STATE DEVICE PASSES (token on standard input)\n", kChildCommand);
    return 2;
  }
  const std::string url = argv[2], device = argv[5];
  const fs::path root = argv[3], state = argv[4];
  const int passes = std::atoi(argv[6]);
  std::string token;
  std::getline(std::cin, token);

  engine::Options options;
  options.user_label = device;
  auto created = engine::Engine::create(root, state, kNamespace, make_transport(url, device, token), options);
  if (!created.ok()) {
    std::fprintf(stderr, "sync: engine for %s: %s\n", root.c_str(), created.error().to_string().c_str());
    return 1;
  }
  engine::Engine engine = std::move(created).value();
  for (int pass = 1; pass <= passes; ++pass) {
    const auto t0 = Clock::now();
    const double cpu0 = own_cpu_seconds();
    const Result<engine::Report> report = engine.run_once();
    const double seconds = seconds_since(t0), cpu = own_cpu_seconds() - cpu0;
    if (!report.ok()) {
      std::fprintf(stderr, "sync: pass %d over %s failed: %s\n", pass, root.c_str(), report.error().to_string().c_str());
      return 1;
    }
    if (!report->errors.empty()) {
      const auto& first = report->errors.front();
      std::fprintf(stderr, "sync: pass %d over %s had %zu errors, the first: %s: %s\n", pass, root.c_str(),
                   report->errors.size(), first.path.c_str(), first.message.c_str());
      return 1;
    }
    std::printf("pass %d %.6f %zu %zu %.3f\n", pass, seconds, report->uploaded.size(), report->downloaded.size(), cpu);
  }
  std::printf("peak %llu\n", static_cast<unsigned long long>(peak_rss_kib()));
  return 0;
}

struct Pass {
  double seconds = 0;
  double cpu = 0;  // the engine's CPU seconds
  std::size_t uploaded = 0, downloaded = 0;
};

struct EngineRun {
  std::vector<Pass> passes;
  std::uint64_t peak_bytes = 0;
  double server_cpu = 0;  // CPU seconds the server spent while the child ran
};

// Runs `passes` full passes of one engine over `root` in a child process.
EngineRun engine_passes(const Server& server, const std::string& token, const fs::path& root, const fs::path& state,
                        const std::string& device, int passes) {
  static const std::string self = fs::read_symlink("/proc/self/exe").string();
  const double cpu_before = cpu_seconds(server.pid);
  const Spawned done = spawn({self, kChildCommand, server.dev->url(), root.string(), state.string(), device,
                              std::to_string(passes)},
                             token + "\n");
  if (done.status != 0) fail("the engine over " + root.string() + " failed (see above)");
  EngineRun run;
  run.server_cpu = cpu_seconds(server.pid) - cpu_before;
  std::istringstream lines(done.out);
  for (std::string word; lines >> word;) {
    if (word == "pass") {
      int n = 0;
      Pass p;
      lines >> n >> p.seconds >> p.uploaded >> p.downloaded >> p.cpu;
      run.passes.push_back(p);
    } else if (word == "peak") {
      lines >> run.peak_bytes;
      run.peak_bytes *= 1024;
    }
  }
  if (run.passes.size() != static_cast<std::size_t>(passes) || !lines.eof()) {
    fail("unexpected output of the engine over " + root.string() + ": " + done.out);
  }
  return run;
}

// The fastest of repeated runs of one phase (with the server CPU time of that run) and the highest peak
// memory of them all.
struct Best {
  double seconds = 1e30;
  double server_cpu = 0;
  double engine_cpu = 0;
  std::uint64_t peak_bytes = 0;
  void take(const EngineRun& run) {
    if (run.passes.at(0).seconds < seconds) {
      seconds = run.passes[0].seconds;
      server_cpu = run.server_cpu;
      engine_cpu = run.passes[0].cpu;
    }
    peak_bytes = std::max(peak_bytes, run.peak_bytes);
  }
};

// ---- Data ---------------------------------------------------------------------------------------------

void write_file(const fs::path& path, const char* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create " + path.string() + ": " + std::strerror(errno));
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) fail("cannot write " + path.string() + ": " + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// One file of pseudo-random (incompressible, chunk-unique) bytes.
void generate_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create " + path.string() + ": " + std::strerror(errno));
  std::mt19937_64 rng(2026);
  std::vector<std::uint64_t> block(kBuffer / 8);
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, size - done));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) fail("cannot write " + path.string());
    done += n;
  }
  ::close(fd);
}

// `count` files of 1 B to 4 KiB each, 100 to a folder, 100 folders to a top folder; returns the bytes.
std::uint64_t generate_tree(const fs::path& root, std::size_t count) {
  std::mt19937_64 rng(7);
  std::vector<char> bytes(4096);
  std::uint64_t total = 0;
  fs::path folder;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 100 == 0) {
      char name[32];
      std::snprintf(name, sizeof name, "d%03zu/s%02zu", i / 10000, (i / 100) % 100);
      folder = root / name;
      fs::create_directories(folder);
    }
    const std::size_t size = 1 + rng() % bytes.size();
    for (std::size_t b = 0; b < size; b += 8) {
      const std::uint64_t w = rng();
      std::memcpy(bytes.data() + b, &w, std::min<std::size_t>(8, size - b));
    }
    char name[16];
    std::snprintf(name, sizeof name, "f%02zu.dat", i % 100);
    write_file(folder / name, bytes.data(), size);
    total += size;
  }
  return total;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(kBuffer), q(kBuffer);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0) {
      return false;
    }
  }
  return x.eof() && y.eof();
}

std::string random_hex(std::size_t bytes) {
  std::random_device device;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", device() & 0xff);
    out += two;
  }
  return out;
}

// ---- The server ---------------------------------------------------------------------------------------

// Starts vellumar-devserver on a data folder of its own under `folder`, its request log (standard error)
// sent to a file there. A server per round keeps each round's uploads from piling up on the disk.
std::unique_ptr<Server> start_server(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path log = folder / "devserver.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create " + log.string());
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  auto restore = [&] {
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
  };
  try {
    DevServer::Options options;
    options.data = folder / "data";
    auto started = std::make_unique<Server>();
    started->folder = folder;
    started->dev = std::make_unique<DevServer>(options);
    restore();
    // Access tokens that outlive the longest phase.
    started->dev->control("POST", "settings", {{"tokenTtl", 86400}});
    started->pid = find_server();
    return started;
  } catch (...) {
    restore();
    throw;
  }
}

std::string account_token(DevServer& server, const std::string& sub) {
  return server.access_token(server.create_account(sub).credential);
}

// The presigned URLs of the packs that hold the file's blobs, from the feed and the locate API as the
// engine reads them. `blob_bytes` gets the stored size of those blobs.
std::vector<std::string> pack_urls(const DevServer& server, const std::string& token, const std::string& path,
                                   std::uint64_t& blob_bytes) {
  auto transport = make_transport(server.url(), "bench-reference", token);
  std::optional<wire::RemoteFile> entry;
  for (std::uint64_t cursor = 0;;) {
    auto page = transport->feed(kNamespace, cursor, 1000);
    if (!page.ok()) fail("feed: " + page.error().to_string());
    for (const auto& f : page->files) {
      if (f.path == path && !f.deleted) entry = f;
    }
    if (page->files.empty() || page->next_cursor <= cursor) break;
    cursor = page->next_cursor;
  }
  if (!entry || !entry->hash) fail(path + " is not in the feed");
  const std::vector<std::string> hashes = entry->chunks ? *entry->chunks : std::vector<std::string>{*entry->hash};
  std::vector<std::string> urls;
  std::set<std::string> keys, seen;
  blob_bytes = 0;
  for (std::size_t first = 0; first < hashes.size(); first += 4096) {
    const std::vector<std::string> batch(hashes.begin() + static_cast<std::ptrdiff_t>(first),
                                         hashes.begin() + static_cast<std::ptrdiff_t>(std::min(hashes.size(), first + 4096)));
    auto located = transport->locate(kNamespace, batch);
    if (!located.ok()) fail("locate: " + located.error().to_string());
    if (!located->missing.empty()) fail("blob " + located->missing.front() + " is missing on the server");
    for (const auto& pack : located->packs) {
      if (keys.insert(pack.pack_key).second) urls.push_back(pack.url);
    }
    for (const auto& blob : located->blobs) {
      if (seen.insert(blob.hash).second) blob_bytes += blob.length.value_or(0);
    }
  }
  return urls;
}

// ---- The two halves -----------------------------------------------------------------------------------

// `restic backup` of `what` into a fresh local repository under `dir` (removed afterwards); its time.
double restic_backup(const fs::path& dir, const fs::path& what, const std::vector<std::string>& options) {
  const fs::path repo = dir / "restic", cache = dir / "restic-cache";
  const std::vector<std::string> env = {"RESTIC_PASSWORD=" + random_hex(16), "RESTIC_CACHE_DIR=" + cache.string()};
  timed({"restic", "init", "--repo", repo.string()}, "", env);
  std::vector<std::string> args = {"restic", "backup"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"--repo", repo.string(), what.string()});
  const double seconds = timed(args, "", env);
  fs::remove_all(repo);
  fs::remove_all(cache);
  return seconds;
}

void file_half(const fs::path& work, std::uint64_t size) {
  const fs::path dir = work / "file";
  const fs::path up_root = dir / "up-root";
  const fs::path big = up_root / kBigName;
  progress("writing a " + std::to_string(size >> 20) + " MiB file");
  generate_file(big, size);

  progress("hashing");
  double t_b3sum = 1e30, t_digest = 1e30;
  for (int i = 0; i < kRepeats; ++i) {
    t_b3sum = std::min(t_b3sum, timed({"b3sum", "--num-threads", "1", "--no-mmap", big.string()}));
    const auto t0 = Clock::now();
    if (!hash::digest_file(big, size).ok()) fail("cannot hash " + big.string());
    t_digest = std::min(t_digest, seconds_since(t0));
  }

  progress("restic backup");
  double t_restic = 1e30;
  for (int i = 0; i < kRepeats; ++i) t_restic = std::min(t_restic, restic_backup(dir, big, {"--compression", "off"}));

  // Each round uploads to a fresh server and downloads into a fresh root with a second engine; curl reads
  // the packs of the last round.
  Best up, down;
  double t_curl = 1e30, t_curl_flushed = 1e30;
  std::uint64_t blob_bytes = 0, pack_bytes = 0;
  std::size_t pack_count = 0;
  for (int i = 0; i < kRepeats; ++i) {
    const std::string round = std::to_string(i + 1);
    const fs::path state = dir / ("round-" + round), down_root = state / "down-root";
    const auto server = start_server(state / "server");
    const std::string token = account_token(*server->dev, "bench-file");
    progress("engine upload, round " + round);
    const EngineRun run_up = engine_passes(*server, token, up_root, state / "up-state", "bench-upload", 1);
    if (run_up.passes[0].uploaded != 1) {
      fail("the upload pass uploaded " + std::to_string(run_up.passes[0].uploaded) + " items, not 1");
    }
    up.take(run_up);
    progress("engine download, round " + round);
    const EngineRun run_down = engine_passes(*server, token, down_root, state / "down-state", "bench-download", 1);
    if (run_down.passes[0].downloaded != 1) {
      fail("the download pass downloaded " + std::to_string(run_down.passes[0].downloaded) + " items, not 1");
    }
    if (!same_bytes(big, down_root / kBigName)) fail("the downloaded file differs from the uploaded one");
    down.take(run_down);
    fs::remove_all(down_root);
    if (i + 1 < kRepeats) continue;

    progress("curl of the packs");
    const std::vector<std::string> urls = pack_urls(*server->dev, token, kBigName, blob_bytes);
    pack_count = urls.size();
    const fs::path packs = dir / "packs";
    std::string config;  // on standard input: the presigned URLs stay out of the process list
    for (std::size_t u = 0; u < urls.size(); ++u) {
      config += "url = \"" + urls[u] + "\"\noutput = \"" + (packs / std::to_string(u)).string() + "\"\n";
    }
    for (int c = 0; c < kRepeats; ++c) {
      fs::create_directories(packs);
      const double fetched = timed({"curl", "--silent", "--no-progress-meter", "--show-error", "--fail",
                                    "--parallel", "--parallel-max",
                                    std::to_string(engine::Options{}.download_workers), "--config", "-"},
                                   config);
      t_curl = std::min(t_curl, fetched);
      // The engine has a download on disk before it goes in place; curl leaves it in the page cache.
      std::vector<std::string> flush = {"sync", "--data", "--"};
      pack_bytes = 0;
      for (const auto& f : fs::directory_iterator(packs)) {
        pack_bytes += f.file_size();
        flush.push_back(f.path().string());
      }
      t_curl_flushed = std::min(t_curl_flushed, fetched + timed(flush));
      fs::remove_all(packs);
    }
  }

  const double file_mib = mib(size);
  std::printf("(a) upload of a %.0f MiB file: engine %.2f s (%.0f MiB/s; engine CPU %.1f s, server CPU %.1f s), "
              "restic backup --compression off %.2f s (%.0f MiB/s), ratio %.2f, peak RSS %.1f MiB\n",
              file_mib, up.seconds, file_mib / up.seconds, up.engine_cpu, up.server_cpu, t_restic,
              file_mib / t_restic, up.seconds / t_restic, mib(up.peak_bytes));
  std::printf("(d) download of the %.0f MiB file: engine %.2f s (%.0f MiB/s; engine CPU %.1f s, server CPU %.1f s), "
              "curl GET of the packs holding it (%zu, %.0f MiB; its blobs %.0f MiB) %.2f s (%.0f MiB/s), ratio %.2f; "
              "the same then flushed to disk (sync --data) %.2f s, ratio %.2f; peak RSS %.1f MiB\n",
              file_mib, down.seconds, file_mib / down.seconds, down.engine_cpu, down.server_cpu, pack_count,
              mib(pack_bytes), mib(blob_bytes), t_curl, mib(pack_bytes) / t_curl, down.seconds / t_curl,
              t_curl_flushed, down.seconds / t_curl_flushed, mib(down.peak_bytes));
  std::printf("(e) peak RSS with a %.0f MiB file: upload process %.1f MiB, download process %.1f MiB\n", file_mib,
              mib(up.peak_bytes), mib(down.peak_bytes));
  std::printf("(f) whole-file hash of the %.0f MiB file: hash::digest_file %.3f s (%.0f MiB/s), b3sum --num-threads 1 "
              "--no-mmap %.3f s (%.0f MiB/s), ratio %.2f\n",
              file_mib, t_digest, file_mib / t_digest, t_b3sum, file_mib / t_b3sum, t_digest / t_b3sum);
  std::fflush(stdout);
  fs::remove_all(dir);
}

void tree_half(const fs::path& work, std::size_t count, bool fresh_device) {
  const fs::path dir = work / "tree";
  const fs::path root = dir / "root", copy = dir / "copy";
  progress("writing " + std::to_string(count) + " files");
  const std::uint64_t bytes = generate_tree(root, count);

  // The rsync and restic runs come before the engine's.
  progress("rsync");
  const std::vector<std::string> rsync = {"rsync", "-a", root.string() + "/", copy.string() + "/"};
  double t_rsync_first = 1e30, t_rsync_again = 1e30;
  for (int i = 0; i < kRepeats; ++i) {
    fs::remove_all(copy);
    t_rsync_first = std::min(t_rsync_first, timed(rsync));
  }
  for (int i = 0; i < kRepeats; ++i) t_rsync_again = std::min(t_rsync_again, timed(rsync));
  fs::remove_all(copy);
  progress("restic backup of the tree");
  double t_restic = 1e30;
  for (int i = 0; i < kRepeats; ++i) t_restic = std::min(t_restic, restic_backup(dir, root, {}));

  // Each first pass uploads to a fresh server, in a process of its own (its own peak memory); the passes
  // over the unchanged tree run in one more process, after the last first pass.
  Best first, fresh;
  std::size_t fresh_downloaded = count;  // the fewest files a fresh device's first pass downloaded
  EngineRun again;
  for (int i = 0; i < kRepeats; ++i) {
    const std::string round = std::to_string(i + 1);
    const fs::path state = dir / ("round-" + round);
    const auto server = start_server(state / "server");
    const std::string token = account_token(*server->dev, "bench-tree");
    progress("engine, first pass, round " + round);
    const EngineRun run = engine_passes(*server, token, root, state / "state", "bench-tree", 1);
    if (run.passes[0].uploaded < count) {
      fail("the first pass uploaded " + std::to_string(run.passes[0].uploaded) + " of " + std::to_string(count) +
           " files");
    }
    first.take(run);
    if (fresh_device && i + 1 == kRepeats) {
      // Once, on the last round's server: it takes far longer than the passes above.
      progress("engine, a fresh device's first pass");
      const fs::path fresh_root = state / "fresh-root";
      fs::create_directories(fresh_root);
      const EngineRun down = engine_passes(*server, token, fresh_root, state / "fresh-state", "bench-fresh", 1);
      // A pass that leaves part of the feed for the next one is shown, not failed: what it took is the figure.
      fresh_downloaded = std::min(fresh_downloaded, down.passes[0].downloaded);
      fresh.take(down);
      fs::remove_all(fresh_root);
      fs::remove_all(state / "fresh-state");
    }
    if (i + 1 == kRepeats) {
      progress("engine, passes over the unchanged tree");
      again = engine_passes(*server, token, root, state / "state", "bench-tree", kRepeats);
    }
    fs::remove_all(state / "state");
  }
  double t_again = 1e30;
  for (const Pass& pass : again.passes) {
    if (pass.uploaded != 0 || pass.downloaded != 0) {
      fail("a pass over the unchanged tree moved " + std::to_string(pass.uploaded + pass.downloaded) + " items");
    }
    t_again = std::min(t_again, pass.seconds);
  }
  std::printf("(b) second pass over %zu unchanged files: engine %.3f s (server CPU %.2f s over %d passes), no-op "
              "rsync -a %.3f s, ratio %.2f, peak RSS %.1f MiB\n",
              count, t_again, again.server_cpu, kRepeats, t_rsync_again, t_again / t_rsync_again,
              mib(again.peak_bytes));
  std::printf("(c) first pass over %zu files (%.0f MiB): engine %.2f s (%.0f files/s; engine CPU %.1f s, server CPU "
              "%.1f s), restic backup %.2f s, ratio %.2f; first rsync -a copy %.2f s, ratio %.2f; peak RSS %.1f MiB\n",
              count, mib(bytes), first.seconds, static_cast<double>(count) / first.seconds, first.engine_cpu,
              first.server_cpu, t_restic, first.seconds / t_restic, t_rsync_first, first.seconds / t_rsync_first,
              mib(first.peak_bytes));
  if (fresh_device) std::printf("(g) a fresh device's first pass over the %zu files (downloaded: %zu): engine %.2f s (%.0f files/s; "
              "engine CPU %.1f s, server CPU %.1f s), first rsync -a copy %.2f s, ratio %.2f; peak RSS %.1f MiB\n",
              count, fresh_downloaded, fresh.seconds, static_cast<double>(count) / fresh.seconds, fresh.engine_cpu,
              fresh.server_cpu, t_rsync_first, fresh.seconds / t_rsync_first, mib(fresh.peak_bytes));
  std::fflush(stdout);
  fs::remove_all(dir);
}

// The fresh folder of one run; removed with everything in it.
struct WorkDir {
  fs::path path;
  explicit WorkDir(const fs::path& under) {
    std::string pattern = (under / "vl-bench-sync-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("cannot create a folder under " + under.string() + ": " + std::strerror(errno));
    path = pattern;
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::uint64_t number(int argc, char** argv, int& i) {
  if (i + 1 >= argc) fail(std::string(argv[i]) + " needs a number");
  char* end = nullptr;
  const std::string text = argv[++i];
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') fail(std::string(argv[i - 1]) + " needs a number, not " + text);
  return n;
}

int run(int argc, char** argv) {
  std::uint64_t file_mib = 1024, files = 100'000;
  bool fresh_device = true;
  fs::path under = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--file-mib") {
      file_mib = number(argc, argv, i);
    } else if (a == "--files") {
      files = number(argc, argv, i);
    } else if (a == "--no-fresh") {
      fresh_device = false;
    } else if (a == "--dir" && i + 1 < argc) {
      under = argv[++i];
    } else {
      fail("usage: sync [--file-mib N] [--files N] [--no-fresh] [--dir DIR]");
    }
  }
  std::vector<std::string> needed;
  if (file_mib > 0 || files > 0) needed.push_back("restic");
  if (file_mib > 0) needed.insert(needed.end(), {"curl", "b3sum"});
  if (files > 0) needed.push_back("rsync");
  std::string missing;
  for (const auto& tool : needed) {
    if (!on_path(tool)) missing += (missing.empty() ? "" : ", ") + tool;
  }
  if (!missing.empty()) fail(missing + " not on PATH; run bench/sync/setup");

  WorkDir work(under);
  std::printf("bench/sync: engine against vellumar-devserver on loopback, in %s (removed at the end)\n",
              work.path.c_str());
  std::fflush(stdout);
  if (file_mib > 0) file_half(work.path, file_mib << 20);
  if (files > 0) tree_half(work.path, files, fresh_device);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == kChildCommand) return child_main(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync: %s\n", e.what());
    return 1;
  }
}
