#pragma once
// The detector of the `vl` command-line tool. Only the home folder lookup lives here so far.

#include <string>

namespace vellumar::kit {

// The process's home folder: $HOME when set and not empty, else the password entry's, else "/".
std::string homeDirectory();

struct CLIDetector {
    // The user's real home folder: the home of the current user id's password entry, or homeDirectory() when
    // there is no entry or it has no home folder.
    static std::string realHome();
};

}  // namespace vellumar::kit
