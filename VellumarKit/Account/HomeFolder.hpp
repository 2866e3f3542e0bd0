#pragma once
// The process's home folder, and the one the password database gives for the current user id.

#include <string>

namespace vellumar::kit {

// The process's home folder: $HOME when set and not empty, else the password entry's, else "/".
std::string homeDirectory();

// The home folder of the current user id's password entry; empty when there is no entry or it names none.
std::string passwordDatabaseHome();

}  // namespace vellumar::kit
