// The re-authentication sheet's controls start the real flow against vl-fake as "vl" first on the store's
// PATH: the command each choice runs, the waiting state, and a cancel that ends the tool's whole tree.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "Platform/UI/Query.hpp"
#include "Vellumar/Pools/PoolSignIn.hpp"
#include "VellumarKit/Pools/tests/MixedDispatcher.hpp"
#include "VellumarKit/Pools/tests/VlFakeFolder.hpp"

namespace {

using namespace vellumar;
using namespace vellumar::kit;
using nlohmann::json;
namespace dispatch = platform::dispatch;
namespace ui = platform::ui;

using vlfake::MixedDispatcher;

struct PoolSignInE2E : ::testing::Test {
    vlfake::Folder fake;
    MixedDispatcher dispatcher;
    platform::process::Environment browsers{{"XDG_DATA_DIRS", (fake.root() / "share").string()}};
    std::unique_ptr<PoolStore> store;
    PoolAccountSnapshot account;

    PoolSignInE2E() {
        std::filesystem::create_directories(fake.root() / "home");
        std::filesystem::create_directories(fake.root() / "share" / "applications");
        std::ofstream(fake.root() / "share" / "applications" / "brave-browser.desktop") << "[Desktop Entry]\n";
        platform::process::Environment environment = fake.environment();
        environment["PATH"] = (fake.root() / "bin").string() + ":/usr/bin:/bin";
        store = std::make_unique<PoolStore>(
            dispatcher, [] { return std::optional<std::string>(); }, environment, (fake.root() / "home").string(),
            fake.root() / "home" / ".config", platform::bundle::Bundle(fake.root() / "Vellumar.app", json::object()),
            nullptr, [](const std::string&) {});
        // The fake's own pool: its second account signs in again.
        PoolSnapshot pool = PoolSnapshot::decode(fake.run({"accounts", "--provider", "claude", "--json", "ls"}).standardOutput);
        account = pool.accounts.back();
        store->beginReauth(account);
        store->browserProfiles = {{"Brave", "brave", "Profile 2", "Side", std::nullopt}};
    }
    ~PoolSignInE2E() override {
        store->cancelReauth();
        vlfake::waitFor([&] {
            dispatcher.virtual_.advance(std::chrono::seconds(1));
            return !store->hasWorkInFlight();
        });
        store.reset();
        dispatcher.virtual_.runUntilIdle();
    }

    ui::Node sheet() { return app::PoolReauthSheet(*store, account, browsers); }
    bool settle(const std::function<bool()>& condition) {
        return vlfake::waitFor([&] {
            dispatcher.virtual_.runUntilIdle();
            return condition();
        });
    }
    // The words after "accounts --provider claude --json" of the last accounts command the fake ran.
    std::vector<std::string> lastCommand() const {
        std::vector<std::string> last;
        for (const json& e : fake.logged("argv")) {
            std::vector<std::string> argv = e["argv"];
            if (argv.size() > 5 && argv[1] == "accounts" && argv[5] != "ls") last.assign(argv.begin() + 5, argv.end());
        }
        return last;
    }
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
        store->beginReauth(account);
        store->browserProfiles = {{"Brave", "brave", "Profile 2", "Side", std::nullopt}};
        ui::Node tree = sheet();
        const ui::Node* control = ui::findButton(tree, c.control);
        if (c.command.empty()) {
            EXPECT_EQ(control, nullptr);
            continue;
        }
        ASSERT_NE(control, nullptr) << ui::dump(tree);
        ui::click(*control);
        EXPECT_TRUE(store->reauthWaiting);
        EXPECT_NE(ui::findText(sheet(), "Cancel"), nullptr);
        ASSERT_TRUE(settle([&] { return !store->reauthTarget->has_value(); }));  // the snapshot closed it
        EXPECT_EQ(lastCommand(), c.command);
        EXPECT_FALSE(store->reauthWaiting);
    }
}

TEST_F(PoolSignInE2E, CancelAndCloseWhileWaitingEndTheToolAndItsChildAndNothingOfTheRunShows) {
    for (const std::string control : {"Cancel", "Close"}) {
        SCOPED_TRACE(control);
        fake.script({{"tool", {{"reauth", {{"fault", "waitSignIn"}}}}}});
        std::size_t before = fake.logged("waiting").size();
        store->beginReauth(account);
        ui::click(*ui::findButton(sheet(), "Default Browser"));
        ASSERT_TRUE(settle([&] { return fake.logged("waiting").size() == before + 3; }));
        ui::Node waiting = sheet();
        EXPECT_NE(ui::findText(waiting, "Waiting for browser sign-in to complete…"), nullptr);
        ui::click(*ui::findText(waiting, control));
        EXPECT_FALSE(store->reauthWaiting);
        auto waited = fake.logged("waiting");
        for (std::size_t i = before; i < waited.size(); ++i)
            EXPECT_TRUE(vlfake::waitFor([&] { return !vlfake::alive(waited[i]["pid"]); }));
        // The tool and its child both got SIGTERM.
        std::set<std::string> ended;
        for (const json& e : fake.logged("sigterm"))
            for (std::size_t i = before; i < waited.size(); ++i)
                if (e["pid"] == waited[i]["pid"]) ended.insert(e["sigterm"].get<std::string>());
        EXPECT_TRUE(ended.count("tool") && ended.count("child"));
        ASSERT_TRUE(settle([&] { return !store->hasWorkInFlight(); }));
        EXPECT_EQ(store->reauthError.get(), std::nullopt);
        EXPECT_EQ(store->reauthTarget->has_value(), control == "Cancel");
        EXPECT_EQ(ui::findText(sheet(), "Waiting for browser sign-in to complete…"), nullptr);
    }
}
