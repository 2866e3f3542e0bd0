// bench/content: on FILE (or a generated 1 GiB file) measures, in one run and each beside its reference:
// b3sum --num-threads 1 --no-mmap against hash::digest_file, a plain 1 MiB-buffer read of the same file,
// and AES-256-GCM encryption (in place, and into a fresh output) and decryption of 1 MiB blobs against
// openssl speed.
//
//   content [FILE]
//   content --chunks FILE [--min N] [--avg N] [--max N] [--level L]
//       prints the whole-file hash, then one "offset length hash" line per chunk.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crypto/blob_key.hpp"
#include "hash/digest.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepeats = 3;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Best of kRepeats runs: the machines are shared and noisy.
double best_of(const std::function<void()>& run) {
  double best = 1e30;
  for (int i = 0; i < kRepeats; ++i) {
    const auto t0 = Clock::now();
    run();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "content: %s\n", message.c_str());
  std::exit(1);
}

// Runs a command with its output sent to /dev/null (or captured) and returns its exit status.
int run_command(std::vector<std::string> args, std::string* output = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2];
  if (::pipe(pipefd) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot run " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) {
    if (output) output->append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint64_t plain_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path);
  std::vector<char> buf(hash::kReadSize);
  std::uint64_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<std::uint64_t>(n);
  ::close(fd);
  return total;
}

std::string generate_file(std::uint64_t size) {
  char dir[] = "/tmp/vl-bench-content-XXXXXX";
  if (!::mkdtemp(dir)) die("cannot create a temporary folder");
  const std::string path = std::string(dir) + "/data";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) die("cannot create " + path);
  std::mt19937_64 rng(2026);
  std::vector<std::uint64_t> block(hash::kReadSize / 8);
  for (std::uint64_t done = 0; done < size; done += hash::kReadSize) {
    for (auto& w : block) w = rng();
    std::fwrite(block.data(), 1, std::min<std::uint64_t>(hash::kReadSize, size - done), f);
  }
  std::fclose(f);
  return path;
}

// openssl speed's figure for the one block size, in bytes per second ("aes-256-gcm  123456.78k").
double openssl_speed() {
  std::string out;
  run_command({"openssl", "speed", "-seconds", "3", "-evp", "aes-256-gcm", "-bytes", "1048576"}, &out);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = out.rfind("aes-256-gcm");
  if (at == std::string::npos) return 0;
  const double k = std::strtod(out.c_str() + at + std::strlen("aes-256-gcm"), nullptr);
  return k * 1000;
}

int chunks_mode(int argc, char** argv) {
  std::string path;
  std::optional<std::uint64_t> min, avg, max;
  std::optional<std::uint32_t> level;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&] {
      if (i + 1 >= argc) die(a + " needs a number");
      return std::strtoull(argv[++i], nullptr, 10);
    };
    if (a == "--min") {
      min = number();
    } else if (a == "--avg") {
      avg = number();
    } else if (a == "--max") {
      max = number();
    } else if (a == "--level") {
      level = static_cast<std::uint32_t>(number());
    } else if (path.empty()) {
      path = a;
    } else {
      die("unexpected argument " + a);
    }
  }
  if (path.empty()) die("--chunks needs a file");
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) die(path + ": " + ec.message());
  const bool overridden = min || avg || max || level;
  Result<hash::Digest> digest = error::Error::invalid("");
  if (!overridden) {
    digest = hash::digest_file(path, size);
  } else {
    const hash::fastcdc::Params tier = hash::chunk_tier(std::max(size, hash::kWholeFileLimit + 1)).value();
    auto params = hash::fastcdc::Params::make(min.value_or(tier.minimum), avg.value_or(tier.average),
                                              max.value_or(tier.maximum), level.value_or(tier.level));
    if (!params) die(params.error().to_string());
    digest = hash::digest_chunked(path, *params);
  }
  if (!digest) die(digest.error().to_string());
  std::printf("%s\n", digest->hash.c_str());
  if (digest->chunks) {
    for (const auto& c : *digest->chunks) {
      std::printf("%llu %llu %s\n", static_cast<unsigned long long>(c.offset),
                  static_cast<unsigned long long>(c.length), c.hash.c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--chunks") return chunks_mode(argc, argv);
  if (argc > 2) die("usage: content [FILE] | content --chunks FILE [--min N --avg N --max N --level L]");

  std::string path;
  std::string generated;
  if (argc == 2) {
    path = argv[1];
  } else {
    generated = path = generate_file(std::uint64_t{1} << 30);
  }
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) die(path + ": " + ec.message());
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("file %s: %llu bytes (timings: best of %d, file in the page cache)\n", path.c_str(),
              static_cast<unsigned long long>(size), kRepeats);
  plain_read(path);  // warm the page cache

  const double t_b3 = best_of([&] {
    if (run_command({"b3sum", "--num-threads", "1", "--no-mmap", path}) != 0) die("b3sum failed");
  });
  const double t_read = best_of([&] { plain_read(path); });
  std::optional<hash::Digest> digest;
  const double t_digest = best_of([&] {
    auto d = hash::digest_file(path, size);
    if (!d) die(d.error().to_string());
    digest = std::move(*d);
  });
  std::printf("b3sum --num-threads 1 --no-mmap  %8.3f s %8.0f MB/s\n", t_b3, mb / t_b3);
  std::printf("read, 1 MiB buffer               %8.3f s %8.0f MB/s\n", t_read, mb / t_read);
  std::printf("hash::digest_file                %8.3f s %8.0f MB/s   ratio to b3sum %.2f, to read %.2f\n",
              t_digest, mb / t_digest, t_b3 / t_digest, t_read / t_digest);
  if (digest->chunks) {
    const auto n = digest->chunks->size();
    std::printf("chunks                           %8zu    mean %.0f bytes\n", n,
                n ? static_cast<double>(size) / static_cast<double>(n) : 0.0);
  } else {
    std::printf("chunks                           none (hashed whole)\n");
  }

  // AES-256-GCM on 1 MiB blobs, as the upload and download paths use it.
  std::vector<std::uint8_t> blob(1 << 20);
  std::mt19937_64 rng(7);
  for (auto& b : blob) b = static_cast<std::uint8_t>(rng());
  const auto key = crypto::BlobKey::from_b64("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "AAECAwQFBgcICQoL").value();
  constexpr int kBlobs = 1024;
  // In place over one buffer, as the upload seals each blob where it was read into the pack: the cipher's
  // own speed, which is what openssl speed measures. crypto::encrypt adds a fresh output and a copy of
  // every blob; after a hashing run that copy, not the cipher, made the encryption figure fall well
  // behind openssl's, so it gets a row of its own.
  std::vector<std::uint8_t> buffer(blob.size() + crypto::kTagSize);
  std::copy(blob.begin(), blob.end(), buffer.begin());
  const double t_seal = best_of([&] {
    for (int i = 0; i < kBlobs; ++i) {
      crypto::encrypt_in_place(key, std::span(buffer).first(blob.size()), std::span(buffer).last<crypto::kTagSize>());
    }
  });
  std::vector<std::uint8_t> sealed;
  const double t_enc = best_of([&] {
    for (int i = 0; i < kBlobs; ++i) sealed = crypto::encrypt(key, blob);
  });
  const double t_dec = best_of([&] {
    for (int i = 0; i < kBlobs; ++i) {
      auto r = crypto::decrypt(key, sealed);
      if (!r) die("decrypt failed");
    }
  });
  const double blob_mb = kBlobs * static_cast<double>(blob.size()) / 1e6;
  const double ref = openssl_speed() / 1e6;
  std::printf("openssl speed -evp aes-256-gcm -bytes 1048576       %8.0f MB/s\n", ref);
  std::printf("crypto::encrypt_in_place, 1 MiB blobs               %8.0f MB/s   ratio to openssl %.2f\n",
              blob_mb / t_seal, ref > 0 ? blob_mb / t_seal / ref : 0.0);
  std::printf("crypto::encrypt (a fresh output), 1 MiB blobs       %8.0f MB/s   ratio to openssl %.2f\n",
              blob_mb / t_enc, ref > 0 ? blob_mb / t_enc / ref : 0.0);
  std::printf("crypto::decrypt, 1 MiB blobs                        %8.0f MB/s   ratio to openssl %.2f\n",
              blob_mb / t_dec, ref > 0 ? blob_mb / t_dec / ref : 0.0);

  if (!generated.empty()) {
    std::filesystem::remove(generated);
    std::filesystem::remove(std::filesystem::path(generated).parent_path());
  }
  return 0;
}
