#pragma once
// The device's identity: a UUID kept in the file "device" of a folder (the namespace's state folder).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace device {

// The id in the file "device" of `folder`, in hyphenated lower case. A missing, unreadable or damaged file is
// replaced by a new random id, written through a temporary file and one rename.
Result<std::string> load_or_create(const std::filesystem::path& folder);

// A UUID in any usual text form (32 hex digits, hyphenated, braced, "urn:uuid:"), white space around it
// allowed, as hyphenated lower case; none when it is not one.
std::optional<std::string> parse_uuid(std::string_view text);

}  // namespace device
