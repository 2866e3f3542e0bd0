// Updates of the application itself, over the real program: a copy of this build's bundle, with update
// information of its own (a test key, and the feed of a loopback https server the app is pointed at through
// VL_UPDATE_FEED_URL and trusts through SSL_CERT_FILE), runs vellumar on the offscreen Qt platform. A newer
// signed release is downloaded, verified and offered; quitting installs it, and the next launch starts the new
// program. A release whose archive lacks the program is refused: nothing is offered and quitting changes
// nothing. Whatever happens, the app is stopped.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Files/SharedFile.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/tests/NetTestServer.hpp"
#include "Platform/tests/UpdateTesting.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "Vellumar/Shell/tests/RunningApp.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using running::eventually;
using running::readAll;
using namespace std::chrono_literals;

void writeFile(const fs::path& file, const std::string& bytes, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    fs::permissions(file, mode);
}

class AppUpdate : public nettest::TlsSuite {
protected:
    void SetUp() override {
        for (const auto& folder : {home / ".local/share", home / ".config", home / ".cache", apps})
            fs::create_directories(folder);
        // This build's bundle, copied: installing replaces the copy's folder.
        const std::string copy = "cp -a '" + std::string(VL_BUILD_DIR) + "/Vellumar.app' '" + bundle.string() + "'";
        ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
        nlohmann::json info = nlohmann::json::parse(readAll(bundle / "bundle-info.json"));
        info["CFBundleVersion"] = "1";
        info["VLUpdatesEnabled"] = true;
        info["VLUpdateFeedURL"] = feed();
        info["VLUpdatePublicKey"] = key.publicKey();
        info["VLUpdateAutomaticChecks"] = true;
        info["VLUpdateCheckInterval"] = 86400;
        info["VLUpdateAutomaticallyUpdate"] = true;
        writeFile(bundle / "bundle-info.json", info.dump(2));

        environment = process::currentEnvironment();
        environment["HOME"] = home.string();
        environment["XDG_DATA_HOME"] = (home / ".local/share").string();
        environment["XDG_CONFIG_HOME"] = (home / ".config").string();
        environment["XDG_CACHE_HOME"] = (home / ".cache").string();
        environment.erase("XDG_RUNTIME_DIR");
        environment.erase("JOURNAL_STREAM");
        environment["QT_QPA_PLATFORM"] = "offscreen";
        environment.erase("DISPLAY");
        environment.erase("WAYLAND_DISPLAY");
        environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (temp / "no-bus").string();
        environment["VL_UPDATE_FEED_URL"] = feed();
        environment["SSL_CERT_FILE"] = ca_->caFile;
    }

    void TearDown() override {
        quit();
        if (HasFailure()) std::cerr << "vellumar's output:\n" << logText() << "\n";
    }

    std::string feed() const { return server.url("/macos/appcast.xml"); }

    // The release 2 ("0.2.0") of the bundle folder `release`, signed, on the server.
    void serve(const fs::path& release) {
        const fs::path archive = temp / "release.tar.gz";
        const std::string pack = "tar -czf '" + archive.string() + "' -C '" + release.string() + "' .";
        ASSERT_EQ(std::system(pack.c_str()), 0) << pack;
        const std::string bytes = *platform::files::readFile(archive);
        const std::string xml = "<?xml version=\"1.0\"?>\n<releases>\n  <release version=\"2\" displayVersion=\"0.2.0\">"
                                "<archive url=\"" + server.url("/Vellumar-0.2.0.tar.gz") + "\" length=\"" +
                                std::to_string(bytes.size()) + "\" signature=\"" + key.sign(bytes) +
                                "\"/></release>\n</releases>\n";
        server.put("/macos/appcast.xml", nettest::reply(200, xml));
        server.put("/Vellumar-0.2.0.tar.gz", nettest::reply(200, bytes));
    }

    // A bundle of release 2 whose program records that it started.
    fs::path release(bool withProgram) {
        const fs::path folder = temp / (withProgram ? "release" : "release-without-program");
        if (withProgram) {
            writeFile(folder / "vellumar", "#!/bin/sh\necho started > '" + started.string() + "'\n", fs::perms::owner_all);
        }
        writeFile(folder / "bundle-info.json",
                  R"({"CFBundleIdentifier": "dev.vellumar.Vellumar", "CFBundleExecutable": "vellumar",)"
                  R"( "CFBundleVersion": "2", "CFBundleShortVersionString": "0.2.0"})");
        return folder;
    }

    void launch() {
        process::Options options;
        options.executable = (bundle / "vellumar").string();
        options.environment = environment;
        options.workingDirectory = temp.path().string();
        options.capture = false;
        options.onOutput = [this](process::Stream, std::string_view bytes) {
            std::lock_guard lock(logMutex);
            log.append(bytes);
        };
        app.emplace(process::Child::spawn(options));
        output = std::thread([this, options] { result = app->communicate(std::nullopt, options); });
    }

    // Quits the app as a user's "Quit" does (SIGTERM runs the termination) and waits for its end (the output
    // thread reaps it).
    void quit() {
        if (!app) return;
        const pid_t pid = app->pid();
        app->signal(SIGTERM);
        if (!eventually([&] { return ::kill(pid, 0) != 0; }, 60s)) {
            ADD_FAILURE() << "vellumar did not end at SIGTERM";
            app->signalGroup(SIGKILL);
        }
        if (output.joinable()) output.join();
        app.reset();
    }

    std::string logText() {
        std::lock_guard lock(logMutex);
        return log;
    }

    TempFolder temp;
    fs::path home = temp / "home";
    fs::path apps = temp / "Applications";
    fs::path bundle = apps / "Vellumar.app";
    fs::path started = temp / "started";
    updatetest::SigningKey key;
    updatetest::FeedServer server{ca_->serverCert, ca_->serverKey};
    process::Environment environment;
    std::optional<process::Child> app;
    std::thread output;
    process::Result result;
    std::mutex logMutex;
    std::string log;
};

TEST_F(AppUpdate, AReadyUpdateInstallsAtQuitAndTheNewVersionStartsNextTime) {
    serve(release(true));
    launch();
    ASSERT_TRUE(eventually([&] { return logText().find("Vellumar 0.2.0 downloaded; installs on quit") != std::string::npos; }, 120s))
        << "the update was never offered";
    EXPECT_EQ(readAll(bundle / "bundle-info.json").find("\"0.2.0\""), std::string::npos) << "installed before the quit";
    quit();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(readAll(bundle / "bundle-info.json").find("\"0.2.0\""), std::string::npos) << "not installed at quit";
    EXPECT_FALSE(fs::exists(started)) << "quitting started the new version";

    // The next launch is the new program.
    auto next = process::run([&] {
        process::Options options;
        options.executable = (bundle / "vellumar").string();
        options.environment = environment;
        options.timeLimit = process::Seconds(60);
        return options;
    }());
    EXPECT_EQ(next.exitCode, 0);
    EXPECT_EQ(readAll(started), "started\n");
}

TEST_F(AppUpdate, AnArchiveWithoutTheProgramIsRefusedAndNothingIsOffered) {
    serve(release(false));
    launch();
    ASSERT_TRUE(eventually([&] { return logText().find("update failed: the update has no program vellumar") != std::string::npos; }, 120s))
        << "the release without its program was not refused";
    EXPECT_EQ(logText().find("downloaded; installs on quit"), std::string::npos);
    quit();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(readAll(bundle / "bundle-info.json").find("\"0.2.0\""), std::string::npos) << "installed at quit";
    EXPECT_EQ(updatetest::names(apps), std::vector<std::string>{"Vellumar.app"}) << "the refused release was left beside the app";
}

}  // namespace
