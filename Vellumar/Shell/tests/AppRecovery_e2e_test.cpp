// The recovery of items left by a removed location, through a full start of the application: vellumar, signed
// in, applies the domain plan, vellumar-fileprovider mounts the domain's folder, and what "Vellumar-Vellumar (1)"
// holds of the kinds that stay on this machine comes back into the mounted folder with the do-not-sync marker
// (read by getfattr), recorded as excluded, and never reaches the mirror or the server. Whatever happens,
// nothing stays running or mounted.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Vellumar/Shell/tests/RunningApp.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"
#include "VellumarKit/Mirror/Exclusion.hpp"

namespace {

namespace fs = std::filesystem;
using running::eventually;
using running::mounted;
using running::readAll;
using vellumar::kit::Exclusion;
using namespace std::chrono_literals;

void writeFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

class AppRecovery : public running::RunningAppTest {
protected:
    AppRecovery() : RunningAppTest(40) {}

    // The marker as getfattr reads it, or none.
    std::optional<std::string> marker(const fs::path& item) {
        auto read = run("getfattr", {"--only-values", "-n", "user.com.apple.fileprovider.ignore#P", item.string()});
        if (!read.succeeded()) return std::nullopt;
        return read.standardOutput;
    }
};

TEST_F(AppRecovery, ItemsLeftByARemovedLocationComeBackIntoTheMountedFolderAndStayHere) {
    const fs::path left = home / "CloudStorage" / "Vellumar-Vellumar (1)";
    writeFile(left / "credentials" / "key", "secret\n");
    writeFile(left / ".vl" / "session", "session\n");
    writeFile(left / "docs" / "note.txt", "note\n");
    launch();
    ASSERT_TRUE(eventually([&] { return mounted(mountFolder) && fs::exists(mountFolder / "credentials" / "key"); }, 90s))
        << "the items never came back into the mounted folder";
    EXPECT_EQ(readAll(mountFolder / "credentials" / "key"), "secret\n");
    EXPECT_EQ(readAll(mountFolder / ".vl" / "session"), "session\n");
    for (const char* name : {"credentials", ".vl/session"}) EXPECT_EQ(marker(mountFolder / name), "1") << name;
    EXPECT_FALSE(fs::exists(left / "credentials"));
    EXPECT_FALSE(fs::exists(left / ".vl" / "session"));
    EXPECT_EQ(readAll(left / "docs" / "note.txt"), "note\n") << "what is not kept here stays where it was left";

    const vellumar::kit::AppGroupLayout layout(data);
    Exclusion exclusions(layout.exclusions("me"));
    for (const char* name : {"credentials", ".vl/session"}) {
        ASSERT_TRUE(exclusions.covering(name)) << name << " is not recorded as excluded";
        EXPECT_EQ(exclusions.covering(name)->reason, Exclusion::Reason::stamped) << name;
    }

    // Once a plain file written here reached another device, the engine has had its pass over everything.
    writeFile(temp / "plain.txt", "plain\n");
    ASSERT_TRUE(run("cp", {(temp / "plain.txt").string(), (mountFolder / "plain.txt").string()}).succeeded());
    fs::create_directories(temp / "other");
    auto other = vellumar::kit::SyncEngine::open(server.url(), account.credential, temp / "other", temp / "other-state",
                                                 "me", "Tester", "other", false, std::nullopt);
    EXPECT_TRUE(eventually([&] { return !other->runOnce().error && fs::exists(temp / "other" / "plain.txt"); }, 90s))
        << "plain.txt never reached the server";
    for (const char* name : {"credentials", ".vl/session"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "other" / name))) << name << " reached the server";
        EXPECT_FALSE(fs::exists(fs::symlink_status(layout.mirror("me") / name))) << name << " reached the mirror";
    }
    EXPECT_TRUE(appRunning());
}

}  // namespace
