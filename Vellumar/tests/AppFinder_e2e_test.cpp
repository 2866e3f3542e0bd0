#include "Vellumar/tests/AppModelE2E.hpp"
#include "VellumarKit/Account/AppGroup.hpp"

namespace {

struct FinderE2E : AppModelE2E {
    std::unique_ptr<app::AppModel> model = std::make_unique<app::AppModel>(env);
    ~FinderE2E() override {
        model->stopPush();
        dispatcher.runUntilIdle();
    }
};

}  // namespace

TEST_F(FinderE2E, SwitchingOffWithNoDomainReportsAndSignalsNothing) {
    auto done = platform::dispatch::spawn(dispatcher.main(), model->switchFinder(false));
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(model->message.get(), std::nullopt);
    EXPECT_TRUE(signals.empty());
    EXPECT_TRUE(model->existing().empty());
    EXPECT_EQ(model->pushState.get(), kit::PushLinkState::stopped);
}

TEST_F(FinderE2E, SwitchingOnRepointsTheWorkspaceLinkAtTheDomainFolder) {
    const auto cloud = home / "CloudStorage";
    std::filesystem::create_directories(cloud);
    const auto old = cloud / (std::string(kit::AppGroup::legacyAppName) + "-" + std::string(kit::AppGroup::appName));
    std::filesystem::create_symlink(old, home / "vl");
    model->loadCredentials();

    auto done = platform::dispatch::spawn(dispatcher.main(), model->switchFinder(true));
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    ASSERT_EQ(model->existing().size(), 1u);
    const auto folder = registry->userVisibleRoot(model->existing()[0].domain());
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(std::filesystem::read_symlink(home / "vl"), *folder);
    settle();
    dispatcher.runUntilIdle();
    EXPECT_FALSE(signals.empty());
    auto repointed = [&] {
        auto lines = logs->messages("app");
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("re-pointed "); });
    };
    EXPECT_EQ(repointed(), 1);

    // Already right: nothing more is logged.
    auto again = platform::dispatch::spawn(dispatcher.main(), model->refreshOrgList());
    ASSERT_TRUE(pumpUntil([&] { return again.isFinished(); }));
    EXPECT_EQ(repointed(), 1);
    EXPECT_EQ(std::filesystem::read_symlink(home / "vl"), *folder);
}
