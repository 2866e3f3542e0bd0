#pragma once
// Two-device sync tests: a device is an engine over its own root and state folder, run by its own sync
// thread, through vellumar-devserver; trees of both roots are compared item by item.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devserver/testing/dev_server.hpp"
#include "device/device.hpp"
#include "engine/engine.hpp"
#include "engine/engine_passes.hpp"
#include "remote_fixture.hpp"
#include "transport/http/http_transport.hpp"

namespace engine::testing {

namespace fs = std::filesystem;

// The HTTP transport of one device of the test account; the device id is the one kept in the device's
// state folder, as the engine's own, so the server's feed names this device's commits as its own.
inline std::shared_ptr<transport::Transport> make_transport(const devserver::testing::DevServer& server,
                                                            const std::string& token, const fs::path& state_dir,
                                                            const std::string& device_name,
                                                            std::chrono::seconds timeout = std::chrono::seconds(30)) {
  auto device_id = device::load_or_create(state_dir);
  if (!device_id.ok()) throw std::runtime_error(device_id.error().to_string());
  transport::TransportConfig config{server.url(), device_id.value(), device_name, "linux", "sync-core/0.1.0", timeout,
                                    [token]() -> Result<std::string> { return token; }, std::nullopt};
  return std::make_shared<transport::HttpTransport>(std::move(config));
}

// One device: an engine over its own root and state folder, run by its own sync thread.
class Device {
 public:
  struct Setup {
    bool on_demand = false;
    std::chrono::seconds timeout{30};  // the transport's per-request limit
    // Wraps the device's HTTP transport (fault injection); identity when empty.
    std::function<std::shared_ptr<transport::Transport>(std::shared_ptr<transport::Transport>)> wrap;
  };
  Device(const devserver::testing::DevServer& server, const std::string& token, const fs::path& dir,
         const std::string& device)
      : Device(server, token, dir, device, Setup{}) {}
  Device(const devserver::testing::DevServer& server, const std::string& token, const fs::path& dir,
         const std::string& device, Setup setup)
      : dir_(dir) {
    transport_ = make_transport(server, token, dir / "state", device, setup.timeout);
    if (setup.wrap) transport_ = setup.wrap(transport_);
    const bool on_demand = setup.on_demand;
    Options options;
    options.on_demand = on_demand;
    options.debounce = std::chrono::milliseconds(50);
    options.follow_up_delay = std::chrono::milliseconds(100);
    options.full_pass_interval = std::chrono::milliseconds(300);
    options.user_label = device;
    auto created = Engine::create(dir / "root", dir / "state", "me", transport_, options);
    if (!created.ok()) throw std::runtime_error(created.error().to_string());
    engine_.emplace(std::move(created).value());
    root_ = engine_->root;
    wake_ = engine_->wake;
  }
  ~Device() { stop(); }

  void start() {
    stop_ = false;
    thread_ = std::thread([this] {
      ReportSink sink{[this](const Result<Report>& result) {
                        std::lock_guard lock(mutex_);
                        if (!result.ok()) errors_.push_back(result.error().to_string());
                      },
                      [this](const std::string& text) {
                        std::lock_guard lock(mutex_);
                        errors_.push_back(text);
                      }};
      Engine engine = std::move(*engine_);
      engine_.reset();
      engine_.emplace(run_sync_thread(std::move(engine), stop_, sink));
    });
  }
  // Stops the sync thread; the engine is back in the test's hands.
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    Waker(wake_).request_pass();
    thread_.join();
  }
  Engine& engine() { return *engine_; }
  const fs::path& root() const { return root_; }
  fs::path at(const std::string& path) const { return root_ / path; }
  void request() const { Waker(wake_).request_pass(); }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  transport::Transport& transport() { return *transport_; }

 private:
  fs::path dir_;
  fs::path root_;
  std::shared_ptr<transport::Transport> transport_;
  std::shared_ptr<Wake> wake_;
  std::optional<Engine> engine_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> errors_;
};

// Asks the devices for passes until `done` holds; false after `limit`.
inline bool eventually(const std::vector<Device*>& devices, const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    for (auto* d : devices) d->request();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Every item under a root (no engine bookkeeping there), with file contents and link targets. A running
// engine's temporary can vanish while the walk meets it: it is left out (callers that wait look again).
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code walk;
  for (fs::recursive_directory_iterator it(root, walk), end; !walk && it != end; it.increment(walk)) {
    const std::string rel = it->path().lexically_relative(root).string();
    std::error_code gone;
    if (it->is_symlink(gone)) {
      const fs::path target = fs::read_symlink(it->path(), gone);
      if (!gone) out[rel] = "-> " + target.string();
    } else if (it->is_directory(gone)) {
      out[rel] = "/";
    } else if (!gone && fs::exists(it->path(), gone)) {
      try {
        out[rel] = read_text(it->path());
      } catch (const std::exception&) {
      }
    }
  }
  return out;
}

// The paths whose item differs between two roots, for failure messages.
inline std::string difference(const fs::path& one, const fs::path& two) {
  const auto a = tree(one), b = tree(two);
  std::string out;
  for (const auto& [path, text] : a) {
    if (!b.count(path) || b.at(path) != text) out += " " + path + "(first)";
  }
  for (const auto& [path, text] : b) {
    if (!a.count(path) || a.at(path) != text) out += " " + path + "(second)";
  }
  return out;
}

}  // namespace engine::testing
