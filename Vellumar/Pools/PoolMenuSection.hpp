#pragma once
// The menu's pool block: while the pool is not set up, a card that offers the set-up; once it is, the pool
// card (status, headroom, the capacity bar, a sign-in warning, up to five account rows with a pause button
// each, the last failover), the copy and add buttons and the button that opens "AI Accounts". It keeps no
// state: everything comes from the store's published values, and every control calls the store (and then
// openPoolsWindow where the control leads into the window).

#include <cstdint>
#include <functional>
#include <vector>

#include "Platform/UI/Node.hpp"
#include "VellumarKit/Pools/PoolModels.hpp"
#include "VellumarKit/Pools/PoolStore.hpp"

namespace vellumar::app {

platform::ui::Node PoolMenuSection(kit::PoolStore& store, std::function<void()> openPoolsWindow);

// One segment per account that serves inference (inference accounts, and the hub when it is used for
// inference), filled in the account's colour by its five-hour headroom; empty for a paused or signed-out
// account or one at or above the soft threshold. Without such accounts it shows nothing.
platform::ui::Node SegmentedPoolCapacityBar(const std::vector<kit::PoolAccountSnapshot>& accounts,
                                            std::uint8_t softThreshold);

}  // namespace vellumar::app
