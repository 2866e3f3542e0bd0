/*
 * Builds two browser sign-in sheets out of shared parts, one for renewing an account's sign-in and
 * one for adding an account. Each shows either a waiting state or the choices, depending on the
 * store's waiting flag. A choice ends in one store call, reauthenticate or addAccount, whose
 * arguments say private window, browser id, profile or link only. Cancel in the waiting state only
 * ends the run, while Close also resets the store value the sheet is shown for. Actions hold the
 * store by reference, so it must outlive the sheets.
 */
#include "Vellumar/Pools/PoolSignIn.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "paths/nfc.hpp"

namespace vellumar::app {

using namespace platform::ui;
using kit::BrowserProfile;
using kit::PoolAccountSnapshot;

namespace {

// The id is what a click hands to the store, the label what the button shows. The desktop entries
// are file names looked up below the data folders; one hit is enough.
struct KnownBrowser {
    std::string_view id, label;
    std::array<std::string_view, 2> desktopEntries;  // empty: no Linux build
};

// The order here is the order of the buttons. Safari and Arc have no entry to look up, so this
// table never yields a button for them.
constexpr std::array<KnownBrowser, 6> knownBrowsers{{
    {"chrome", "Chrome", {"google-chrome.desktop", ""}},
    {"safari", "Safari", {"", ""}},
    {"brave", "Brave", {"brave-browser.desktop", ""}},
    {"arc", "Arc", {"", ""}},
    {"edge", "Edge", {"microsoft-edge.desktop", ""}},
    {"firefox", "Firefox", {"firefox.desktop", "firefox-esr.desktop"}},
}};

constexpr std::size_t shownProfiles = 6;

// Works byte by byte. The lambda takes an unsigned char because std::tolower is undefined for
// negative values other than EOF, and a plain char above 127 can be negative.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    auto begin = std::find_if_not(text.begin(), text.end(), blank);
    // The reverse search finds the last non-blank character, and base() points just behind it. For
    // text that is blank throughout, begin is the end of the string and end its start, so the
    // comparison below fails and the result is empty.
    auto end = std::find_if_not(text.rbegin(), text.rend(), blank).base();
    return begin < end ? std::string(begin, end) : std::string();
}

std::vector<std::string> searchFolders(const platform::process::Environment& environment) {
    auto it = environment.find("XDG_DATA_DIRS");
    // An unset and an empty variable both fall back to the default folders of the XDG base
    // directory specification.
    std::string dirs = it == environment.end() || it->second.empty() ? "/usr/local/share:/usr/share" : it->second;
    std::vector<std::string> out;
    std::size_t from = 0;
    // Splits at colons and drops empty parts: "/a::/b" gives "/a" and "/b". After the last part
    // the end of the string stands in for a colon, and stepping past it ends the loop.
    while (from <= dirs.size()) {
        std::size_t colon = dirs.find(':', from);
        if (colon == std::string::npos) colon = dirs.size();
        if (colon > from) out.push_back(dirs.substr(from, colon - from));
        from = colon + 1;
    }
    return out;
}

// The heading and the title of a waiting state, the same in both sign-in sheets.
Node WaitingState(bool usedClipboard, std::string instructions, Action cancel) {
    return VStack(Alignment::center, 12,
                  {ProgressView().regularSize(),
                   Text(usedClipboard ? "Sign-in link copied to your clipboard" : "Waiting for browser sign-in to complete…")
                       .font(Font::callout)
                       .weight(Weight::medium),
                   Text(std::move(instructions)).font(Font::caption).foreground(Color::secondary).centeredLines(),
                   Button("Cancel", std::move(cancel)).controlSize(ControlSize::small)})
        .fillWidth()
        .padding(Edges::vertical, 24);
}

// A detected profile's button: "browser · name" (with the "Match" badge when asked), the e-mail hint below,
// on a rounded fill of the colour at the opacity.
Node ProfileButton(const BrowserProfile& profile, bool match, Color fill, double opacity, Action action) {
    std::vector<Node> name{Text(profile.browser + " · " + profile.displayName)
                               .font(Font::caption)
                               .weight(Weight::medium)
                               .lineLimit(1)};
    if (match)
        // On its capsule, which the stack around it paints.
        name.push_back(HStack(Alignment::center, 0,
                              {Text("Match").font(Font::caption2).bold().foreground(Color::accent)})
                           .padding(Edges::horizontal, 5)
                           .padding(Edges::vertical, 1)
                           .background(Color::accent, 0.18, 999));
    std::vector<Node> lines{HStack(Alignment::center, 4, std::move(name))};
    if (profile.emailHint)
        lines.push_back(Text(*profile.emailHint).font(Font::caption2).foreground(Color::secondary).lineLimit(1));
    return Button(VStack(Alignment::leading, 2, std::move(lines))
                      .padding(8)
                      .fillWidth()
                      .background(fill, opacity, 8),
                  std::move(action))
        .buttonStyle(ButtonStyle::plain);
}

// "Detected Browser Profiles" over a grid of two columns holding a button for each of the first six
// profiles, keyed by the profile's id; nothing without profiles.
void appendProfiles(std::vector<Node>& items, std::vector<BrowserProfile> profiles,
                    const std::function<Node(const BrowserProfile&)>& button) {
    if (profiles.empty()) return;
    // The list is a copy, so cutting it leaves the caller's profiles alone. Profiles after the
    // sixth are not shown, which is why the order the caller passes matters.
    profiles.resize(std::min(profiles.size(), shownProfiles));
    items.push_back(Text("Detected Browser Profiles").font(Font::caption).bold().foreground(Color::secondary));
    items.push_back(Grid(2, 8, {ForEach(profiles, [](const BrowserProfile& p) { return p.id(); }, button)}));
}

}  // namespace

Node SheetHeader(std::string title, std::string caption, Action close) {
    return HStack(Alignment::center, 8,
                  {VStack(Alignment::leading, 2,
                          {Text(std::move(title)).font(Font::headline),
                           Text(std::move(caption)).font(Font::caption).foreground(Color::secondary)}),
                   Spacer(), Button("Close", std::move(close)).buttonStyle(ButtonStyle::borderless)});
}

std::vector<InstalledBrowserOption> installedBrowserOptions(const platform::process::Environment& environment) {
    // The default browser comes first and needs no lookup, so the list is never empty.
    std::vector<InstalledBrowserOption> options{{"default", "Default Browser"}};
    const auto folders = searchFolders(environment);
    for (const auto& browser : knownBrowsers) {
        bool installed = false;
        // Either desktop entry counts: Firefox is found as firefox.desktop or firefox-esr.desktop.
        // Empty entries are skipped, since joining one to the path would test the applications
        // folder itself.
        for (const auto& entry : browser.desktopEntries) {
            if (entry.empty()) continue;
            for (const auto& folder : folders) {
                // With an error code the lookup reports failure instead of throwing; a folder that
                // cannot be examined counts as not holding the entry.
                std::error_code ignored;
                if (std::filesystem::exists(std::filesystem::path(folder) / "applications" / entry, ignored))
                    installed = true;
            }
        }
        // Added after the folders have been searched, so a browser found in two of them still gets
        // one button.
        if (installed) options.push_back({std::string(browser.id), std::string(browser.label)});
    }
    return options;
}

Node BrowserChoiceStrip(std::function<void(const std::string&)> onSelect,
                        const std::vector<InstalledBrowserOption>& browsers) {
    // The builder refers to the onSelect parameter, so it must have run before this function
    // returns; each button then keeps its own copy of the callback and the id.
    Node buttons = ForEach(
        browsers, [](const InstalledBrowserOption& option) { return option.id; },
        [&onSelect](const InstalledBrowserOption& option) {
            return Button(option.label, [onSelect, id = option.id] { onSelect(id); })
                .controlSize(ControlSize::small)
                .fillWidth();
        });
    return VStack(Alignment::leading, 6,
                  {Text("Or Open in Browser").font(Font::caption).bold().foreground(Color::secondary),
                   AdaptiveGrid(105, 6, 6, {std::move(buttons)})});
}

std::vector<BrowserProfile> sortedProfiles(const PoolAccountSnapshot& account,
                                           const std::vector<BrowserProfile>& profiles) {
    const std::string key = lower(trimmed(account.email));
    // Without an address there is nothing to match, so the given order is kept and the names are
    // not sorted either.
    if (key.empty()) return profiles;
    auto matches = [&](const BrowserProfile& p) { return p.emailHint && lower(*p.emailHint) == key; };
    std::vector<BrowserProfile> sorted = profiles;
    // Matching profiles come first, then names in order: if the account's address fits "Work", the
    // profiles Beta, Work, Alpha become Work, Alpha, Beta. Profiles equal in both respects keep
    // their given order, so their buttons do not change places between builds.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const BrowserProfile& a, const BrowserProfile& b) {
        bool am = matches(a), bm = matches(b);
        if (am != bm) return am;
        // NFC gives composed and decomposed spellings of an accented letter the same form, so they
        // sort together. Letter case is not folded here.
        return paths::to_nfc(a.displayName) < paths::to_nfc(b.displayName);
    });
    return sorted;
}

bool matchesAccount(const PoolAccountSnapshot& account, const BrowserProfile& profile) {
    // The empty address is ruled out first, because it would otherwise equal an empty hint. A
    // profile without a hint never matches.
    return !account.email.empty() && profile.emailHint && lower(*profile.emailHint) == lower(account.email);
}

Node PoolReauthSheet(kit::PoolStore& store, const PoolAccountSnapshot& account,
                     const platform::process::Environment& environment) {
    std::vector<Node> items;
    items.push_back(SheetHeader("Sign In to " + account.label,
                           account.email.empty() ? "Choose which browser or profile to use" : account.email,
                           [&store] {
                               // The waiting state's Cancel button does only this first step;
                               // Close also clears the target, the account the sheet is for.
                               store.cancelReauth();
                               store.reauthTarget = std::nullopt;
                           }));
    // The buttons below each fill in one of the four choices: a private window, a browser id, a
    // profile or the link alone. The account is copied, because the buttons can be clicked after
    // the parameter is gone.
    auto reauth = [&store, account](bool incognito, std::optional<std::string> browser,
                                    std::optional<BrowserProfile> profile, bool printLink) {
        store.reauthenticate(account.id, incognito, browser, profile, printLink);
    };
    // The waiting state replaces the choices, so a second sign-in cannot be started from this
    // sheet's buttons while one is waiting.
    if (store.reauthWaiting) {
        const bool clipboard = store.reauthUsedClipboard;
        std::string instructions =
            clipboard ? "Paste the copied link into any browser window on this Mac and authorize " + account.label +
                            ". Vellumar detects completion automatically — no code to copy or paste."
                      : "Finish signing in to " + account.label +
                            " in the browser window. Vellumar detects completion automatically — no code to copy or "
                            "paste.";
        items.push_back(WaitingState(clipboard, std::move(instructions), [&store] { store.cancelReauth(); }));
    } else {
        if (const auto& error = store.reauthError.get())
            items.push_back(Text(*error).font(Font::caption).foreground(Color::red));
        items.push_back(Text("Choose which browser or profile to open — sign-in completes automatically with no code "
                             "to copy:")
                            .font(Font::caption)
                            .foreground(Color::secondary));
        // Sorted before the cut to six, so a matching profile moves to the front even if it was
        // far down the store's list.
        appendProfiles(items, sortedProfiles(account, store.browserProfiles), [&](const BrowserProfile& p) {
            const bool match = matchesAccount(account, p);
            return ProfileButton(p, match, match ? Color::accent : Color::secondary, match ? 0.08 : 0.12,
                                 [reauth, p] { reauth(false, std::nullopt, p, false); });
        });
        items.push_back(BrowserChoiceStrip(
            [reauth](const std::string& id) { reauth(false, id, std::nullopt, false); },
            installedBrowserOptions(environment)));
        items.push_back(HStack(Alignment::center, 8,
                               {Button("Open in Incognito / Private Window",
                                       [reauth] { reauth(true, std::nullopt, std::nullopt, false); })
                                    .fillWidth(),
                                Button("Copy Sign-In Link", [reauth] { reauth(false, std::nullopt, std::nullopt, true); })
                                    .fillWidth()})
                            .equalWidths());
    }
    // However the sheet goes, a run still waiting ends with it.
    return VStack(Alignment::leading, 14, std::move(items)).padding(20).width(480).whenDisappearing([&store] {
        // The flag is read when the sheet goes, not when it was built, so a run started in between
        // is noticed, and nothing is cancelled when none is waiting.
        if (store.reauthWaiting) store.cancelReauth();
    });
}

namespace {
// The draft of the new account. The name may stay empty. Both values live outside the built nodes,
// so they survive the switch to the waiting state and back.
struct AddAccountState {
    std::string name;
    std::string color = "emerald";
};
}  // namespace

Node PoolAddAccountSheet(kit::PoolStore& store, BuildContext& context, const std::string& sheetIdentity,
                         const platform::process::Environment& environment) {
    // Held by pointer so that an action still queued when the sheet goes keeps its state alive.
    auto state = context.state.of<std::shared_ptr<AddAccountState>>(sheetIdentity + "/add-account",
                                                                    [] { return std::make_shared<AddAccountState>(); });
    std::vector<Node> items;
    items.push_back(SheetHeader("Add Claude Account to Pool", "Credentials stay strictly local in macOS Keychain", [&store] {
        store.cancelAddAccount();
        store.showAddAccount = false;
    }));
    // Name and colour are read through the shared pointer at the click, so the latest input is
    // used even if the button comes from an earlier build.
    auto add = [&store, state](bool incognito, std::optional<std::string> browser, std::optional<BrowserProfile> profile,
                               bool printLink) {
        store.addAccount(state->name, state->color, incognito, browser, profile, printLink);
    };
    // Shared by the duplicate hint's retry button and the recommended button, so both start the
    // same kind of run with the entered name and colour.
    auto incognito = [add] { add(true, std::nullopt, std::nullopt, false); };
    if (store.addAccountWaiting) {
        const bool clipboard = store.addAccountUsedClipboard;
        items.push_back(WaitingState(
            clipboard,
            clipboard ? "Paste the copied link into any browser window on this Mac and authorize your secondary Claude "
                        "account. Vellumar detects completion automatically — no code to copy or paste."
                      : "Finish logging in with the secondary Claude account in the browser window. Vellumar detects "
                        "completion automatically — no code to copy or paste.",
            [&store] { store.cancelAddAccount(); }));
    } else {
        if (const auto& hint = store.addAccountDuplicateHint.get())
            items.push_back(VStack(Alignment::leading, 8,
                                   {Label("Duplicate Account Detected", "exclamationmark.triangle.fill")
                                        .font(Font::caption)
                                        .bold()
                                        .foreground(Color::orange),
                                    Text(*hint).font(Font::caption).foreground(Color::secondary),
                                    Button("Retry in Incognito Window", incognito)
                                        .buttonStyle(ButtonStyle::borderedProminent)
                                        .controlSize(ControlSize::small)})
                                .padding(10)
                                .fillWidth()
                                .background(Color::orange, 0.12, 8));
        if (const auto& error = store.addAccountError.get())
            items.push_back(Text(*error).font(Font::caption).foreground(Color::red));
        Node swatches = ForEach(
            kit::poolColorChoices, [](std::string_view name) { return std::string(name); },
            [&](std::string_view name) {
                return Circle()
                    .fill(kit::poolColor(name))
                    .stroke(Color::primary, name == state->color ? 2 : 0)
                    .frame(16, 16)
                    .onTap([state, &context, chosen = std::string(name)] {
                        // The action owns its colour name as a string, because the builder's
                        // argument is only a view. The ring moves to the new swatch with the build
                        // that follows stateChanged.
                        state->color = chosen;
                        context.stateChanged();
                    });
            });
        items.push_back(HStack(Alignment::center, 10,
                               {TextField("Optional nickname (e.g. Work Overflow)", state->name,
                                          [state, &context](const std::string& text) {
                                              state->name = text;
                                              context.stateChanged();
                                          })
                                    .bordered()
                                    .placeholder(),
                                HStack(Alignment::center, 5, {std::move(swatches)})}));
        items.push_back(Text("Pick Incognito or a separate browser profile so you don't overwrite your primary Claude tab:")
                            .font(Font::caption)
                            .foreground(Color::secondary));
        items.push_back(Button(HStack(Alignment::center, 8,
                                      {VStack(Alignment::leading, 2,
                                              {Text("Open in Incognito / Private Window (Recommended)")
                                                   .font(Font::callout)
                                                   .weight(Weight::semibold),
                                               Text("Clean session — never collides with your primary Claude tab")
                                                   .font(Font::caption)
                                                   .foreground(Color::white)
                                                   .opacity(0.85)}),
                                       Spacer(), Image("arrow.up.right.square")})
                                   .padding(10)
                                   .fillWidth(),
                               incognito)
                            .buttonStyle(ButtonStyle::borderedProminent)
                            .fillWidth());
        // A new account has no address to compare with, so the profiles keep the store's order, no
        // badge is shown and the fill is neutral.
        appendProfiles(items, store.browserProfiles, [&](const BrowserProfile& p) {
            return ProfileButton(p, false, Color::quaternary, 0.45, [add, p] { add(false, std::nullopt, p, false); });
        });
        items.push_back(BrowserChoiceStrip([add](const std::string& id) { add(false, id, std::nullopt, false); },
                                           installedBrowserOptions(environment)));
        // Only the link flag is set here, so the store receives neither a browser nor a profile.
        items.push_back(Button("Print / Copy Sign-In Link Instead", [add] { add(false, std::nullopt, std::nullopt, true); })
                            .fillWidth());
    }
    // However the sheet goes, a run still waiting ends with it.
    return VStack(Alignment::leading, 14, std::move(items)).padding(20).width(480).whenDisappearing([&store] {
        if (store.addAccountWaiting) store.cancelAddAccount();
    });
}

}  // namespace vellumar::app
