#pragma once
// The two sign-in sheets, adding an account and signing one in again (choosing and waiting states), and what
// they share: the installed browsers the tool can open the sign-in page in, the strip of their buttons, and
// the order of the detected profiles for an account.

#include <functional>
#include <string>
#include <vector>

#include "Platform/Process/Process.hpp"
#include "Platform/UI/Host.hpp"
#include "Platform/UI/Node.hpp"
#include "VellumarKit/Pools/BrowserProfile.hpp"
#include "VellumarKit/Pools/PoolModels.hpp"
#include "VellumarKit/Pools/PoolStore.hpp"

namespace vellumar::app {

struct InstalledBrowserOption {
    std::string id;  // handed to the tool; "default" for the system's default browser
    std::string label;
    bool operator==(const InstalledBrowserOption&) const = default;
};

// The header of the pool sheets: the title (headline) over a caption, and a borderless "Close" at the end.
platform::ui::Node SheetHeader(std::string title, std::string caption, platform::ui::Action close);

// "Default Browser", then each known browser that is installed, in the table's order (Chrome, Safari, Brave,
// Arc, Edge, Firefox). Installed means one of its desktop entries lies in the "applications" folder of an
// entry of XDG_DATA_DIRS (default "/usr/local/share:/usr/share"); the user's own folder does not count, and
// Safari and Arc, which have no Linux build, never are. Never fails.
std::vector<InstalledBrowserOption> installedBrowserOptions(
    const platform::process::Environment& environment = platform::process::currentEnvironment());

// "Or Open in Browser" over an adaptive grid of one button per option; a button calls onSelect with its id.
platform::ui::Node BrowserChoiceStrip(std::function<void(const std::string&)> onSelect,
                                      const std::vector<InstalledBrowserOption>& browsers);

// The profiles for signing the account in again: those whose e-mail hint equals the account's e-mail
// (trimmed, any case) first, then by display name (code points of the canonical form); ties keep the store's
// order. An account without an e-mail keeps the store's order.
std::vector<kit::BrowserProfile> sortedProfiles(const kit::PoolAccountSnapshot& account,
                                                const std::vector<kit::BrowserProfile>& profiles);
// Whether the profile's button carries "Match": the account's e-mail (untrimmed) equals its hint, any case.
bool matchesAccount(const kit::PoolAccountSnapshot& account, const kit::BrowserProfile& profile);

// The content of the sheet that signs the account in again (480 points wide); when it goes while a run
// waits, the run is cancelled.
platform::ui::Node PoolReauthSheet(kit::PoolStore& store, const kit::PoolAccountSnapshot& account,
                                   const platform::process::Environment& environment =
                                       platform::process::currentEnvironment());

// The content of the sheet that adds an account (480 points wide). The nickname and the colour ("emerald" at
// first) live in view state under sheetIdentity, the identity of the sheet it is presented in; when the sheet
// goes while a run waits, the run is cancelled.
platform::ui::Node PoolAddAccountSheet(kit::PoolStore& store, platform::ui::BuildContext& context,
                                       const std::string& sheetIdentity,
                                       const platform::process::Environment& environment =
                                           platform::process::currentEnvironment());

}  // namespace vellumar::app
