#pragma once
// Which namespaces hold work the server lacks, so that sign-out keeps their sync state: a record with
// uncommitted local changes in a state database (read only; the application never writes an engine
// database), or a mirror file that no committed record describes as it is on disk (not recorded at all, or
// of another size or modification time than when it was last in sync). Paths the sync rules ignore never
// sync and do not count. What cannot be read counts as unsynced.

#include <string>
#include <vector>

#include "VellumarKit/Account/AppGroupLayout.hpp"

namespace vellumar::app {

std::vector<std::string> namespacesWithUnsyncedWork(const kit::AppGroupLayout& layout);

}  // namespace vellumar::app
