#pragma once
// The pool records' readers and writers over the engine's strict JSON layer, for the pool code that reads
// or writes records holding them (the router's reply).

#include <string>

#include "VellumarKit/Pools/PoolModels.hpp"
#include "json/read.hpp"

namespace vellumar::kit {

// Found by argument-dependent lookup from the generic readers.
Result<void> read_value(const ::json::Value& value, PoolSnapshot& out, const ::json::Path& path);

void writeSnapshot(std::string& out, const PoolSnapshot& snapshot);

}  // namespace vellumar::kit
