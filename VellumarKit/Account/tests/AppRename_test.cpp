#include "VellumarKit/Account/AppRename.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AccountFiles.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/tests/Forked.hpp"

using namespace vellumar::kit;
using namespace std::chrono_literals;
namespace process = platform::process;

namespace {

const fs::path openBundle = fs::path(VL_SOURCE_DIR) / "VellumarKit/Account/Resources/open-bundle";

// The file is run directly by its path, so it needs both the shebang line and the execute bits;
// the resulting mode is 0755.
void script(const fs::path& file, const std::string& body) {
    put(file, "#!/bin/sh\n" + body);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Writes its arguments, NUL-terminated each, to <its folder>/<name> (through a rename: whole or absent).
std::string recorder(const std::string& name) {
    // NUL as terminator keeps empty arguments, spaces and quotes apart. With no arguments at all
    // printf would still write one NUL, read back as one empty item, but each use here passes at
    // least one.
    return "out=\"$(dirname \"$0\")/" + name + "\"; printf '%s\\0' \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
}

std::vector<std::string> recorded(const fs::path& file) {
    std::vector<std::string> arguments;
    std::string bytes = get(file), item;
    // The last NUL ends an item and starts no new one: "a\0\0" gives "a" and "", not a third item.
    std::istringstream in(bytes);
    while (std::getline(in, item, '\0')) arguments.push_back(item);
    return arguments;
}

// Waits up to 20 s for the file (written by a detached process).
bool appears(const fs::path& file) {
    // The file is looked for before each sleep, so one already there costs no wait. As recorder
    // renames the finished file into place, being present also means being complete.
    for (int i = 0; i < 2000 && !present(file); ++i) std::this_thread::sleep_for(10ms);
    return present(file);
}

process::Options command(const std::string& executable, std::vector<std::string> arguments) {
    process::Options options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    return options;
}

process::Child spawn(const std::string& executable, std::vector<std::string> arguments) {
    return process::Child::spawn(command(executable, std::move(arguments)));
}

// Each item catches another mistake in passing arguments on: splitting at spaces, quotes or
// variables interpreted again, a lost backslash, a dropped empty string, and words that look like
// the separator or an option.
const std::vector<std::string> awkward = {"two words",   "it's", "say \"hi\"", "$HOME",
                                          "back\\slash", "",     "--args",     "-n"};

}  // namespace

TEST(AppRename, Target) {
    TempHome home;
    // The match is exact and case-sensitive, down to a trailing space. The test creates none of
    // these folders, so a target doesn't depend on VL.app being there.
    const std::pair<const char*, bool> names[] = {
        {"VL.app", true},   {"vl.app", false},  {"VL.APP", false}, {"VL.app2", false},
        {"XVL.app", false}, {"VL.app ", false}, {"VL", false},     {"Vellumar.app", false},
    };
    for (const auto& [name, renamed] : names) {
        auto target = AppRename::target(home / name);
        EXPECT_EQ(target.has_value(), renamed) << name;
        if (target) {
            EXPECT_EQ(*target, home / "Vellumar.app/");
        }
    }
    // With a trailing slash the last component of an fs::path is empty, yet the bundle must still
    // be recognised. The slash in the expected value counts too, since fs::path compares it.
    EXPECT_EQ(AppRename::target(home.path() / "VL.app/"), home / "Vellumar.app/");

    fs::create_directories(home / "installed/Vellumar.app");
    EXPECT_EQ(AppRename::target(home / "installed/VL.app"), std::nullopt);  // an installed copy is never replaced
    fs::create_directories(home / "linked");
    // The link leads nowhere, so a check that follows links would call the name free. The link
    // itself occupies it, and that is enough to refuse.
    fs::create_symlink(home / "nowhere", home / "linked/Vellumar.app");
    EXPECT_EQ(AppRename::target(home / "linked/VL.app"), std::nullopt);
}

TEST(AppRename, NoTargetInAReadOnlyFolder) {
    TempHome home;
    fs::create_directories(home / "ro/VL.app");
    if (::geteuid() != 0) fs::permissions(home / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    // As root the folder is writable for anyone: the check runs as nobody, for whom it is not.
    EXPECT_EQ(forked::runUnprivileged([&] { return AppRename::target(home / "ro/VL.app") ? 1 : 0; }), 0);
    // Deleting ro/VL.app later needs write permission on its parent folder.
    if (::geteuid() != 0) fs::permissions(home / "ro", fs::perms::owner_all);
}

TEST(AppRename, MoveNeverReplaces) {
    TempHome home;
    put(home / "VL.app/bundle-info.json", "{}");
    fs::create_directories(home / "Vellumar.app");  // empty: rename(2) would replace it
    try {
        AppRename::move(home / "VL.app", home / "Vellumar.app/");
        ADD_FAILURE();
    } catch (const platform::files::FileError& e) {
        EXPECT_EQ(e.code(), EEXIST);
    }
    EXPECT_TRUE(present(home / "VL.app/bundle-info.json"));
    EXPECT_TRUE(fs::is_empty(home / "Vellumar.app"));

    // target gives nothing while Vellumar.app exists, so the folder must go before the next line
    // dereferences its result.
    fs::remove(home / "Vellumar.app");
    AppRename::move(home / "VL.app", *AppRename::target(home / "VL.app"));
    EXPECT_EQ(get(home / "Vellumar.app/bundle-info.json"), "{}");
    EXPECT_FALSE(present(home / "VL.app"));
}

TEST(AppRename, RelaunchCommand) {
    // After -c and the script, "sh" becomes $0, so the pid is $1, the app $2 and the opener $3;
    // after shift 3, "$@" holds just the extra arguments. kill -0 sends no signal and merely tests
    // that the pid exists. exec makes the opener's exit code that of the relauncher.
    EXPECT_STREQ(AppRename::script,
                 R"(pid=$1; app=$2; open=$3; shift 3; while /bin/kill -0 "$pid" 2>/dev/null; do /bin/sleep 0.2; done; )"
                 R"(if [ $# -gt 0 ]; then exec "$open" "$app" --args "$@"; fi; exec "$open" "$app")");
    auto plain = AppRename::relaunch(4242, "/Apps/Vellumar.app/", {}, "/usr/bin/open");
    EXPECT_EQ(plain, (AppRename::Command{
                         "/bin/sh", {"-c", AppRename::script, "sh", "4242", "/Apps/Vellumar.app", "/usr/bin/open"}}));
    auto extra = AppRename::relaunch(7, "/A.app", {"a b", "$x"}, "/o");
    EXPECT_EQ(extra.arguments.back(), "$x");
    // The plain command has six arguments, its app path without the trailing slash; two extra ones
    // make eight.
    EXPECT_EQ(extra.arguments.size(), plain.arguments.size() + 2);
}

TEST(AppRename, RelaunchWaitsForTheProcessThenOpens) {
    for (const auto& arguments : {std::vector<std::string>{}, awkward}) {
        TempHome home;
        script(home / "opener", recorder("opened"));
        auto running = spawn("/bin/sleep", {"600"});
        auto relaunch =
            AppRename::relaunch(running.pid(), home / "Vellumar.app", arguments, (home / "opener").string());
        auto relauncher = spawn(relaunch.executable, relaunch.arguments);

        // Half a second is longer than the 0.2 s pause in the script's loop, so the wait covers
        // more than its first check.
        EXPECT_FALSE(relauncher.waitFor(0.5s)) << "it must wait while the process lives";
        EXPECT_FALSE(present(home / "opened"));

        running.signal(SIGKILL);
        // A killed child stays a zombie until it is reaped, and kill -0 still succeeds on a
        // zombie. Without this wait the relauncher would loop on.
        running.wait();
        auto ended = relauncher.waitFor(20s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->exitCode, 0);
        std::vector<std::string> expected{(home / "Vellumar.app").string()};
        if (!arguments.empty()) {
            expected.push_back("--args");
            expected.insert(expected.end(), arguments.begin(), arguments.end());
        }
        EXPECT_EQ(recorded(home / "opened"), expected);
    }
}

TEST(OpenBundle, StartsTheBundleExecutableDetached) {
    for (const auto& arguments : {std::vector<std::string>{}, awkward}) {
        TempHome home;
        put(home / "Vellumar.app/bundle-info.json", R"({"CFBundleIdentifier": "dev.x", "CFBundleExecutable": "run"})");
        // Records its arguments and whether it leads a session of its own.
        script(home / "Vellumar.app/run",
               "read -r stat < /proc/$$/stat; set -- \"$@\" \"session=$(echo \"${stat##*) }\" | cut -d' ' -f4)\" "
               "\"pid=$$\"\n" +
                   recorder("ran"));
        std::vector<std::string> call{(home / "Vellumar.app").string()};
        if (!arguments.empty()) {
            call.push_back("--args");
            call.insert(call.end(), arguments.begin(), arguments.end());
        }
        // The call returns when open-bundle ends, while the bundle's executable runs on by itself;
        // hence the wait for its file below.
        auto result = process::run(command(openBundle.string(), call));
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        ASSERT_TRUE(appears(home / "Vellumar.app/ran"));
        auto ran = recorded(home / "Vellumar.app/ran");
        ASSERT_GE(ran.size(), 2u);
        // The last two items are "session=N" and "pid=N"; cutting 8 and 4 characters leaves the
        // numbers. A session's id is the pid of its leader, so equal numbers mean that the
        // executable leads its own session. The script cuts the stat line after the last ") "
        // because the process name may contain spaces; the session is the fourth field from there.
        EXPECT_EQ(ran[ran.size() - 2].substr(8), ran.back().substr(4)) << "not in a session of its own";
        ran.resize(ran.size() - 2);
        EXPECT_EQ(ran, arguments);
    }
}

TEST(OpenBundle, RefusesWhatIsNoBundle) {
    TempHome home;
    put(home / "escape.app/bundle-info.json", R"({"CFBundleExecutable": "../run"})");
    put(home / "none.app/bundle-info.json", R"({"CFBundleName": "x"})");
    fs::create_directories(home / "empty.app");
    // Code 2 stands for a wrong call: no bundle, or an extra word without "--args". Code 1 stands
    // for a bundle that can't be opened: no bundle-info.json, no CFBundleExecutable, or an
    // executable path that leads out of the bundle.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{}, 2},
        {{(home / "empty.app").string(), "run"}, 2},
        {{(home / "empty.app").string()}, 1},
        {{(home / "none.app").string()}, 1},
        {{(home / "escape.app").string()}, 1},
        {{(home / "escape.app").string(), "--args", "x"}, 1},
    };
    for (const auto& [arguments, code] : cases) {
        auto result = process::run(command(openBundle.string(), arguments));
        EXPECT_EQ(result.exitCode, code) << (arguments.empty() ? "" : arguments[0]);
        EXPECT_FALSE(result.standardError.empty());
    }
}

TEST(OpenBundle, IsTheRelaunchOpener) {
    TempHome home;
    put(home / "Vellumar.app/bundle-info.json", R"({"CFBundleExecutable":"run"})");
    script(home / "Vellumar.app/run", recorder("ran"));
    auto running = spawn("/bin/sleep", {"600"});
    auto relaunch = AppRename::relaunch(running.pid(), home / "Vellumar.app", awkward, openBundle.string());
    auto relauncher = spawn(relaunch.executable, relaunch.arguments);
    running.signal(SIGKILL);
    running.wait();
    // The relauncher has become open-bundle through exec, so its end doesn't mean that the
    // executable has written its record yet.
    ASSERT_TRUE(relauncher.waitFor(20s));
    ASSERT_TRUE(appears(home / "Vellumar.app/ran"));
    // The awkward list contains "--args" itself: just the first one on the command line is the
    // separator, and the later one must arrive as an ordinary argument.
    EXPECT_EQ(recorded(home / "Vellumar.app/ran"), awkward);
}
