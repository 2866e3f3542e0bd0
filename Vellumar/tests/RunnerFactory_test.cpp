// The production runner factory's inputs: the credentials read afresh on every call, the Linux image folder
// taken from the bundle only when it holds a Dockerfile.

#include <gtest/gtest.h>

#include "Vellumar/AppModel.hpp"
#include "Vellumar/RunnerFactory.hpp"
#include "Vellumar/tests/AppFixture.hpp"

namespace {

struct RunnerFactoryTest : AppFixture {};

}  // namespace

TEST_F(RunnerFactoryTest, TheCredentialsAreReadOnEveryCallAndAnyFailureGivesNone) {
    const auto file = home / "secrets" / "credentials.json";
    auto credentials = app::storedCredentials(kit::CredentialsStore(file));
    EXPECT_EQ(credentials(), std::nullopt);  // no file
    write(file, R"({"token": "vlc_t", "apiUrl": "http://127.0.0.1:9", "uid": "u1", "email": "dev@example.com"})");
    ASSERT_TRUE(credentials());
    EXPECT_EQ(credentials()->uid, "u1");
    write(file, R"({"token": 7})");  // does not decode
    EXPECT_EQ(credentials(), std::nullopt);
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);  // cannot be read
    EXPECT_EQ(credentials(), std::nullopt);
}

TEST_F(RunnerFactoryTest, TheImageFolderIsTheBundlesRunnerLinuxOnlyWithItsDockerfile) {
    const auto folder = home / "Vellumar.app" / "Resources" / "RunnerLinux";
    auto imageFolder = app::runnerImageFolder(env.bundle);
    EXPECT_EQ(imageFolder(), std::nullopt);  // no folder
    std::filesystem::create_directories(folder);
    write(folder / "entrypoint.sh", "#!/bin/sh\n");
    EXPECT_EQ(imageFolder(), std::nullopt);  // no Dockerfile
    write(folder / "Dockerfile", "FROM scratch\n");
    EXPECT_EQ(imageFolder(), folder);  // asked again, found
}

TEST_F(RunnerFactoryTest, TheModelGetsItsCoordinatorFromTheProductionFactory) {
    env.runnerAllowedEmails = {"dev@example.com"};
    env.runnerFactory = app::productionRunnerFactory(dispatcher, "dev.vellumar.test", env.bundle);
    write(data() / "credentials.json",
          R"({"token": "vlc_t", "apiUrl": "http://127.0.0.1:9", "uid": "u1", "email": "dev@example.com"})");
    app::AppModel model(env);
    model.start({"vellumar", "--disable-finder"});
    settle();
    EXPECT_NE(model.runnerCoordinator(), nullptr);
    model.stop(1s);
    settle(10s);
}
