// Runs full passes of one engine until it is killed: `crash_worker URL TOKEN ROOT STATE DEVICE`.
// After each pass it writes "pass MS ERRORS" (the pass's milliseconds and error count) to standard output.
#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "device/device.hpp"
#include "engine/engine.hpp"
#include "transport/http/http_transport.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: crash_worker URL TOKEN ROOT STATE DEVICE\n");
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
  const std::string url = argv[1], token = argv[2], device = argv[5];
  auto device_id = device::load_or_create(argv[4]);
  if (!device_id.ok()) {
    std::fprintf(stderr, "crash_worker: %s\n", device_id.error().to_string().c_str());
    return 1;
  }
  transport::TransportConfig config{url, device_id.value(), device, "linux", "sync-core/0.1.0", std::chrono::seconds(30),
                                    [token]() -> Result<std::string> { return token; }, std::nullopt};
  auto transport = std::make_shared<transport::HttpTransport>(std::move(config));
  engine::Options options;
  options.user_label = device;
  auto created = engine::Engine::create(argv[3], argv[4], "me", transport, options);
  if (!created.ok()) {
    std::fprintf(stderr, "crash_worker: %s\n", created.error().to_string().c_str());
    return 1;
  }
  engine::Engine engine = std::move(created).value();
  for (;;) {
    const auto t0 = std::chrono::steady_clock::now();
    auto report = engine.run_once();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (!report.ok()) {
      std::fprintf(stderr, "crash_worker: %s\n", report.error().to_string().c_str());
      return 1;
    }
    std::printf("pass %lld %zu\n", static_cast<long long>(ms), report->errors.size());
    std::fflush(stdout);
  }
}
