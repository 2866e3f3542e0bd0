#pragma once
// A pools folder with its spawn folder in a fresh temporary folder, and requests written there the way the
// vl tool writes them: under a name beginning with "." first, then renamed to NAME.request.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Pools/PoolModels.hpp"
#include "VellumarKit/Pools/PoolSpawn.hpp"

namespace vellumar::kit {
// Outcomes print as their JSON in test failures.
inline void PrintTo(const PoolSpawnOutcome& outcome, std::ostream* out) { *out << outcome.encode(); }
}  // namespace vellumar::kit

namespace spawntest {

namespace fs = std::filesystem;
using nlohmann::json;
using vellumar::kit::PoolSpawn;
using vellumar::kit::PoolSpawnOutcome;

inline std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path& file, const std::string& text, mode_t mode = 0600) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(file, static_cast<fs::perms>(mode));
}

inline mode_t modeOf(const fs::path& path) {
    struct ::stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

struct SpawnFolder {
    TempFolder tmp;
    fs::path pools = tmp / "claude-pools";
    fs::path spawn = PoolSpawn::directory(pools);

    SpawnFolder() {
        fs::create_directory(pools);
        PoolSpawn::ensurePrivateDirectory(spawn);
    }

    fs::path socket(const std::string& name = "tmux-main.sock") const { return pools / name; }

    // A request for a detached session on the socket; `more` follows "-d".
    json tmux(const std::string& socketPath, const std::vector<std::string>& more = {"-s", "main"},
              const std::string& program = "/usr/bin/tmux") const {
        std::vector<std::string> args{"-S", socketPath, "new-session", "-d"};
        args.insert(args.end(), more.begin(), more.end());
        return json{{"program", program}, {"args", args}, {"env", json::object()}};
    }

    // Writes NAME.request as the tool does.
    void request(const std::string& name, const std::string& text, mode_t mode = 0600) const {
        const fs::path hidden = spawn / ("." + name + ".writing");
        writeFile(hidden, text, mode);
        fs::rename(hidden, spawn / (name + ".request"));
    }
    void request(const std::string& name, const json& body) const { request(name, body.dump()); }

    std::optional<PoolSpawnOutcome> result(const std::string& name) const {
        const fs::path file = spawn / (name + ".result");
        if (!fs::exists(file)) return std::nullopt;
        return PoolSpawnOutcome::decode(slurp(file));
    }
};

inline PoolSpawnOutcome started(std::int32_t status) { return {true, status, std::nullopt, std::nullopt}; }
inline PoolSpawnOutcome refused(const std::string& text) { return {false, std::nullopt, "rejected: " + text, true}; }
inline PoolSpawnOutcome failed(const std::string& text) { return {false, std::nullopt, text, std::nullopt}; }

}  // namespace spawntest
