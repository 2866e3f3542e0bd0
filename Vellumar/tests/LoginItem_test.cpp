/*
 * Checks starting at login through an autostart desktop entry: the service writes the entry into a
 * temporary config folder, and its status depends on that file and on whether the program still
 * exists. The Exec value is parsed and, in one test, really executed, to show that quoting and
 * parsing undo each other. The last test covers a small store that keeps optional strings in a
 * defaults file.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Defaults/UserDefaults.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "Vellumar/DefaultsLoginStore.hpp"
#include "Vellumar/MainAppLoginService.hpp"

using namespace vellumar;
using kit::LoginItemStatus;
namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of its statement, so the script is complete before it is
// made executable. Linux refuses to execute a file that is still open for writing.
void writeProgram(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

std::string execValue(const fs::path& entry) {
    std::ifstream in(entry);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Exec=", 0) == 0) return line.substr(5);
    }
    return {};
}

struct LoginService : ::testing::Test {
    TempFolder temp;
    fs::path config = temp / "config";
    fs::path program = temp / "vellumar";
    LoginService() { writeProgram(program, "exit 0"); }
    // Built before the constructor body runs, so the program does not exist yet at this moment; it
    // does by the time a test asks for the status.
    app::MainAppLoginService service{config, "dev.example.vellumar", program};
};

}  // namespace

TEST_F(LoginService, RegistersReadsSwitchedOffCopiesAndUnregisters) {
    EXPECT_EQ(service.entry(), config / "autostart" / "dev.example.vellumar.desktop");
    EXPECT_EQ(service.status(), LoginItemStatus::notRegistered);
    service.registerItem();
    EXPECT_EQ(service.status(), LoginItemStatus::enabled);
    EXPECT_EQ(app::DesktopExec::arguments(execValue(service.entry())), std::vector<std::string>{program.string()});

    const std::string ours = *platform::files::readFile(service.entry());
    for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
        std::string copy = ours;
        // 31 is the length of the replaced line with its newline. Each round starts from a fresh
        // copy of ours, so the two ways of switching off are tried one at a time.
        copy.replace(copy.find("X-GNOME-Autostart-enabled=true\n"), 31, off);
        platform::files::writeAtomically(service.entry(), copy);
        EXPECT_EQ(service.status(), LoginItemStatus::notRegistered) << off;
    }

    service.registerItem();  // replaces the switched-off copy
    EXPECT_EQ(service.status(), LoginItemStatus::enabled);
    fs::remove(program);
    EXPECT_EQ(service.status(), LoginItemStatus::notFound);

    service.unregisterItem();
    EXPECT_FALSE(fs::exists(service.entry()));
    EXPECT_EQ(service.status(), LoginItemStatus::notRegistered);
    EXPECT_NO_THROW(service.unregisterItem());  // already absent
}

TEST_F(LoginService, ExecStartsExactlyAProgramWithAwkwardCharacters) {
    // These characters mean something to Exec quoting, field codes or a shell. Each must reach
    // execv unchanged, including the %f in the program's name, which must not be taken as a field
    // code.
    const fs::path folder = temp / "My Apps \"quoted\" 100% $HOME `id` back\\slash";
    fs::create_directories(folder);
    const fs::path awkward = folder / "Vellumar %f.app";
    const fs::path marker = temp / "started";
    writeProgram(awkward, "echo \"$#\" > '" + marker.string() + "'");
    app::MainAppLoginService awkwardService(config, "dev.example.vellumar", awkward);
    awkwardService.registerItem();
    EXPECT_EQ(awkwardService.status(), LoginItemStatus::enabled);

    auto arguments = app::DesktopExec::arguments(execValue(awkwardService.entry()));
    ASSERT_TRUE(arguments);
    ASSERT_EQ(*arguments, std::vector<std::string>{awkward.string()});
    // The child runs the program without a shell, so the parsed path has to be exact. If execv
    // fails it leaves with 127, which the exit check below turns into a failure.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(arguments->front().c_str(), std::vector<char*>{arguments->front().data(), nullptr}.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(platform::files::readFile(marker), "0\n");  // started, with no arguments
}

TEST(DesktopExec, ParsesAsADesktopDoes) {
    struct Case {
        std::string value;
        std::optional<std::vector<std::string>> arguments;
    };
    // Two layers are undone: first the escapes of the file's string values, then the quoting. So
    // \\$ becomes \$ and then $. An escaped tab splits an unquoted value into two arguments but
    // stays inside a quoted one; %U is dropped, %% gives one percent sign, and an unclosed quote
    // gives no result.
    const std::vector<Case> cases{
        {"vellumar", std::vector<std::string>{"vellumar"}},
        {"/usr/bin/vellumar --flag %U", std::vector<std::string>{"/usr/bin/vellumar", "--flag"}},
        {R"("/a b/c" x)", std::vector<std::string>{"/a b/c", "x"}},
        {R"("/a \\"b\\" \\$c \\`d\\` \\\\e")", std::vector<std::string>{R"(/a "b" $c `d` \e)"}},
        {R"("/100%% sure")", std::vector<std::string>{"/100% sure"}},
        {"\"/tab\\tname\"", std::vector<std::string>{"/tab\tname"}},
        {"/tab\\tname", std::vector<std::string>{"/tab", "name"}},
        {R"("/open)", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app::DesktopExec::arguments(c.value), c.arguments) << c.value;
    }
    EXPECT_EQ(app::DesktopExec::quote("/a \"b\" $c `d` \\e 100%"), R"("/a \\"b\\" \\$c \\`d\\` \\\\e 100%%")");
}

TEST(DefaultsLoginStore, StoresAndRemovesStrings) {
    TempFolder temp;
    platform::defaults::UserDefaults defaults(temp / "defaults.json");
    app::DefaultsLoginStore store(defaults);
    EXPECT_EQ(store.string("loginItem.error"), std::nullopt);
    store.set("couldn't register: denied", "loginItem.error");
    EXPECT_EQ(store.string("loginItem.error"), "couldn't register: denied");
    // A second instance on the same file shows that the value was written out, not just kept in
    // memory.
    EXPECT_EQ(platform::defaults::UserDefaults(temp / "defaults.json").string("loginItem.error"),
              "couldn't register: denied");
    store.set(std::nullopt, "loginItem.error");
    EXPECT_EQ(store.string("loginItem.error"), std::nullopt);
    defaults.set("loginItem.attempted", 1);  // not a string
    EXPECT_EQ(store.string("loginItem.attempted"), std::nullopt);
}
