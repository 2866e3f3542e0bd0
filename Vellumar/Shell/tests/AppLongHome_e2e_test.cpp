// The application as a user starts it, signed in, in a home folder of 65 characters (the sockets of its data
// folder then have paths too long for a socket address), against vellumar-devserver on a free port: vellumar
// on the offscreen Qt platform registers vellumar-fileprovider, which mounts the domain's folder; the
// working-set signals reach it, the app keeps running, and a second launch is answered while idle peers hold
// connections to the instance socket. Whatever happens, nothing stays running or mounted.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "Platform/FileProvider/DomainManager.hpp"
#include "Platform/Files/SocketAddress.hpp"
#include "Platform/Instance/SingleInstance.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "Vellumar/Shell/tests/RunningApp.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"
#include "devserver/testing/dev_server.hpp"

namespace {

namespace fs = std::filesystem;
using running::eventually;
using running::mounted;
using running::readAll;
namespace process = platform::process;
using namespace std::chrono_literals;

using running::domainIdentifier;
constexpr std::size_t homeLength = 65;

bool isSocket(const fs::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

class AppLongHome : public running::RunningAppTest {
protected:
    AppLongHome() : RunningAppTest(homeLength) {}
};

TEST_F(AppLongHome, SignedInStartMountsTheFolderAndKeepsRunning) {
    const fs::path signalSocket = data / "provider-system" / domainIdentifier / "signal.sock";
    ASSERT_GE(signalSocket.string().size(), sizeof(sockaddr_un::sun_path));
    launch();
    ASSERT_TRUE(eventually([&] { return mounted(mountFolder) && fs::exists(mountFolder / "organizations"); }, 90s))
        << "the domain's folder is not mounted";
    EXPECT_TRUE(isSocket(signalSocket)) << "the extension host did not bind " << signalSocket;
    const fs::path instanceSocket = data / platform::instance::SingleInstance::socketName;
    EXPECT_TRUE(isSocket(instanceSocket));

    // A file of another device of the account shows in the mounted folder: the app's working-set signals go
    // through the long socket path to the extension.
    fs::create_directories(temp / "other");
    auto other = vellumar::kit::SyncEngine::open(server.url(), account.credential, temp / "other", temp / "other-state",
                                                 "me", "Tester", "other", false, std::nullopt);
    std::ofstream(temp / "other/hello.txt") << "hello\n";
    auto report = other->runOnce();
    ASSERT_FALSE(report.error) << *report.error;
    EXPECT_TRUE(eventually([&] { return readAll(mountFolder / "hello.txt") == "hello\n"; }, 90s))
        << "hello.txt never showed in the mounted folder";
    other.reset();

    // Idle peers hold connections to the instance socket; a second launch is still answered.
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i) {
        platform::files::SocketAddress address(instanceSocket);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, address.get(), address.size()), 0) << std::strerror(errno);
        idle.push_back(fd);
    }
    const auto second = run(std::string(VL_BUILD_DIR) + "/Vellumar.app/vellumar", {});
    EXPECT_EQ(second.exitCode, 0) << second.standardError;
    for (int fd : idle) ::close(fd);

    // The one fixed wait the check asks for: the app still runs 20 s on.
    std::this_thread::sleep_for(20s);
    EXPECT_TRUE(appRunning()) << "vellumar ended (exit " << result.exitCode << ", signal " << result.signal << ")";
    EXPECT_TRUE(mounted(mountFolder));
    EXPECT_EQ(logText().find("can't signal"), std::string::npos);
}

}  // namespace
