#pragma once
// A temporary home for the account tests: a fresh folder (traversable by every user, so that tests running a
// child as nobody can reach it) and small file helpers. umask is 022 while it lives.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Platform/tests/TempFolder.hpp"

namespace fs = std::filesystem;

class TempHome {
public:
    TempHome() : previousUmask_(::umask(022)) { ::chmod(temp_.path().c_str(), 0755); }
    ~TempHome() { ::umask(previousUmask_); }
    const fs::path& path() const { return temp_.path(); }
    fs::path operator/(const std::string& name) const { return temp_.path() / name; }

private:
    TempFolder temp_;
    mode_t previousUmask_;
};

inline void put(const fs::path& file, const std::string& bytes = "x") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

inline std::string get(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// The permission bits of the file or folder itself (-1 when missing).
inline int modeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
}
