// The pool store on a virtual clock, with no router and no tool: its timer, its notifications, the link it
// copies, its colours and the priority order.

#include <gtest/gtest.h>

#include <set>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Pools/PoolStore.hpp"

using namespace std::chrono_literals;
using namespace vellumar::kit;
namespace notify = platform::notify;

namespace {

// Drives a store held by value on a virtual clock, so time passes only when a test advances it.
// The store is declared last: its callbacks and references point at the members above, which are
// built before it and destroyed after it. With no router and no tool to answer, a poll leaves its
// trace in the count of tool path lookups, and other results are read from the recorded
// notifications and the pasteboard list.
struct PoolStoreTest : ::testing::Test {
    TempFolder home;
    platform::dispatch::VirtualDispatcher dispatcher;
    std::shared_ptr<notify::RecordingNotificationCenter> center = std::make_shared<notify::RecordingNotificationCenter>();
    std::vector<std::string> pasteboard;
    std::optional<std::string> path;
    int asked = 0;
    // No PATH and an empty home: no tool anywhere.
    PoolStore store{dispatcher,
                    [this] {
                        // Counted before the path is returned, so a lookup that yields none still
                        // counts as one.
                        ++asked;
                        return path;
                    },
                    {{"VL_STATE_DIR", (home / "state").string()}},
                    home.path().string(),
                    home / ".config",
                    platform::bundle::Bundle(home / "Vellumar.app", nlohmann::json::object()),
                    center,
                    [this](const std::string& text) { pasteboard.push_back(text); }};

    // The timer stops first, as advancing would otherwise start more polls. Ten seconds then cover
    // a pending two-second link reset, which has to run while the store still exists.
    ~PoolStoreTest() override {
        store.stopPolling();
        dispatcher.advance(10s);
    }
};

// Fields not set here keep their defaults; the label repeats the id.
PoolAccountSnapshot account(std::string id, std::uint32_t priority) {
    PoolAccountSnapshot a;
    a.id = std::move(id);
    a.label = a.id;
    a.priority = priority;
    return a;
}

}  // namespace

TEST_F(PoolStoreTest, PollsEveryFourSecondsWithTheToolPathOfTheMomentUntilStopped) {
    store.start();
    dispatcher.runUntilIdle();
    EXPECT_EQ(asked, 1);  // the immediate refresh
    // Set after the first poll: the store asks again at each poll and does not keep the answer it
    // got at the start.
    path = "/opt/vl";
    dispatcher.advance(4s);
    EXPECT_EQ(asked, 2);

    store.start();  // a second start replaces the timer: one poll per period
    dispatcher.runUntilIdle();
    // Taken after the second start's own immediate refresh, so only the timer's poll is counted.
    // Two live timers would add 2.
    int before = asked;
    dispatcher.advance(4s);
    EXPECT_EQ(asked, before + 1);

    store.stopPolling();
    EXPECT_FALSE(store.polling());
    before = asked;
    // Ten periods' worth of time, in which a timer left running would have polled ten times.
    dispatcher.advance(40s);
    EXPECT_EQ(asked, before);
    // No router and no tool: the empty claude snapshot stays and nothing is said.
    EXPECT_EQ(store.snapshot.get(), PoolSnapshot::empty(PoolProvider::claude));
    EXPECT_EQ(store.errorMessage.get(), std::nullopt);
    EXPECT_FALSE(store.busy.get());
    EXPECT_TRUE(center->requests().empty());
}

TEST_F(PoolStoreTest, StartsEmptyWithTheCategoriesSetAndNoProfiles) {
    EXPECT_EQ(store.provider.get(), PoolProvider::claude);
    EXPECT_EQ(store.snapshot.get(), PoolSnapshot::empty(PoolProvider::claude));
    EXPECT_TRUE(store.browserProfiles->empty());
    EXPECT_FALSE(store.showOnboarding.get() || store.showAddAccount.get() || store.addAccountWaiting.get() ||
                 store.reauthWaiting.get() || store.copiedLink.get());
    EXPECT_EQ(store.reauthTarget.get(), std::nullopt);
    // The categories are registered once, during construction, before a test has called anything.
    EXPECT_EQ(center->categoryUpdates(), 1);
    EXPECT_EQ(center->categories(),
              (std::vector<notify::Category>{{"POOL_AUTH", {{"POOL_REAUTH", "Sign in again", true}}},
                                             {"POOL_LIMIT", {{"POOL_ADD", "Add Account", true}}}}));
    EXPECT_EQ(store.bundledCLIPath(), std::nullopt);
    EXPECT_EQ(store.now(), 1767225600u);
    // 1.7 s adds 1: the fraction is cut off, where rounding would have added 2.
    dispatcher.advance(1.7s);
    EXPECT_EQ(store.now(), 1767225601u);  // whole seconds
}

TEST_F(PoolStoreTest, EachEventBecomesOneNotificationWithItsTitleBodyAndCategory) {
    using E = PoolNotificationEvent;
    struct Case {
        E event;
        std::string title, body, category;
    };
    const std::string needs = ". Active chats were moved safely to healthy accounts.";
    const std::string more = "m. Add another account to expand capacity.";
    // Minutes are the seconds divided by 60, rounded down, but at least 1: 0, 59 and 119 all give
    // 1, while 7500 gives 125. Without a reset time the sentence changes altogether. An empty
    // address drops its brackets too, and the "ready again" event has no category, so it offers no
    // button.
    const std::vector<Case> cases{
        {{E::AuthNeeded{"a", "Work", "w@example.com"}}, "Work needs sign-in", "OAuth login expired (w@example.com)" + needs,
         "POOL_AUTH"},
        {{E::AuthNeeded{"a", "Work", ""}}, "Work needs sign-in", "OAuth login expired" + needs, "POOL_AUTH"},
        {{E::AllAccountsExhausted{PoolProvider::claude, 0}}, "All Claude accounts at capacity",
         "Next quota window resets in 1" + more, "POOL_LIMIT"},
        {{E::AllAccountsExhausted{PoolProvider::claude, 59}}, "All Claude accounts at capacity",
         "Next quota window resets in 1" + more, "POOL_LIMIT"},
        {{E::AllAccountsExhausted{PoolProvider::claude, 60}}, "All Claude accounts at capacity",
         "Next quota window resets in 1" + more, "POOL_LIMIT"},
        {{E::AllAccountsExhausted{PoolProvider::claude, 119}}, "All Claude accounts at capacity",
         "Next quota window resets in 1" + more, "POOL_LIMIT"},
        {{E::AllAccountsExhausted{PoolProvider::claude, 7200}}, "All Claude accounts at capacity",
         "Next quota window resets in 120" + more, "POOL_LIMIT"},
        {{E::AllAccountsExhausted{PoolProvider::codex, 7500}}, "All Codex accounts at capacity",
         "Next quota window resets in 125" + more, "POOL_LIMIT"},
        {{E::AllAccountsExhausted{PoolProvider::grok, std::nullopt}}, "All Grok accounts at capacity",
         "Add another account or wait for the next quota reset.", "POOL_LIMIT"},
        {{E::PoolUnlocked{PoolProvider::antigravity}}, "Antigravity pool ready again",
         "Quota reset — unified routing has resumed.", ""},
    };
    for (const Case& c : cases) store.postNotification(c.event);
    store.postNotification(cases[0].event);  // the same event again: a notification of its own
    const std::vector<notify::Request> posted = center->requests();
    ASSERT_EQ(posted.size(), cases.size() + 1);
    std::set<std::string> identifiers;
    for (std::size_t i = 0; i < posted.size(); ++i) {
        // The repeated first event sits at index 10, and 10 % 10 leads back to case 0.
        const Case& c = cases[i % cases.size()];
        EXPECT_EQ(posted[i].title, c.title) << i;
        EXPECT_EQ(posted[i].body, c.body) << i;
        EXPECT_EQ(posted[i].categoryIdentifier, c.category) << i;
        const std::string& id = posted[i].identifier;
        // 36 characters of upper-case hex digits and hyphens, the length of a UUID in text form. A
        // wrong length ends the test here.
        ASSERT_EQ(id.size(), 36u);
        // The cast is needed because isdigit is undefined for negative values, which a plain char
        // can hold.
        for (char ch : id) EXPECT_TRUE(ch == '-' || std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'A' && ch <= 'F')) << id;
        identifiers.insert(id);
    }
    // The set drops repeats, so equal sizes mean that even the two posts of the same event got
    // different identifiers.
    EXPECT_EQ(identifiers.size(), posted.size());
}

TEST_F(PoolStoreTest, ApplyingDiffsAgainstThePreviousSnapshotAndPostsItsEvents) {
    PoolSnapshot pool = PoolSnapshot::empty(PoolProvider::claude);
    pool.installed = true;
    PoolAccountSnapshot work = account("acct-1", 0);
    work.label = "Work";
    work.email = "work@example.com";
    work.authHealth = PoolAuthHealth::reauthNeeded;
    pool.accounts = {work};
    // Compared with the empty starting snapshot, an account that first appears signed out already
    // counts as an event.
    store.apply(pool);
    store.apply(pool);  // still signed out: nothing new
    EXPECT_EQ(store.snapshot.get(), pool);
    const auto posted = center->requests();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].title, "Work needs sign-in");
}

// On the clock: copies at 0 s and 1 s, the mark still up at 1.9 s and gone at 2.1 s. Had the
// second copy restarted the wait, it would have lasted until 3 s.
TEST_F(PoolStoreTest, ACopiedLinkShowsForTwoSecondsFromTheFirstOfTwoCopies) {
    PoolSnapshot pool = PoolSnapshot::empty(PoolProvider::claude);
    pool.remoteControlUrl = "https://remote.example/claude";
    store.apply(pool);
    store.copyRemoteControlLink();
    EXPECT_TRUE(store.copiedLink.get());
    dispatcher.advance(1s);
    store.copyRemoteControlLink();
    dispatcher.advance(0.9s);
    EXPECT_TRUE(store.copiedLink.get());
    dispatcher.advance(0.2s);
    EXPECT_FALSE(store.copiedLink.get());  // 2 s after the first copy
    EXPECT_EQ(pasteboard, (std::vector<std::string>{"https://remote.example/claude", "https://remote.example/claude"}));
    EXPECT_EQ(asked, 0);  // no tool run: the path was never asked for
    // Goes on to 4.1 s, past two seconds from the second copy as well, so nothing may be left
    // pending for either.
    dispatcher.advance(2s);
    EXPECT_FALSE(store.hasWorkInFlight());
}

TEST(PoolColor, NamesMapInAnyCaseAndEverythingElseIsTheAccent) {
    using platform::ui::Color;
    // Case is ignored but spaces are not: "emerald " with a trailing space is unknown. "blue" is a
    // real choice that maps to the accent, so it gives the same colour as an unknown name.
    const std::vector<std::pair<std::string, Color>> cases{
        {"emerald", Color::green}, {"EmErAlD", Color::green}, {"violet", Color::purple}, {"AMBER", Color::orange},
        {"rose", Color::pink},     {"Cyan", Color::cyan},     {"blue", Color::accent},   {"", Color::accent},
        {"gray", Color::accent},   {"emerald ", Color::accent},
    };
    for (const auto& [name, colour] : cases) EXPECT_EQ(poolColor(name), colour) << name;
    // Compared as a list, so the order of the choices is fixed as well as their names.
    EXPECT_EQ(std::vector<std::string_view>(poolColorChoices.begin(), poolColorChoices.end()),
              (std::vector<std::string_view>{"blue", "emerald", "violet", "amber", "rose", "cyan"}));
}

TEST(PriorityOrder, AscendingPriorityKeepsTheSnapshotOrderOfEqualOnes) {
    // In the first row A has 3, B 1, C 2 and D 1: B and D tie and stay in that order, then C, then
    // A. The largest 32-bit value must sort last; treated as signed it would be -1 and come first.
    const std::vector<std::pair<std::vector<std::uint32_t>, std::string>> cases{
        {{3, 1, 2, 1}, "BDCA"},
        {{0, 0, 0}, "ABC"},
        {{}, ""},
        {{4294967295u, 0}, "BA"},
    };
    for (const auto& [priorities, expected] : cases) {
        std::vector<PoolAccountSnapshot> accounts;
        // Ids are letters by position, A for index 0, so the joined ids spell out where each
        // account ended up.
        for (std::size_t i = 0; i < priorities.size(); ++i) accounts.push_back(account(std::string(1, char('A' + i)), priorities[i]));
        std::string order;
        for (const auto& a : priorityOrder(accounts)) order += a.id;
        EXPECT_EQ(order, expected);
    }
}
