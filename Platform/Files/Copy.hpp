#pragma once
// Copying a regular file's bytes as cheaply as the file system allows: a clone (reflink) where the file system
// shares extents, else only the file's data ranges, so that holes stay holes. Failures throw FileError.

#include "Platform/Files/SharedFile.hpp"

namespace platform::files {

// Copies the bytes of the open descriptor `from` into the open, empty descriptor `to` (same size afterwards).
void copyBytes(int from, int to, const Path& what);

// Copies `from` to a new file `to` (mode 0600; it must not exist). Neither end is followed if it is a link.
void copyFile(const Path& from, const Path& to);

}  // namespace platform::files
