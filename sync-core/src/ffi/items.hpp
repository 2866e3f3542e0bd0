#pragma once
// Items of the C interface's JSON from file records of the state.
#include <vector>

#include "json/engine_output.hpp"
#include "state/records.hpp"

namespace ffi {

json::ItemJson item_from_record(const state::FileRecord& record);
std::vector<json::ItemJson> items_from_records(const std::vector<state::FileRecord>& records);

}  // namespace ffi
