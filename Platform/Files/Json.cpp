/*
 * Turns a JSON value into text (indent -1 means a single line) and passes that text to
 * writeAtomically.
 */
#include "Platform/Files/Json.hpp"

namespace platform::files {

std::string sortedJson(const nlohmann::json& value, bool pretty) { return value.dump(pretty ? 2 : -1); }

void writeJsonAtomically(const Path& path, const nlohmann::json& value, mode_t mode, bool pretty) {
    writeAtomically(path, sortedJson(value, pretty), mode);
}

}  // namespace platform::files
