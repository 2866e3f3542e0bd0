/*
 * Searches the PATH folders in order and returns the first entry this process may execute; an
 * empty result means that none was found.
 */
#include "Platform/UI/Qt/testing/Programs.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace platform::ui::qt::testing {

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        // An empty PATH entry stands for the current folder.
        std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

}  // namespace platform::ui::qt::testing
