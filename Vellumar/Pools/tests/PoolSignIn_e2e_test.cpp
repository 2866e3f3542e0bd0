// The re-authentication sheet's controls start the real flow against vl-fake as "vl" first on the store's
// PATH: the command each choice runs, the waiting state, and a cancel that ends the tool's whole tree.

#include <gtest/gtest.h>

#include "Platform/UI/Query.hpp"
#include "Vellumar/Pools/PoolSignIn.hpp"
#include "Vellumar/Pools/tests/FakeStoreFixture.hpp"

namespace {

using namespace vellumar;
using namespace vellumar::kit;
namespace ui = platform::ui;

struct PoolSignInE2E : poolsheets::SheetsE2E {
    PoolAccountSnapshot account;

    PoolSignInE2E() {
        // The fake's own pool: its second account signs in again.
        account = pool.pool().accounts.back();
        store.beginReauth(account);
        store.browserProfiles = {{"Brave", "brave", "Profile 2", "Side", std::nullopt}};
    }

    ui::Node sheet() { return app::PoolReauthSheet(store, account, pool.browsers); }
};

using Words = std::vector<std::string>;

}  // namespace

TEST_F(PoolSignInE2E, EachChoiceRunsReauthWithItsOptionsAndTheToolsSnapshotClosesTheSheet) {
    struct Case {
        std::string control;
        Words command;
    };
    const std::vector<Case> cases{
        {"Google Chrome · Side", {}},  // not offered: the profile is Brave's
        {"Brave · Side", {"reauth", account.id, "--browser", "brave", "--profile", "Profile 2"}},
        {"Default Browser", {"reauth", account.id, "--browser", "default"}},
        {"Brave", {"reauth", account.id, "--browser", "brave"}},
        {"Open in Incognito / Private Window", {"reauth", account.id, "--incognito"}},
        {"Copy Sign-In Link", {"reauth", account.id, "--print-url"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        store.beginReauth(account);
        store.browserProfiles = {{"Brave", "brave", "Profile 2", "Side", std::nullopt}};
        ui::Node tree = sheet();
        const ui::Node* control = ui::findButton(tree, c.control);
        if (c.command.empty()) {
            EXPECT_EQ(control, nullptr);
            continue;
        }
        ASSERT_NE(control, nullptr) << ui::dump(tree);
        ui::click(*control);
        EXPECT_TRUE(store.reauthWaiting);
        EXPECT_NE(ui::findText(sheet(), "Cancel"), nullptr);
        ASSERT_TRUE(settle([&] { return !store.reauthTarget->has_value(); }));  // the snapshot closed it
        EXPECT_EQ(pool.lastCommand(), c.command);
        EXPECT_FALSE(store.reauthWaiting);
    }
}

TEST_F(PoolSignInE2E, CancelAndCloseWhileWaitingEndTheToolAndItsChildAndNothingOfTheRunShows) {
    for (const std::string control : {"Cancel", "Close"}) {
        SCOPED_TRACE(control);
        fake.script({{"tool", {{"reauth", {{"fault", "waitSignIn"}}}}}});
        std::size_t before = fake.logged("waiting").size();
        store.beginReauth(account);
        ui::click(*ui::findButton(sheet(), "Default Browser"));
        ASSERT_TRUE(settle([&] { return fake.logged("waiting").size() == before + 3; }));
        ui::Node waiting = sheet();
        EXPECT_NE(ui::findText(waiting, "Waiting for browser sign-in to complete…"), nullptr);
        ui::click(*ui::findText(waiting, control));
        EXPECT_FALSE(store.reauthWaiting);
        EXPECT_TRUE(pool.waitersTerminated(before));  // the tool and its child both got SIGTERM
        ASSERT_TRUE(settle([&] { return !store.hasWorkInFlight(); }));
        EXPECT_EQ(store.reauthError.get(), std::nullopt);
        EXPECT_EQ(store.reauthTarget->has_value(), control == "Cancel");
        EXPECT_EQ(ui::findText(sheet(), "Waiting for browser sign-in to complete…"), nullptr);
    }
}
