#include "Vellumar/UnsyncedWork.hpp"

#include <optional>
#include <system_error>

#include "VellumarKit/Engine/StatusFile.hpp"
#include "state/state.hpp"

namespace vellumar::app {

namespace fs = std::filesystem;

namespace {

bool hasUncommittedRecords(const fs::path& stateFolder) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(stateFolder, ec))) return false;
    fs::recursive_directory_iterator it(stateFolder, ec), end;
    if (ec) return true;
    for (; it != end; it.increment(ec)) {
        if (ec) return true;
        if (it->path().extension() != ".sqlite" || !it->is_regular_file(ec)) continue;
        auto state = state::State::open_read_only(it->path());
        if (!state.ok()) return true;
        auto count = state->uncommitted_local_changes();
        if (!count.ok() || *count > 0) return true;
    }
    return ec.operator bool();
}

bool changedAfter(const fs::path& mirror, const std::optional<kit::StatusFile::Date>& at) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(mirror, ec))) return false;
    fs::recursive_directory_iterator it(mirror, ec), end;
    if (ec) return true;
    for (; it != end; it.increment(ec)) {
        if (ec) return true;
        const fs::file_status status = it->symlink_status(ec);
        if (ec) return true;
        if (fs::is_directory(status)) continue;
        if (!at) return true;  // files with no report at all
        const auto written = fs::last_write_time(it->path(), ec);
        if (ec) return true;
        if (std::chrono::file_clock::to_sys(written) > *at) return true;
    }
    return ec.operator bool();
}

}  // namespace

std::vector<std::string> namespacesWithUnsyncedWork(const kit::AppGroupLayout& layout) {
    std::vector<std::string> unsynced;
    for (const auto& ns : layout.namespacesOnDisk()) {
        std::optional<kit::StatusFile::Date> at;
        if (auto status = kit::StatusFile::load(layout.status(ns))) at = status->at;
        if (hasUncommittedRecords(layout.state(ns)) || changedAfter(layout.mirror(ns), at)) unsynced.push_back(ns);
    }
    return unsynced;
}

}  // namespace vellumar::app
