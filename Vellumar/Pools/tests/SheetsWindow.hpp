#pragma once
// A test window that presents the pool sheets as the pools window does: onboarding while the store's
// showOnboarding holds, adding an account while showAddAccount holds, signing in again while reauthTarget
// holds an account (keyed by its id); each dismissal writes the flag back. The window's own button calls
// behind, so a test can tell whether a click got past a sheet.

#include <string>

#include "Platform/Process/Process.hpp"
#include "Platform/UI/Host.hpp"
#include "Vellumar/Pools/PoolOnboardingSheet.hpp"
#include "Vellumar/Pools/PoolSignIn.hpp"

namespace poolsheets {

inline const std::string onboardingSheet = "pool-onboarding";
inline const std::string addAccountSheet = "pool-add-account";

inline platform::ui::Node SheetsWindow(vellumar::kit::PoolStore& store, platform::ui::BuildContext& context,
                                       const platform::process::Environment& browsers,
                                       platform::ui::Action behind = [] {}) {
    namespace ui = platform::ui;
    namespace app = vellumar::app;
    ui::Node window = ui::VStack(ui::Alignment::leading, 8,
                                 {ui::Text("AI Accounts").font(ui::Font::headline),
                                  ui::Button("Behind the sheet", std::move(behind)), ui::Text("A window under its sheets")})
                          .padding(20)
                          .width(600);
    if (store.showOnboarding)
        std::move(window).sheet(onboardingSheet, app::PoolOnboardingSheet(store, context, onboardingSheet),
                                         [&store] { store.showOnboarding = false; });
    if (store.showAddAccount)
        std::move(window).sheet(addAccountSheet,
                                         app::PoolAddAccountSheet(store, context, addAccountSheet, browsers),
                                         [&store] { store.showAddAccount = false; });
    if (const auto& target = store.reauthTarget.get())
        std::move(window).sheet("pool-reauth-" + target->id, app::PoolReauthSheet(store, *target, browsers),
                                         [&store] { store.reauthTarget = std::nullopt; });
    return window;
}

}  // namespace poolsheets
