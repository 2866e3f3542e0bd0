#pragma once
// Which namespaces hold work the server lacks, so that sign-out keeps their sync state: a record with
// uncommitted local changes in a state database (read only; the application never writes an engine
// database), or a mirror file changed after the namespace's last report. What cannot be read counts as
// unsynced.

#include <string>
#include <vector>

#include "VellumarKit/Account/AppGroupLayout.hpp"

namespace vellumar::app {

std::vector<std::string> namespacesWithUnsyncedWork(const kit::AppGroupLayout& layout);

}  // namespace vellumar::app
