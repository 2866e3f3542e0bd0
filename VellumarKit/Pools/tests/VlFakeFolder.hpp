#pragma once
// A temporary folder with its own copy of vl-fake (bin/vl, scripted by bin/vl-fake.json) and its own state
// folder (state/, the fake's VL_STATE_DIR), removed at the end; and a router process run from it.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Process/Process.hpp"
#include "VellumarKit/Pools/PoolModels.hpp"

namespace vlfake {

namespace fs = std::filesystem;

// Polls the condition every 10 ms until it holds; false when it still does not after a minute (a hung
// fake, not a slow one).
inline bool waitFor(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Gone, or a zombie that nobody has reaped yet.
inline bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.at(close + 2) != 'Z';
}

// Whether something accepts connections at the path (any length: connects by name from its folder).
inline bool listening(const fs::path& path) {
    const std::string name = path.filename().string();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    const fs::path before = fs::current_path();
    std::error_code ec;
    fs::current_path(path.parent_path(), ec);
    bool ok = !ec && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    fs::current_path(before, ec);
    ::close(fd);
    return ok;
}

class Folder {
public:
    explicit Folder(const std::string& stateName = "state") {
        std::string pattern = (fs::temp_directory_path() / "vl-pools-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        state_ = root_ / stateName;
        fs::create_directories(root_ / "bin");
        fs::copy_file(VL_FAKE, tool());
        fs::permissions(tool(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const fs::path& root() const { return root_; }
    const fs::path& state() const { return state_; }
    fs::path tool() const { return root_ / "bin" / "vl"; }
    fs::path socket(const std::string& provider = "claude") const {
        return state_ / "pools" / provider / "control.sock";
    }

    void script(const nlohmann::json& script) const {
        std::ofstream(root_ / "bin" / "vl-fake.json", std::ios::trunc) << script.dump();
    }

    // Another copy of the fake, <root>/<folder>/vl, with a script of its own; the same state folder.
    fs::path copy(const std::string& folder, const nlohmann::json& script) const {
        fs::create_directories(root_ / folder);
        const fs::path copy = root_ / folder / "vl";
        fs::copy_file(tool(), copy, fs::copy_options::overwrite_existing);
        std::ofstream(root_ / folder / "vl-fake.json", std::ios::trunc) << script.dump();
        return copy;
    }

    // The fake's environment: this process's with VL_STATE_DIR set to the state folder.
    platform::process::Environment environment() const {
        platform::process::Environment env = platform::process::currentEnvironment();
        env["VL_STATE_DIR"] = state_.string();
        return env;
    }

    // Every entry of the fake's log, in order.
    std::vector<nlohmann::json> log() const {
        std::vector<nlohmann::json> entries;
        std::ifstream in(state_ / "fake" / "log");
        for (std::string line; std::getline(in, line);) entries.push_back(nlohmann::json::parse(line));
        return entries;
    }
    // The log's entries that hold the key.
    std::vector<nlohmann::json> logged(const std::string& key) const {
        std::vector<nlohmann::json> out;
        for (auto& e : log()) {
            if (e.contains(key)) out.push_back(e);
        }
        return out;
    }

    // Runs the tool with the arguments in the fake's environment.
    platform::process::Result run(std::vector<std::string> arguments) const {
        platform::process::Options options;
        options.executable = tool().string();
        options.arguments = std::move(arguments);
        options.environment = environment();
        return platform::process::run(options);
    }

    // Writes the provider's pool as the fake keeps it.
    void setPool(const vellumar::kit::PoolSnapshot& snapshot) const {
        fs::create_directories(state_ / "fake");
        std::ofstream(state_ / "fake" / (std::string(vellumar::kit::rawValue(snapshot.provider)) + ".json"),
                      std::ios::trunc)
            << snapshot.encode();
    }

private:
    fs::path root_;
    fs::path state_;
};

// "vl router --provider P" from the folder's copy, running until the object goes.
class Router {
public:
    explicit Router(const Folder& folder, const std::string& provider = "claude")
        : child_(start(folder, provider)) {
        if (!waitFor([&] { return listening(folder.socket(provider)); })) {
            throw std::runtime_error("the fake router did not listen");
        }
    }

private:
    static platform::process::Child start(const Folder& folder, const std::string& provider) {
        platform::process::Options options;
        options.executable = folder.tool().string();
        options.arguments = {"router", "--provider", provider};
        options.environment = folder.environment();
        return platform::process::Child::spawn(options);
    }
    platform::process::Child child_;  // killed with its group when destroyed
};

}  // namespace vlfake
