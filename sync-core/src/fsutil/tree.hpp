#pragma once
// Removing, copying and moving whole trees. Symbolic links inside a tree are handled as links: removed or
// copied as themselves, never followed.
#include <filesystem>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "fsutil/fd.hpp"

namespace fsutil {

// The entry names of an open folder (an O_PATH descriptor will do), "." and ".." left out, in listing order.
Result<std::vector<std::string>> list_names_at(int dir);

// Removes an item and, for a folder, everything in it. A missing item counts as removed.
Result<void> remove_tree(const std::filesystem::path& path);
Result<void> remove_tree_at(const At& item);

// Copies an item (a folder with everything in it, a link as a link, a file with its permission bits).
// The top-level call creates the missing parents of a folder destination (0777 before the umask).
Result<void> copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);
Result<void> copy_tree_at(const At& source, const At& destination);
// copy_tree_at that never replaces: the top item is made exclusively (mkdirat, O_EXCL, symlinkat), so an
// existing destination fails with EEXIST; when the copy fails after that, what it made is removed.
// `*arrived` tells whether the top item was made, also when it was removed again.
Result<void> copy_noreplace_at(const At& source, const At& destination, bool* arrived = nullptr);

// Creates the destination's missing parents, then renames. Only a rename refused because the two places are
// on different file systems (EXDEV) falls back to copy_tree and remove_tree; any other failure is returned,
// so a folder is never copied into itself.
Result<void> move_path(const std::filesystem::path& source, const std::filesystem::path& destination);
// The rename with the same fallback, for items under open directories (the destination's folder exists).
Result<void> move_at(const At& source, const At& destination);
// move_at that never replaces: an existing destination fails with EEXIST (renameat2 with RENAME_NOREPLACE).
// After EXDEV the copy makes its top item exclusively (mkdirat, O_EXCL, symlinkat) and, when the copy fails
// after that, removes what it made. `*arrived` tells whether anything reached the destination (the renamed
// item, or the copy's top item, also when it was removed again).
Result<void> move_noreplace_at(const At& source, const At& destination, bool* arrived = nullptr);

}  // namespace fsutil
