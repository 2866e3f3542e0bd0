#include "Vellumar/UnsyncedWork.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <unordered_map>

#include "filter/filter.hpp"
#include "state/state.hpp"

namespace vellumar::app {

namespace fs = std::filesystem;

namespace {

using Records = std::unordered_map<std::string, state::FileRecord>;

// Every record of the namespace's state databases; none when one cannot be read or holds uncommitted work.
std::optional<Records> syncedRecords(const fs::path& stateFolder) {
    Records records;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(stateFolder, ec))) return records;
    fs::recursive_directory_iterator it(stateFolder, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        if (it->path().extension() != ".sqlite" || !it->is_regular_file(ec)) continue;
        auto state = state::State::open_read_only(it->path());
        if (!state.ok()) return std::nullopt;
        auto count = state->uncommitted_local_changes();
        if (!count.ok() || *count > 0) return std::nullopt;
        auto files = state->all_files();
        if (!files.ok()) return std::nullopt;
        records.merge(*files);
    }
    if (ec) return std::nullopt;
    return records;
}

// Whether the record says the server has this file as it is on disk: committed, and the same size and
// modification time as when it was last in sync. Anything else (no record at all) is work the server lacks.
bool recordedAsSynced(const Records& records, const std::string& path, const struct stat& info) {
    auto found = records.find(path);
    if (found == records.end() || !found->second.file_id) return false;
    const state::FileRecord& record = found->second;
    if (!S_ISREG(info.st_mode)) return true;
    if (!record.materialized) return false;  // a placeholder has no bytes of its own on disk
    const std::int64_t mtime = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return record.base_size == static_cast<std::uint64_t>(info.st_size) && record.base_mtime == mtime;
}

bool holdsUnrecordedFiles(const fs::path& mirror, const std::string& ns, const Records& records,
                          const fs::path& stateFolder) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(mirror, ec))) return false;
    auto rules = filter::Filter::load_with(mirror, ns, filter::local_ignore(stateFolder, ns));
    if (!rules.ok()) return true;
    fs::recursive_directory_iterator it(mirror, ec), end;
    if (ec) return true;
    for (; it != end; it.increment(ec)) {
        if (ec) return true;
        struct stat info{};
        if (::lstat(it->path().c_str(), &info) != 0) return true;
        const std::string path = it->path().lexically_relative(mirror).generic_string();
        const bool folder = S_ISDIR(info.st_mode);
        if (rules->is_ignored(path, folder)) {
            if (folder) it.disable_recursion_pending();
            continue;
        }
        if (folder) continue;
        if (!recordedAsSynced(records, path, info)) return true;
    }
    return ec.operator bool();
}

}  // namespace

std::vector<std::string> namespacesWithUnsyncedWork(const kit::AppGroupLayout& layout) {
    std::vector<std::string> unsynced;
    for (const auto& ns : layout.namespacesOnDisk()) {
        const fs::path stateFolder = layout.state(ns);
        std::optional<Records> records = syncedRecords(stateFolder);
        if (!records || holdsUnrecordedFiles(layout.mirror(ns), ns, *records, stateFolder)) unsynced.push_back(ns);
    }
    return unsynced;
}

}  // namespace vellumar::app
