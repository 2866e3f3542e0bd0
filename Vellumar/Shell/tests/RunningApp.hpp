#pragma once
// What the suites that run the real programs share: waiting for a condition, reading a file whole, whether a
// folder is a FUSE mount, and the application started as a user starts it in a fresh home.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/DomainManager.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"
#include "devserver/testing/dev_server.hpp"

namespace running {

inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

inline std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline bool mounted(const std::filesystem::path& folder) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point != folder.string()) continue;
        const auto dash = line.find(" - ");
        if (dash != std::string::npos && line.compare(dash + 3, 4, "fuse") == 0) return true;
    }
    return false;
}

// A program run to its end (at most 60 s) in the environment.
inline platform::process::Result run(const std::string& program, std::vector<std::string> arguments,
                                     const platform::process::Environment& environment) {
    platform::process::Options options;
    options.executable = program;
    options.arguments = std::move(arguments);
    options.environment = environment;
    options.timeLimit = platform::process::Seconds(60);
    return platform::process::run(options);
}

inline constexpr const char* domainIdentifier = "VL-Vellumar";

// vellumar from this build's bundle folder on the offscreen Qt platform, signed in to vellumar-devserver on a
// free port, in a home folder of `homeLength` characters with its XDG folders and no session bus. Whatever
// happens, the app and the extension host it started are stopped and nothing stays mounted.
class RunningAppTest : public ::testing::Test {
protected:
    explicit RunningAppTest(std::size_t homeLength) : homeLength_(homeLength) {}

    void SetUp() override {
        if (!std::filesystem::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing: FUSE is not available here";
        const std::string base = temp.path().string() + "/";
        ASSERT_LT(base.size() + 8, homeLength_) << "the temporary folder is too deep for the test's home";
        home = base + "home" + std::string(homeLength_ - base.size() - 4, 'h');
        ASSERT_EQ(home.string().size(), homeLength_);
        data = home / ".local/share/Vellumar";
        mountFolder = home / "CloudStorage/Vellumar-Vellumar";
        for (const auto& folder : {home / ".local/share", home / ".config", home / ".cache"}) std::filesystem::create_directories(folder);
        vellumar::kit::CredentialsStore(data / "credentials.json")
            .save({account.credential, server.url(), account.sub, account.email});

        environment = platform::process::currentEnvironment();
        environment["HOME"] = home.string();
        environment["XDG_DATA_HOME"] = (home / ".local/share").string();
        environment["XDG_CONFIG_HOME"] = (home / ".config").string();
        environment["XDG_CACHE_HOME"] = (home / ".cache").string();
        environment.erase("XDG_RUNTIME_DIR");  // the instance socket too lives in the data folder
        environment["QT_QPA_PLATFORM"] = "offscreen";
        environment.erase("DISPLAY");
        environment.erase("WAYLAND_DISPLAY");
        environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (temp / "no-bus").string();
    }

    void TearDown() override {
        if (app) {
            app->signal(SIGTERM);
            if (!app->waitFor(platform::process::Seconds(30))) {
                app->signalGroup(SIGKILL);
                app->wait();
            }
        }
        // The extension host the app started holds the app's standard error: it goes before the output ends.
        try {
            platform::fileprovider::ProcessServers(data / "provider-system").stop(domainIdentifier);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        if (output.joinable()) output.join();
        if (mounted(mountFolder)) run("fusermount3", {"-u", "-z", mountFolder.string()});
        EXPECT_FALSE(mounted(mountFolder));
        if (HasFailure()) std::cerr << "vellumar's output:\n" << logText() << "\n";
    }

    platform::process::Result run(const std::string& program, std::vector<std::string> arguments) {
        return running::run(program, std::move(arguments), environment);
    }

    void launch() {
        platform::process::Options options;
        options.executable = std::string(VL_BUILD_DIR) + "/Vellumar.app/vellumar";
        options.environment = environment;
        options.workingDirectory = temp.path().string();
        options.capture = false;
        options.onOutput = [this](platform::process::Stream, std::string_view bytes) {
            std::lock_guard lock(logMutex);
            log.append(bytes);
        };
        app.emplace(platform::process::Child::spawn(options));
        output = std::thread([this, options] { result = app->communicate(std::nullopt, options); });
    }

    bool appRunning() { return app && ::kill(app->pid(), 0) == 0 && !app->exited(); }

    std::string logText() {
        std::lock_guard lock(logMutex);
        return log;
    }

    devserver::testing::DevServer server;
    devserver::testing::Account account = server.create_account("u_long");
    TempFolder temp;
    std::filesystem::path home, data, mountFolder;
    platform::process::Environment environment;
    std::optional<platform::process::Child> app;
    std::thread output;
    platform::process::Result result;
    std::mutex logMutex;
    std::string log;

private:
    std::size_t homeLength_;
};

}  // namespace running
