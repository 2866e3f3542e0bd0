/*
 * Drives the updater with a fake controller and a virtual dispatcher, so no network or real clock
 * is involved. The settings passed to the constructor decide whether a controller is made; start()
 * then starts it and asks for a background check if it can check. The tests play the controller's
 * part by calling the updater's delegate methods directly and watch three things: the recorded
 * calls, the status and the log.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/Log/Logger.hpp"
#include "Vellumar/Updater.hpp"
#include "Vellumar/tests/FakeUpdateController.hpp"

using namespace vellumar;
using kit::UpdateStatus;
using platform::update::CheckKind;
using platform::update::UpdateItem;

namespace {

struct UpdaterTest : ::testing::Test {
    platform::dispatch::VirtualDispatcher dispatcher;
    std::vector<std::string> calls;
    // Not owned: the updater holds the controller, so this is valid only while that updater lives.
    // It stays null when updates are off and the factory is never called.
    FakeController* fake = nullptr;
    app::Updater::MakeController make = [this](platform::update::UpdaterDelegate&) {
        auto controller = std::make_unique<FakeController>(calls);
        fake = controller.get();
        return controller;
    };
};

const UpdateItem item{"210", "2.1", "https://updates.example/a.tar.gz", 10, "sig"};

}  // namespace

TEST_F(UpdaterTest, OffMakesNoControllerLogsTheReasonAndDoesNotStart) {
    // In place before the updater is built, because the constructor is what logs the reasons.
    platform::log::CaptureLogs logs;
    app::Updater updater(dispatcher.main(), nlohmann::json::object(), make);
    EXPECT_EQ(updater.controller(), nullptr);
    EXPECT_EQ(updater.status(), UpdateStatus::off("Updates are off in development builds."));
    EXPECT_EQ(logs->messages("updates"),
              (std::vector<std::string>{"Info.plist: VLUpdateAutomaticChecks is not true",
                                        "Info.plist: VLUpdateCheckInterval is not 86400",
                                        "Info.plist: VLUpdateAutomaticallyUpdate is not true",
                                        "Updates are off in development builds."}));
    updater.start();
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(updater.updaterAllows());

    // Off is not a pending update, so clearing must not turn it into idle.
    updater.clearPendingUpdate();
    EXPECT_EQ(updater.status(), UpdateStatus::off("Updates are off in development builds."));
}

TEST_F(UpdaterTest, StartFollowsTheCanCheckFlagAndChecksInTheBackground) {
    platform::log::CaptureLogs logs;
    app::Updater updater(dispatcher.main(), release(), make);
    ASSERT_NE(fake, nullptr);
    EXPECT_TRUE(logs->messages("updates").empty());
    EXPECT_EQ(updater.status(), UpdateStatus::idle());
    EXPECT_FALSE(updater.updaterAllows());
    updater.start();
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "background check"}));
    EXPECT_TRUE(updater.updaterAllows());
    fake->canCheck = false;
    // Changing the flag alone tells the updater nothing; this notification makes it read the flag
    // again.
    fake->changed();
    EXPECT_FALSE(updater.updaterAllows());
}

TEST_F(UpdaterTest, NoBackgroundCheckWhenTheControllerCannotCheck) {
    app::Updater updater(dispatcher.main(), release(), make);
    fake->canCheck = false;
    updater.start();
    EXPECT_EQ(calls, std::vector<std::string>{"start"});
    EXPECT_FALSE(updater.updaterAllows());
}

TEST_F(UpdaterTest, ReadyUpdateLivesUntilAnAbortOrAFailedCycle) {
    platform::log::CaptureLogs logs;
    app::Updater updater(dispatcher.main(), release(), make);
    int installs = 0;
    EXPECT_TRUE(updater.updateWillInstallOnQuit(item, [&] { ++installs; }));
    EXPECT_EQ(updater.status(), UpdateStatus::ready("2.1"));
    EXPECT_EQ(logs->messages("updates").back(), "Vellumar 2.1 downloaded; installs on quit");
    ASSERT_TRUE(updater.installNow());

    // A cycle that ends without an error keeps the downloaded update and its install handler.
    updater.updateCycleFinished(CheckKind::background, std::nullopt);
    EXPECT_EQ(updater.status(), UpdateStatus::ready("2.1"));
    ASSERT_TRUE(updater.installNow());
    // installNow() only hands out the stored handler, and the second pair of parentheses runs it.
    // Asking for it twice above installed nothing, so the count is 1.
    updater.installNow()();
    EXPECT_EQ(installs, 1);

    updater.updateCycleFinished(CheckKind::userInitiated, "network error: timed out");
    EXPECT_EQ(updater.status(), UpdateStatus::idle());
    EXPECT_FALSE(updater.installNow());

    // Made ready again, because the failed cycle has just dropped the update and the abort needs
    // one to clear.
    updater.updateWillInstallOnQuit(item, [] {});
    updater.updateAborted("the archive's signature does not match");
    EXPECT_EQ(updater.status(), UpdateStatus::idle());
    EXPECT_FALSE(updater.installNow());
    EXPECT_EQ(logs->messages("updates").back(), "update aborted: the archive's signature does not match");

    updater.clearPendingUpdate();  // idle stays idle
    EXPECT_EQ(updater.status(), UpdateStatus::idle());
    EXPECT_TRUE(updater.supportsGentleScheduledUpdateReminders());
}
