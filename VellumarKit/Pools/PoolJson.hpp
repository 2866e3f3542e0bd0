#pragma once
// What the pool code shares in reading outside texts: the records' readers and writers over the engine's
// strict JSON layer, and the trimming of the tool's messages.

#include <string>
#include <string_view>

#include "VellumarKit/Pools/PoolModels.hpp"
#include "json/read.hpp"

namespace vellumar::kit {

// Found by argument-dependent lookup from the generic readers.
Result<void> read_value(const ::json::Value& value, PoolSnapshot& out, const ::json::Path& path);

void writeSnapshot(std::string& out, const PoolSnapshot& snapshot);

// One JSON text, parsed; throws PoolDecodingError.
::json::Value parsedJSON(std::string_view text);
// Throws PoolDecodingError with the reader's text when the read failed.
void decoded(const Result<void>& read);

// The text without white space and line breaks at either end.
std::string trimmed(std::string_view text);

}  // namespace vellumar::kit
