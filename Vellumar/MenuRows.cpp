#include "Vellumar/MenuRows.hpp"

#include "Platform/Net/Url.hpp"

#ifndef VL_WEB_URL
#error "VL_WEB_URL is set by the build"
#endif

namespace vellumar::app {

using namespace platform::ui;

Node LoginItemRow(AppModel& model, PlatformActions& platform) {
    // No settings pane on Linux: "Allow…" opens where login items are managed.
    Node button = model.loginNeedsApproval ? Button("Allow…", [&platform] { platform.openSettingsPane(); })
                                           : Button(model.loginToggleTitle, [&model] {
                                                 model.loginItem().toggle();
                                                 model.refreshLoginItem();
                                             });
    return HStack(Alignment::center, 8,
                  {Text(model.loginLine).font(Font::caption).foreground(Color::secondary).wrapping(), Spacer(),
                   std::move(button).font(Font::caption)});
}

Node UpdateBlock(const Updater& updater, PlatformActions& platform) {
    const auto& status = updater.status();
    bool ready = status.kind() == kit::UpdateStatus::Kind::ready;
    auto note = status.note();
    auto title = status.installTitle();
    Node install = ready && title ? Button(*title, [&updater] {
                                        if (updater.installNow()) updater.installNow()();
                                    })
                                  : Group();
    Node check = Button("Check for Updates…", [&updater, &platform] {
                     auto* controller = updater.controller();
                     if (!controller) return;
                     platform.activate();
                     controller->checkForUpdates();
                 }).disabledIf(!status.canCheck(updater.updaterAllows()));
    return Group({note ? Label(*note, ready ? "arrow.down.circle.fill" : "info.circle").font(Font::caption).wrapping()
                       : Group(),
                  HStack(Alignment::center, 8, {std::move(install), std::move(check)})});
}

std::string createAccountURL() {
    std::string site = VL_WEB_URL;
    while (!site.empty() && site.back() == '/') site.pop_back();
    return site + "/login";
}

Node CreateAccountButton(PlatformActions& platform, std::string url) {
    return Button("Create an account…", [&platform, url = std::move(url)] {
        if (platform::net::Url::parse(url)) platform.openURL(url);
    });
}

}  // namespace vellumar::app
