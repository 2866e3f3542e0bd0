#pragma once
// The sheet that turns the unified Claude pool on, in three steps: the Chat Hub account, extra paid accounts,
// and the workspace folder that the tool's set-up is given. Its step and the typed workspace live in view
// state under the sheet's identity, so they survive moves between the steps and go with the sheet.

#include <string>
#include <string_view>

#include "Platform/UI/Host.hpp"
#include "Platform/UI/Node.hpp"
#include "VellumarKit/Pools/PoolStore.hpp"

namespace vellumar::app {

// Claude's coding page in the browser, as step 1 names it: the host of Claude's web interface, then "/code",
// without a scheme.
inline constexpr std::string_view claudeCodeWebAddress = "claude.ai/code";

// The sheet's content (460 points wide). sheetIdentity is the identity of the sheet it is presented in; the
// workspace starts as the user's real home folder followed by "/vl".
platform::ui::Node PoolOnboardingSheet(kit::PoolStore& store, platform::ui::BuildContext& context,
                                       const std::string& sheetIdentity);

}  // namespace vellumar::app
