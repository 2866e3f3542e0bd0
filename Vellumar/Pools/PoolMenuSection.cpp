/*
 * Turns the store's current snapshot into the menu's node tree, and clicks back into store calls.
 * PoolMenuSection picks between the set-up card and the installed layout; PoolCard then builds the
 * status line, SegmentedPoolCapacityBar and the AccountRow nodes from the same snapshot, so they
 * agree within one build. Button actions run after the build has returned, so they copy the ids,
 * accounts and callbacks they need and hold only the store by reference: the store must outlive
 * the nodes. Where a click also opens the window, the store is called first.
 */
#include "Vellumar/Pools/PoolMenuSection.hpp"

#include <algorithm>
#include <string>

namespace vellumar::app {

using namespace platform::ui;
using kit::PoolAccountSnapshot;

namespace {

// Limits the account rows only; the capacity bar and the account total in the headline still cover
// accounts beyond the fifth.
constexpr std::size_t shownRows = 5;

// The frame both cards share.
Node card(Node content) {
    return std::move(content).padding(10).background(Color::quaternary, 0.45, 8);
}

Node SetUpCard(kit::PoolStore& store, const std::function<void()>& openPoolsWindow) {
    return card(VStack(
        Alignment::leading, 6,
        {HStack(Alignment::center, 8,
                {Label("AI Account Pools", "sparkles").font(Font::caption).bold(), Spacer(),
                 Text("Not set up").font(Font::caption2).foreground(Color::secondary)}),
         Text("Pool multiple paid Claude accounts under one unified chat environment with automatic failover.")
             .font(Font::caption)
             .foreground(Color::secondary)
             .wrapping(),
         Button("Set up Unified Pool…",
                [&store, openPoolsWindow] {
                    store.showOnboarding = true;
                    openPoolsWindow();
                })
             .buttonStyle(ButtonStyle::borderedProminent)
             .controlSize(ControlSize::small)}));
}

// Takes the share used, not the share left. The higher limit is tested first, because 97 would
// also pass the test for 75: 95 and above give red, 94 and 75 orange, 74 green.
Color usageTint(std::uint8_t fiveHourPct) {
    if (fiveHourPct >= 95) return Color::red;
    if (fiveHourPct >= 75) return Color::orange;
    return Color::green;
}

Node AccountRow(kit::PoolStore& store, const PoolAccountSnapshot& account) {
    const bool paused = account.state == kit::PoolAccountState::paused;
    std::vector<Node> line;
    line.push_back(Circle().fill(kit::poolColor(account.color)).frame(6, 6));
    line.push_back(Text(account.label).font(Font::caption).weight(Weight::medium).lineLimit(1));
    if (account.role == kit::PoolAccountRole::control)
        line.push_back(Image("star.fill").fontSize(8).foreground(Color::accent).help("Chat Hub account"));
    line.push_back(Spacer());
    line.push_back(Text(std::to_string(account.fiveHourPct) + "%")
                       .font(Font::caption2)
                       .monospacedDigits()
                       .foreground(Color::secondary));
    // Title and request both follow the row's state as the snapshot shows it.
    line.push_back(Button(paused ? "Resume" : "Pause",
                          [&store, id = account.id, paused] {
                              // Resuming asks for active, whatever state the account had before it
                              // was paused.
                              store.setAccountState(id, paused ? kit::PoolAccountState::active
                                                               : kit::PoolAccountState::paused);
                          })
                       .buttonStyle(ButtonStyle::borderless)
                       .font(Font::caption2)
                       .foreground(Color::secondary));
    // This bar grows with use, the opposite of the capacity bar: at 80 it is four fifths full and
    // orange, while the same account's capacity segment is at most one fifth full.
    return VStack(Alignment::leading, 3,
                  {HStack(Alignment::center, 6, std::move(line)),
                   ProgressBar(account.fiveHourPct, 100).tint(usageTint(account.fiveHourPct)).scaleY(0.7)});
}

Node PoolCard(kit::PoolStore& store, const kit::PoolSnapshot& snapshot, const std::function<void()>& openPoolsWindow) {
    std::vector<Node> items;
    // With a combined headroom of 40 and two of three accounts ready this reads "40% left · 2/3".
    // Readiness is counted at the store's current time, and the total includes a hub account that
    // the capacity bar leaves out.
    const std::string headroom = std::to_string(snapshot.combinedHeadroom) + "% left · " +
                                 std::to_string(snapshot.readyCount(store.now())) + "/" +
                                 std::to_string(snapshot.accounts.size());
    items.push_back(HStack(
        Alignment::center, 8,
        {HStack(Alignment::center, 5,
                {Circle().fill(snapshot.running ? Color::green : Color::secondary).frame(7, 7),
                 Text(std::string(kit::displayName(snapshot.provider)) + " Pool").font(Font::caption).bold()}),
         Spacer(), Text(headroom).font(Font::caption).monospacedDigits().foreground(Color::secondary)}));
    items.push_back(SegmentedPoolCapacityBar(snapshot.accounts, snapshot.softThreshold));
    const auto warned = snapshot.accountsNeedingReauth();
    if (!warned.empty()) {
        // Only the first account is named; another can take its place in a later build once this
        // one no longer needs sign-in. The reference points into the local list, so the button
        // captures a copy of the account.
        const PoolAccountSnapshot& first = warned.front();
        items.push_back(HStack(Alignment::center, 6,
                               {Image("exclamationmark.triangle.fill").font(Font::caption).foreground(Color::red),
                                Text(first.label + " needs sign-in").font(Font::caption).foreground(Color::red).lineLimit(1),
                                Spacer(),
                                Button("Sign in",
                                       [&store, first, openPoolsWindow] {
                                           store.beginReauth(first);
                                           openPoolsWindow();
                                       })
                                    .buttonStyle(ButtonStyle::borderedProminent)
                                    .controlSize(ControlSize::mini)})
                            .padding(6)
                            .background(Color::red, 0.1, 6));
    }
    // The minimum keeps the end iterator inside the list: three accounts give three rows, eight
    // give five. Going five past the start of a shorter list would be undefined behaviour.
    const std::vector<PoolAccountSnapshot> rows(
        snapshot.accounts.begin(), snapshot.accounts.begin() + std::min(shownRows, snapshot.accounts.size()));
    items.push_back(ForEach(
        rows, [](const PoolAccountSnapshot& account) { return account.id; },
        [&store](const PoolAccountSnapshot& account) { return AccountRow(store, account); }));
    // The search stops at the first failover in the list, so the message shown is the latest one
    // as long as the events are ordered newest first. Without a failover the line is left out.
    auto failover = std::find_if(snapshot.events.begin(), snapshot.events.end(),
                                 [](const kit::PoolEvent& event) { return event.kind == "failover"; });
    if (failover != snapshot.events.end())
        items.push_back(Text(failover->message).font(Font::caption2).foreground(Color::secondary).lineLimit(2));
    return card(VStack(Alignment::leading, 8, std::move(items)));
}

}  // namespace

Node SegmentedPoolCapacityBar(const std::vector<PoolAccountSnapshot>& accounts, std::uint8_t softThreshold) {
    std::vector<SegmentFill> segments;
    for (const auto& account : accounts) {
        // An account that fails this test gets no segment at all, unlike a paused or exhausted
        // one, which keeps an empty segment in its place.
        bool included = account.role == kit::PoolAccountRole::inference ||
                        (account.role == kit::PoolAccountRole::control && account.useForInference);
        if (!included) continue;
        // The last test keeps the fraction from going negative when the threshold itself is above
        // 100: with a threshold of 120 and a use of 110, the formula below would give -0.1.
        bool empty = account.state == kit::PoolAccountState::paused ||
                     account.authHealth == kit::PoolAuthHealth::reauthNeeded || account.fiveHourPct >= softThreshold ||
                     account.fiveHourPct > 100;
        // With 30 percent used and a threshold of 90 the segment is filled to 0.7. At 89 used it
        // is still 0.11, and at 90 it drops straight to 0.
        double fraction = empty ? 0 : (100 - account.fiveHourPct) / 100.0;
        segments.push_back({account.id, fraction, kit::poolColor(account.color)});
    }
    return Segments(6, 4, std::move(segments));
}

Node PoolMenuSection(kit::PoolStore& store, std::function<void()> openPoolsWindow) {
    // A reference into the store's published value, read only while this build runs; none of the
    // actions below captures it.
    const kit::PoolSnapshot& snapshot = store.snapshot.get();
    if (!snapshot.installed)
        return VStack(Alignment::leading, 8, {SetUpCard(store, openPoolsWindow)});
    Node buttons = HStack(Alignment::center, 6,
                          {Button(store.copiedLink ? "Copied!" : "Copy Chat Link",
                                  [&store] { store.copyRemoteControlLink(); })
                               .controlSize(ControlSize::small)
                               .fillWidth(),
                           Button("+ Add Account",
                                  [&store, openPoolsWindow] {
                                      store.beginAddAccount();
                                      openPoolsWindow();
                                  })
                               .controlSize(ControlSize::small)
                               .fillWidth()})
                       .equalWidths();
    Node manage = Button("Manage AI Accounts & Live Chats…", [openPoolsWindow] { openPoolsWindow(); })
                      .buttonStyle(ButtonStyle::borderedProminent)
                      .controlSize(ControlSize::small)
                      .fillWidth();
    return VStack(Alignment::leading, 8,
                  {PoolCard(store, snapshot, openPoolsWindow), std::move(buttons), std::move(manage)});
}

}  // namespace vellumar::app
