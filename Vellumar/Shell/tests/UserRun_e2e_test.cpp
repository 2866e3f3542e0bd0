// The local run as a person does it, headless: an X server of the test's own, a fresh home of 65 characters
// with its XDG folders, a browser that approves the sign-in page it is sent to, and scripts/run over this build.
// The test finds the panel window, reads it by OCR, clicks "Sign in…" where it reads it, waits until the panel
// reads the signed-in account and its Personal location and the domain's folder is mounted, sees the app still
// run 20 s on, trades a file each way with a second device of the account through that folder, signs out while
// the extension host can't be stopped (the panel shows the removal's own error), and clicks "Quit": the command
// ends with 0 and its devserver stops. Whatever happens, nothing stays running or mounted.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <QImage>
#include <QRect>

#include "Platform/FileProvider/DomainManager.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/UI/Qt/testing/Ocr.hpp"
#include "Platform/UI/Qt/testing/Pointer.hpp"
#include "Platform/UI/Qt/testing/Xvfb.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "Vellumar/Shell/tests/RunningApp.hpp"
#include "VellumarKit/Account/Credentials.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"

namespace {

namespace fs = std::filesystem;
using running::domainIdentifier;
using running::eventually;
using running::mounted;
using running::readAll;
using running::run;
namespace ocr = platform::ui::qt::testing;
using namespace std::chrono_literals;

void writeAll(const fs::path& file, const std::string& bytes, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    fs::permissions(file, mode);
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// The box around the first run of read words that spell the title: only letters, digits and dots count (OCR
// joins and splits words and reads borders as strokes), a run of dots or "…" as one dot (OCR reads an ellipsis
// as one to three), so that "Sign in…" is the button and not the start of "Sign in or create an account".
std::optional<QRect> boxOf(const std::vector<ocr::OcrWord>& words, const std::string& title) {
    auto letters = [](const std::string& text) {
        std::string out;
        for (char c : QString::fromStdString(text).toCaseFolded().replace(QChar(0x2026), QStringLiteral(".")).toStdString())
            if ((std::isalnum(static_cast<unsigned char>(c)) || c == '.') && !(c == '.' && out.ends_with(".")))
                out += c;
        return out;
    };
    const std::string wanted = letters(title);
    for (std::size_t start = 0; start < words.size(); ++start) {
        std::string text;
        QRect box;
        for (std::size_t i = start; i < words.size() && text.size() < wanted.size(); ++i) {
            text += letters(words[i].text);
            box = box.isNull() ? words[i].box : box.united(words[i].box);
            if (text == wanted) return box;
        }
    }
    return std::nullopt;
}

class UserRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing: FUSE is not available here";
        display.emplace();
        for (const auto& folder : {home / ".local/share", home / ".config", home / ".cache", runtime, bin})
            fs::create_directories(folder);
        fs::permissions(runtime, fs::perms::owner_all);
        // The browser: loads the page it is sent to and submits its Approve form, as a person clicks it.
        writeAll(bin / "xdg-open",
                 "#!/bin/sh\n"
                 "page=$(curl -fsS \"$1\") || exit 1\n"
                 "action=$(printf '%s' \"$page\" | sed -n 's/.*<form method=post action=\"\\([^\"]*\\)\">"
                 "<button>Approve<\\/button>.*/\\1/p' | sed 's/&amp;/\\&/g')\n"
                 "[ -n \"$action\" ] || exit 1\n"
                 "origin=$(printf '%s' \"$1\" | sed 's|^\\(https\\{0,1\\}://[^/]*\\).*|\\1|')\n"
                 "curl -fsS -X POST \"$origin$action\" >/dev/null\n",
                 fs::perms::owner_all);
        environment = platform::process::currentEnvironment();
        environment["HOME"] = home.string();
        environment["XDG_DATA_HOME"] = (home / ".local/share").string();
        environment["XDG_CONFIG_HOME"] = (home / ".config").string();
        environment["XDG_CACHE_HOME"] = (home / ".cache").string();
        environment["XDG_RUNTIME_DIR"] = runtime.string();
        environment["PATH"] = bin.string() + ":" + environment["PATH"];
        environment["DISPLAY"] = display->display();
        environment["QT_QPA_PLATFORM"] = "xcb";
        environment.erase("WAYLAND_DISPLAY");
        // No session bus: neither a desktop's tray nor a bus started on demand.
        environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (temp / "no-bus").string();
        environment["VELLUMAR_BUILD_DIR"] = VL_BUILD_DIR;
    }

    void TearDown() override {
        if (group > 0) {
            ::kill(-group, SIGTERM);
            if (!eventually([this] { return reap(), ::kill(-group, 0) != 0; }, 30s)) ::kill(-group, SIGKILL);
            reap();
        }
        try {
            platform::fileprovider::ProcessServers(data / "provider-system").stop(domainIdentifier);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        if (mounted(mountFolder)) run("fusermount3", {"-u", "-z", mountFolder.string()}, environment);
        EXPECT_FALSE(mounted(mountFolder));
        if (HasFailure() && fs::exists(temp / "run.log")) std::cerr << "scripts/run's output:\n" << readAll(temp / "run.log");
    }

    // scripts/run in a session of its own (its devserver and the app in its process group), output to run.log.
    void start() {
        std::vector<std::string> variables;
        for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        const std::string script = std::string(VL_SOURCE_DIR) + "/scripts/run";
        const std::string log = (temp / "run.log").string();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setsid();
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::chdir(temp.path().c_str());
            const char* argv[] = {script.c_str(), nullptr};
            ::execve(script.c_str(), const_cast<char* const*>(argv), envp.data());
            ::_exit(127);
        }
        group = pid;
    }

    // The command's exit status once it has ended, else none.
    void reap() {
        if (status || group <= 0) return;
        int raw = 0;
        if (::waitpid(group, &raw, WNOHANG) == group) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }

    std::string window() {
        auto found = run("xdotool", {"search", "--onlyvisible", "--name", "^Vellumar$"}, environment);
        std::istringstream ids(found.standardOutput);
        std::string id;
        ids >> id;
        return found.succeeded() ? id : "";
    }

    // The window as a screenshot tool takes it.
    QImage screenshot(const std::string& id) {
        auto grabber = environment;
        grabber["ASAN_OPTIONS"] = "detect_leaks=0";  // Qt's libraries keep their globals to the end
        const fs::path file = temp / "panel.png";
        auto grabbed = run(VL_GRAB, {id, file.string()}, grabber);
        return grabbed.succeeded() ? QImage(QString::fromStdString(file.string())) : QImage();
    }

    // Clicks the control titled `title` where OCR reads it in the window.
    ::testing::AssertionResult click(const std::string& id, const std::string& title) {
        const QImage shot = screenshot(id);
        if (shot.isNull()) return ::testing::AssertionFailure() << "no screenshot of window " << id;
        const auto words = ocr::ocrWords(shot);
        const auto box = boxOf(words, title);
        if (!box) {
            auto failure = ::testing::AssertionFailure() << "\"" << title << "\" is not read in the window; read:";
            for (const auto& word : words) failure << " " << word.text;
            return failure;
        }
        auto geometry = run("xdotool", {"getwindowgeometry", "--shell", id}, environment);
        int x = 0, y = 0;
        std::istringstream lines(geometry.standardOutput);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
            if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
        }
        ocr::clickAtScreen(x + box->center().x(), y + box->center().y());
        return ::testing::AssertionSuccess();
    }

    TempFolder temp;
    // A home folder of 65 characters: the sockets of the data folder then have paths too long for a socket
    // address.
    fs::path home = temp.path().string() + "/home" + std::string(65 - std::min<std::size_t>(temp.path().string().size() + 5, 57), 'h');
    fs::path runtime = temp / "run";
    fs::path bin = temp / "bin";
    fs::path data = home / ".local/share/Vellumar";
    fs::path mountFolder = home / "CloudStorage/Vellumar-Vellumar";
    std::optional<ocr::Xvfb> display;
    platform::process::Environment environment;
    pid_t group = -1;
    std::optional<int> status;
};

TEST_F(UserRun, SignInTradeFilesThroughTheMountedFolderAndQuit) {
    ASSERT_FALSE(accepts(8431)) << "127.0.0.1:8431 is taken: the run needs it";
    start();
    std::string id;
    ASSERT_TRUE(eventually([&] { return !(id = window()).empty(); }, 60s)) << "no window \"Vellumar\"";

    ASSERT_TRUE(eventually([&] { return static_cast<bool>(click(id, "Sign in…")); }, 30s)) << click(id, "Sign in…").message();
    std::vector<std::string> lines;
    EXPECT_TRUE(eventually(
        [&] {
            lines = ocr::ocrLines(screenshot(id));
            return static_cast<bool>(ocr::linesInOrder(lines, {"Signed in as local@localhost", "Personal"}));
        },
        90s))
        << ocr::linesInOrder(lines, {"Signed in as local@localhost", "Personal"}).message();
    ASSERT_TRUE(eventually([&] { return mounted(mountFolder) && fs::exists(mountFolder / "organizations"); }, 60s))
        << "the domain's folder is not mounted with its organizations";
    ASSERT_EQ(home.string().size(), 65u);
    // The one fixed wait the check asks for: the app, signed in by its own sign-in, still runs 20 s on.
    std::this_thread::sleep_for(20s);
    reap();
    EXPECT_FALSE(status) << "the command ended with " << status.value_or(-1);
    EXPECT_TRUE(mounted(mountFolder));

    // Another launch finds this one running, asks it to show its panel and ends.
    EXPECT_EQ(run(std::string(VL_BUILD_DIR) + "/Vellumar.app/vellumar", {}, environment).exitCode, 0);

    // A second device of the signed-in account, with a folder of its own.
    const auto credentials = vellumar::kit::Credentials::decode(readAll(data / "credentials.json"));
    auto other = vellumar::kit::SyncEngine::open(credentials.apiUrl, credentials.token, temp / "other", temp / "other-state", "me",
                                       "Tester", "other", false, std::nullopt);
    const std::string hello = "hello from the other device\n";
    writeAll(temp / "other/hello.txt", hello);
    auto report = other->runOnce();
    ASSERT_FALSE(report.error) << *report.error;
    EXPECT_TRUE(eventually([&] { return fs::exists(mountFolder / "hello.txt") && readAll(mountFolder / "hello.txt") == hello; }, 60s))
        << "hello.txt never appeared in the mounted folder with its bytes";

    const std::string written = std::string(100'000, 'v') + "\n";
    writeAll(mountFolder / "from-this-computer.txt", written);
    EXPECT_TRUE(eventually(
        [&] {
            auto pass = other->runOnce();
            const fs::path file = temp / "other/from-this-computer.txt";
            return !pass.error && fs::exists(file) && readAll(file) == written;
        },
        60s))
        << "the file written into the mounted folder never reached the other device";
    other.reset();

    // Signing out while the extension host can't be stopped (its lock names a process that is gone): the panel
    // and the log show that failure, and the folder it could not remove stays mounted.
    const fs::path serverLock = data / "provider-system" / domainIdentifier / "server.lock";
    const std::string serverPid = readAll(serverLock);
    ASSERT_FALSE(serverPid.empty());
    writeAll(serverLock, "99999999\n");
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(click(id, "Sign out")); }, 30s)) << click(id, "Sign out").message();
    EXPECT_TRUE(eventually([&] { return readAll(temp / "run.log").find("Can't remove the Finder location: ") != std::string::npos; }, 60s))
        << "the failed removal is not reported";
    const std::string runLog = readAll(temp / "run.log");
    EXPECT_NE(runLog.find("can't stop the server of VL-Vellumar"), std::string::npos) << "not the removal's own error";
    EXPECT_EQ(runLog.find("unsynced changes in"), std::string::npos);
    EXPECT_TRUE(eventually(
        [&] {
            lines = ocr::ocrLines(screenshot(id));
            return std::any_of(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.find("remove the Finder location") != std::string::npos; });
        },
        30s))
        << "the panel does not show the failure";
    EXPECT_TRUE(mounted(mountFolder));
    writeAll(serverLock, serverPid);  // the server's own again, so that it is stopped at the end

    ASSERT_TRUE(eventually([&] { return static_cast<bool>(click(id, "Quit")); }, 30s)) << click(id, "Quit").message();
    ASSERT_TRUE(eventually([&] { return reap(), status.has_value(); }, 60s)) << "the command did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(accepts(8431)) << "the command's devserver still answers";
    EXPECT_NE(::kill(-group, 0), 0) << "something of the command's process group still runs";
}

}  // namespace
