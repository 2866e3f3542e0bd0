/*
 * Builds the panel rows that need no state of their own, plus the account address and the runner
 * colours. Each function reads current values once to make its nodes, and the callbacks it
 * attaches look up what may have changed, such as the updater's controller, when they are clicked.
 * Optional parts are either not appended or replaced by an empty Group, so callers can add the
 * result without testing it.
 */
#include "Vellumar/MenuRows.hpp"

#include "Platform/Net/Url.hpp"
#include "VellumarKit/Setup/MenuStatus.hpp"

#ifndef VL_WEB_URL
#error "VL_WEB_URL is set by the build"
#endif

namespace vellumar::app {

using namespace platform::ui;

// Lines go from connection to locations, notices, error message and the missing-tool warning; the
// first and the last two are added only when they apply.
Node StatusLines(const AppModel& model) {
    std::vector<Node> lines;
    if (auto push = kit::MenuStatus::connection(model.pushState, model.needsUserApproval))
        lines.push_back(Label(push->title, push->symbol).font(Font::caption));
    // Rows are keyed by the location's `ns`, not by its displayed name, so a change of name leaves
    // the key alone.
    lines.push_back(ForEach(
        model.domains.get(), [](const AppModel::DomainLine& domain) { return domain.ns; },
        [](const AppModel::DomainLine& domain) {
            return VStack(Alignment::leading, 2,
                          {Text(domain.name).font(Font::caption).bold(),
                           Text(domain.line).font(Font::caption).foreground(Color::secondary).lineLimit(3)});
        }));
    // A notice has no identifier besides its text, so the text is the key, and reworded notices
    // count as new rows.
    lines.push_back(ForEach(
        model.notices.get(), [](const std::string& notice) { return notice; },
        [](const std::string& notice) { return Label(notice, "info.circle").font(Font::caption).wrapping(); }));
    if (model.message->has_value())
        lines.push_back(Text(*model.message.get()).font(Font::caption).foreground(Color::red).lineLimit(4).selectable());
    if (!model.cliPath->has_value())
        lines.push_back(Group({Divider(), Label("vl CLI will be installed during setup", "exclamationmark.triangle")
                                              .font(Font::caption)}));
    return Group(std::move(lines));
}

Node PoolSection(const PoolMenuSectionSlot& section, kit::PoolStore& store, BuildContext& context,
                 PlatformActions& platform) {
    if (!section) return Group();
    return section(store, [&context, &platform] {
        // Without a window opener the request still activates the application.
        if (context.environment.openWindow) context.environment.openWindow("ai-accounts");
        platform.activate();
    });
}

Node LoginItemRow(AppModel& model, PlatformActions& platform) {
    // No settings pane on Linux: "Allow…" opens where login items are managed.
    Node button = model.loginNeedsApproval ? Button("Allow…", [&platform] { platform.openSettingsPane(); })
                                           : Button(model.loginToggleTitle, [&model] {
                                                 // The refresh follows the toggle so that the line
                                                 // and the button title are updated from the state
                                                 // after the change, including when the toggle had no
                                                 // effect.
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
    // Both tests are needed: the title is optional and may only be read when present. The callback
    // asks for the install action again at click time, since it may be empty by then; the second
    // pair of parentheses runs it.
    Node install = ready && title ? Button(*title, [&updater] {
                                        if (updater.installNow()) updater.installNow()();
                                    })
                                  : Group();
    Node check = Button("Check for Updates…", [&updater, &platform] {
                     // The disabled state was settled when the row was built, so the controller is
                     // checked again here, and a null one ends the click before the application is
                     // activated.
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
    // Trailing slashes are removed before the path is added, so a setting that ends in "/" or "//"
    // still gives exactly one slash before "login".
    std::string site = VL_WEB_URL;
    while (!site.empty() && site.back() == '/') site.pop_back();
    return site + "/login";
}

// The address is moved into the callback, which owns it from then on. Parsing only serves as a
// check at click time; the original text is what gets opened.
Node CreateAccountButton(PlatformActions& platform, std::string url) {
    return Button("Create an account…", [&platform, url = std::move(url)] {
        if (platform::net::Url::parse(url)) platform.openURL(url);
    });
}

// The variant holds one alternative at a time, so the order of the tests doesn't matter. A newly
// added phase gets the secondary colour until it has a test here.
Color runnerPhaseColor(const kit::RunnerPhase& phase) {
    using P = kit::RunnerPhase;
    if (std::holds_alternative<P::RunningJob>(phase.value)) return Color::blue;
    if (std::holds_alternative<P::Failed>(phase.value)) return Color::red;
    if (std::holds_alternative<P::Idle>(phase.value)) return Color::green;
    if (std::holds_alternative<P::PausedBattery>(phase.value)) return Color::orange;
    return Color::secondary;  // preparing, stopped, stopping
}

}  // namespace vellumar::app
