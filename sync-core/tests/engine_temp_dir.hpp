#pragma once
// The engine tests' name for the shared per-test temporary folder.
#include "fsutil_temp_dir.hpp"

namespace engine::testing {
using ::TempDir;
}  // namespace engine::testing
