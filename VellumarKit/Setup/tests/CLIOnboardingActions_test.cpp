// The tool's installation and runs against the fake tool, as real child processes in a temporary home.
#include "VellumarKit/Setup/CLIOnboardingActions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Setup/tests/FakeTool.hpp"

namespace vellumar::kit {
namespace {

namespace fs = std::filesystem;
using Kind = CLIOnboardingError::Kind;

// Uses lstat, so for a symlink it would report the link itself and not its target. The mask drops
// the file type and keeps the permission and special bits. A failed call is recorded as a test
// failure and gives 0.
mode_t modeOf(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Compares folders by their exact contents, so a forgotten temporary file shows up as an extra
// name. A set makes the order of the directory irrelevant. A missing folder throws.
std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// The paths build on each other in order of declaration. The resource copy and the log lie outside
// home, so a test can wipe home between cases and keep both. Changing data later does not move
// managed, which was computed from the old value and must be set again.
class CLIOnboardingTest : public ::testing::Test {
protected:
    // Only the home itself is made; the folders below it must come from the code under test or
    // from a case's own preparation.
    CLIOnboardingTest() { fs::create_directories(home); }

    // The resource copy with the given behaviour.
    void bundle(FakeTool tool = {}) { tool.write(resource, log); }

    // Builds a new object from the members' current values on each call, so a test can change a
    // path first and no state carries over between calls.
    CLIOnboardingActions actions() const {
        return CLIOnboardingActions(resource, home, data, environment, dispatcher.global());
    }

    // Runs the action and returns the CLIOnboardingError it throws.
    template <class F>
    CLIOnboardingError failure(F&& action) {
        // Catches only CLIOnboardingError; another exception leaves this function and fails the
        // test. If nothing is thrown, ADD_FAILURE records it without returning, which FAIL could
        // not do in a function with a result, and the error returned below merely satisfies the
        // signature.
        try {
            action();
        } catch (const CLIOnboardingError& error) {
            return error;
        }
        ADD_FAILURE() << "no CLIOnboardingError";
        return CLIOnboardingError::launch("", "");
    }

    TempFolder root;
    fs::path home = root.path() / "home";
    fs::path data = home / ".local/share/Vellumar";
    fs::path resource = root.path() / "Vellumar/Resources/cli/vl";
    fs::path log = root.path() / "runs.log";
    fs::path managed = data / "bin/vl";
    fs::path link = home / ".local/bin/vl";
    // VL_HOME is set to a wrong folder on purpose: the recorded runs must show it as unset.
    platform::process::Environment environment{{"PATH", "/usr/bin:/bin"}, {"VL_HOME", "/elsewhere"}, {"KEEP", "1"}};
    mutable platform::dispatch::VirtualDispatcher dispatcher;
};

TEST_F(CLIOnboardingTest, InstallsOnAFreshHome) {
    bundle();
    EXPECT_EQ(actions().installAndRegister(), "vl 1.4.3 installed and registered at " + managed.string() +
                                                  ". Created the vl symlink at " + link.string() + ".");
    // The folders the installation makes are for the owner only, while the tool itself can be read
    // and run by others.
    EXPECT_EQ(modeOf(data / "bin"), 0700u);
    EXPECT_EQ(modeOf(managed), 0755u);
    EXPECT_EQ(modeOf(home / ".local/bin"), 0700u);
    EXPECT_EQ(fs::read_symlink(link), managed);
    // The registered path has its symlinks resolved, hence canonical: the temporary folder may
    // itself be reached through a link, as on macOS. The link above, in contrast, holds the
    // unresolved path.
    EXPECT_EQ(platform::files::readFile(data / "cli.json"), "{\"path\": \"" + fs::canonical(managed).string() + "\"}\n");
    // A single name also shows that no temporary copy was left beside the tool.
    EXPECT_EQ(listing(data / "bin"), std::set<std::string>{"vl"});

    // The resource copy's version, the managed copy's version, then its registration; each with the home and
    // the data folder given and the parent's VL_HOME removed.
    const ToolRun expected[] = {{"--version", home.string(), "<unset>", data.string()},
                                {"--version", home.string(), "<unset>", data.string()},
                                {"version", home.string(), "<unset>", data.string()}};
    EXPECT_EQ(toolRuns(log), std::vector<ToolRun>(std::begin(expected), std::end(expected)));
}

TEST_F(CLIOnboardingTest, TheLinkStepLeavesWhatTheUserOwns) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string sentence;
        bool linkReplaced;
    };
    const std::string at = link.string();
    // Returns a function, so the tool is written only when the case is arranged, after home has
    // been wiped. The version is captured by value because the parameter is gone by then. The
    // separate log keeps this tool's runs out of the main one.
    auto userTool = [&](std::string version) {
        return [this, version] {
            FakeTool tool;
            tool.version = version;
            tool.write(link, root.path() / "user.log");
        };
    };
    // What decides is where an existing entry leads. A link into the data folder belongs to the
    // app and is replaced, while anything else stays and only the sentence changes. The relative
    // link counts as the app's: from ~/.local/bin, "../share/Vellumar/bin/./vl" resolves to the
    // managed copy, although nothing exists there yet. "2.0" can't be compared because it has two
    // parts instead of three. The dangling link leads elsewhere, so it stays even though its
    // version can't be read.
    const Case cases[] = {
        {"an older installation's launcher link",
         [&] {
             FakeTool{}.write(data / "bin/vl-launcher", log);
             fs::create_directories(link.parent_path());
             fs::create_symlink(data / "bin/vl-launcher", link);
         },
         "Updated the previous app-managed vl symlink at " + at + ".", true},
        {"a relative link to the managed copy",
         [&] {
             fs::create_directories(link.parent_path());
             fs::create_symlink("../share/Vellumar/bin/./vl", link);
         },
         "Updated the previous app-managed vl symlink at " + at + ".", true},
        {"an older tool of the user's", userTool("1.3.0"),
         "Your existing vl 1.3.0 at " + at +
             " is older than bundled vl 1.4.3; left it untouched. To update an npm install, run `npm install -g "
             "vellumar`, or use your package manager.",
         false},
        {"a newer tool of the user's", userTool("1.5.0"),
         "using your existing vl 1.5.0 at " + at + "; left it untouched.", false},
        {"a tool whose version is not comparable", userTool("2.0"),
         "Found your existing vl at " + at +
             ", but could not compare version 2.0; left it untouched. Update it with your existing install method "
             "if needed.",
         false},
        {"a dangling link outside the data folder",
         [&] {
             fs::create_directories(link.parent_path());
             fs::create_symlink(root.path() / "gone/vl", link);
         },
         "Found your existing vl at " + at +
             ", but could not read its version; left it untouched. Update it with your existing install method if "
             "needed. Details: Could not run " + at + ". No such file or directory",
         false},
    };
    bundle();
    for (const auto& c : cases) {
        fs::remove_all(home);
        fs::create_directories(home);
        c.arrange();
        // Read before the installation, since the link may be replaced. For a regular file or no
        // file the path is empty.
        auto before = fs::is_symlink(link) ? fs::read_symlink(link) : fs::path();
        EXPECT_EQ(actions().installAndRegister(),
                  "vl 1.4.3 installed and registered at " + managed.string() + ". " + c.sentence)
            << c.name;
        if (c.linkReplaced) {
            EXPECT_EQ(fs::read_symlink(link), managed) << c.name;
        } else {
            // For the user's own tools both sides are empty, which means the file was not turned
            // into a link.
            EXPECT_EQ(fs::is_symlink(link) ? fs::read_symlink(link) : fs::path(), before) << c.name;
        }
        // symlink_status does not follow links, so even a dangling launcher link would count as
        // present. The old launcher must be gone in all six cases, whether or not it was there
        // before.
        EXPECT_FALSE(fs::exists(fs::symlink_status(data / "bin/vl-launcher"))) << c.name;
        // Replacing the link must leave no temporary name beside it.
        EXPECT_EQ(listing(link.parent_path()), std::set<std::string>{"vl"}) << c.name;
    }
}

TEST_F(CLIOnboardingTest, FailedInstallationsLeaveNoTemporaryCopy) {
    struct Case {
        const char* name;
        FakeTool tool;
        std::function<void()> arrange;
        Kind kind;
        std::string text;
        std::set<std::string> left;  // in <data>/bin afterwards
    };
    FakeTool mismatch;
    // The resource copy still reports 1.4.3, but once copied the tool reports 1.4.2, so the error
    // can only come from asking the managed copy again.
    mismatch.copiedVersion = "1.4.2";
    FakeTool misregistered;
    misregistered.announce = "/opt/other/vl";
    FakeTool unregistered;
    // Only the "version" command fails; the "--version" queries before it succeed, so the failure
    // hits the registration.
    unregistered.failOn = "version";
    unregistered.failStatus = 7;
    unregistered.failStderr = "cannot register";
    // In these cases the new copy is already in place when the error occurs, so "vl" is among the
    // names left. The launcher folder stays as well, because only a file or symlink may be removed
    // there.
    const Case cases[] = {
        {"the copy reports another version", mismatch, [] {}, Kind::versionMismatch,
         "vl version did not match. The app expected 1.4.3 and found 1.4.2.", {"vl"}},
        {"the tool registers another path", misregistered, [] {}, Kind::registrationMismatch,
         "vl registered /opt/other/vl, but the app expected " + managed.string() + ".", {"vl"}},
        {"the registration fails", unregistered, [] {}, Kind::commandFailed,
         "vl version failed with exit code 7. cannot register", {"vl"}},
        {"the old launcher is a folder", FakeTool{}, [&] { fs::create_directories(data / "bin/vl-launcher"); },
         Kind::invalidLegacyLauncher,
         "Cannot remove the previous vl launcher at " + (data / "bin/vl-launcher").string() +
             " because it is not a file or symlink.",
         {"vl", "vl-launcher"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(home);
        fs::create_directories(home);
        // Written anew for each case, because the tool's behaviour differs and not just the home.
        c.tool.write(resource, log);
        c.arrange();
        auto error = failure([&] { actions().installAndRegister(); });
        EXPECT_EQ(error.kind(), c.kind) << c.name;
        EXPECT_EQ(error.what(), c.text) << c.name;
        EXPECT_EQ(listing(data / "bin"), c.left) << c.name;
        // The new copy is in place even though a later step failed.
        EXPECT_EQ(platform::files::readFile(managed), platform::files::readFile(resource)) << c.name;
    }

    // A missing resource copy fails before anything is made.
    fs::remove(resource);
    auto error = failure([&] { actions().installAndRegister(); });
    EXPECT_EQ(error.what(), "Could not run " + resource.string() + ". No such file or directory");
}

TEST_F(CLIOnboardingTest, ALauncherFolderFailingTheLinkLeavesTheManagedCopy) {
    bundle();
    // ~/.local/bin cannot be made: ~/.local is a file.
    platform::files::writeAtomically(home / ".local", "x");
    // By default the data folder lies below ~/.local, which is a file here, so the installation
    // would fail before the copy. Moving it lets the copy succeed and the link fail. Both members
    // must change together.
    data = root.path() / "data";
    managed = data / "bin/vl";
    // The file error arrives as it is, not wrapped in a CLIOnboardingError, so the failure helper
    // would not catch it.
    EXPECT_THROW(actions().installAndRegister(), platform::files::FileError);
    EXPECT_EQ(listing(data / "bin"), std::set<std::string>{"vl"});
    EXPECT_EQ(modeOf(managed), 0755u);
}

TEST_F(CLIOnboardingTest, OutputIsStandardOutputThenStandardError) {
    struct Case {
        std::string out, err;
        int status;
        std::string text;
    };
    // On success the two outputs are joined by a newline and only the ends are trimmed: "out\n"
    // and "err" give "out\n\nerr", with the tool's own newline kept in the middle. On failure the
    // details are not trimmed, so " err \n" keeps its blanks and newline. An empty standard output
    // adds no separator.
    const Case cases[] = {
        {" only out \n", "", 0, "only out"},
        {"", "only err\n", 0, "only err"},
        {"out\n", "err", 0, "out\n\nerr"},
        {"out", "err", 3, "vl files sync init --root " + (home / "vl").string() + " failed with exit code 3. out\nerr"},
        {"", "", 4, "vl files sync init --root " + (home / "vl").string() + " failed with exit code 4. "},
        {"", " err \n", 5, "vl files sync init --root " + (home / "vl").string() + " failed with exit code 5.  err \n"},
    };
    for (const auto& c : cases) {
        FakeTool tool;
        // Status 0 makes this command succeed, so the same settings serve both to give chosen
        // outputs and to fail.
        tool.failOn = "files";
        tool.failStatus = c.status;
        tool.failStdout = c.out;
        tool.failStderr = c.err;
        tool.write(resource, log);
        auto run = [&] { return actions().runCLI(resource, {"files", "sync", "init", "--root", (home / "vl").string()}); };
        if (c.status == 0) {
            EXPECT_EQ(run(), c.text);
        } else {
            auto error = failure(run);
            EXPECT_EQ(error.kind(), Kind::commandFailed);
            EXPECT_EQ(error.what(), c.text);
        }
    }
}

// A mebibyte is more than a pipe usually holds, so the input must be written while both outputs
// are read. Handling them one after another could leave the tool and the app each waiting for the
// other.
TEST_F(CLIOnboardingTest, AMebibyteInAndOnBothOutputs) {
    FakeTool tool;
    tool.flood = true;
    bundle(tool);
    const std::size_t mebibyte = 1 << 20;
    std::string output = actions().runCLI(resource, {"auth", "import"}, std::string(mebibyte, 'i'));
    // Standard output ends with the count of input bytes the tool read; standard error follows.
    const std::string expected =
        std::string(mebibyte, 'o') + "\n" + std::to_string(mebibyte) + "\n\n" + std::string(mebibyte, 'e');
    // Compares inside EXPECT_TRUE so that a failure does not print two mebibytes. The 20
    // characters shown should hold the last four o's, the count 1048576 and the first e's.
    EXPECT_TRUE(output == expected) << output.size() << " bytes, around the middle: "
                                    << output.substr(mebibyte - 4, 20);
}

TEST_F(CLIOnboardingTest, VersionsAndTheirOrder) {
    bundle();
    EXPECT_EQ(actions().version(resource), "1.4.3");
    FakeTool silent;
    // The tool runs without an error but names no version, which must be an error of its own kind
    // rather than an empty version.
    silent.silentVersion = true;
    bundle(silent);
    auto error = failure([&] { actions().version(resource); });
    EXPECT_EQ(error.kind(), Kind::invalidVersion);
    EXPECT_STREQ(error.what(), "vl returned an invalid version. ");

    using V = CLIOnboardingActions::Version;
    // The text is split at the dots, empty pieces are dropped and the first three pieces must be
    // whole numbers. So "1..2.3" reads as 1, 2, 3, a fourth number is ignored, and signs and
    // leading zeros are accepted.
    EXPECT_EQ(CLIOnboardingActions::parseVersion("1.2.3"), (V{1, 2, 3}));
    EXPECT_EQ(CLIOnboardingActions::parseVersion("1.2.3.9"), (V{1, 2, 3}));
    EXPECT_EQ(CLIOnboardingActions::parseVersion("1..2.3"), (V{1, 2, 3}));
    EXPECT_EQ(CLIOnboardingActions::parseVersion("+1.-2.03"), (V{1, -2, 3}));
    // Rejected are a piece with letters, fewer than three pieces, a sign without digits and a
    // number too large for the integer type.
    for (const char* none : {"1.2.3-beta", "v1.2.3", "1.2", "", "1.2.+", "1.2.99999999999999999999"}) {
        EXPECT_EQ(CLIOnboardingActions::parseVersion(none), std::nullopt) << none;
    }
    struct Case {
        const char *a, *b;
        std::optional<int> order;
    };
    for (auto [a, b, order] : {Case{"1.4.2", "1.4.3", -1}, Case{"1.10.0", "1.9.9", 1}, Case{"2.0.0", "2.0.0.1", 0},
                               Case{"1.2.3", "1.2.3-beta", std::nullopt}, Case{"", "1.0.0", std::nullopt}}) {
        EXPECT_EQ(CLIOnboardingActions::compareVersions(a, b), order) << a << " vs " << b;
    }
}

TEST_F(CLIOnboardingTest, RootAndSyncSteps) {
    bundle();
    // The root and sync steps run the managed copy, so it has to be installed first.
    actions().installAndRegister();
    EXPECT_EQ(actions().prepareRoot(), "Created " + (home / "vl").string());
    EXPECT_TRUE(fs::is_directory(home / "vl"));

    // Empties the record, so that the installation's runs and the one that made the root are not
    // counted below.
    fs::remove(log);
    EXPECT_EQ(actions().prepareRoot(), "Already set up at " + (home / "vl").string());
    EXPECT_FALSE(fs::exists(log)) << "no tool runs when the root exists";
    // Unlike the root step, this one runs the tool even though the folder exists, and it is the
    // only run recorded since the log was removed.
    EXPECT_EQ(actions().initializeSync(), "Sync initialized for " + (home / "vl").string());
    EXPECT_EQ(toolRuns(log), (std::vector<ToolRun>{{"files sync init --root " + (home / "vl").string(),
                                                    home.string(), "<unset>", data.string()}}));

    // This tool reports success without making the folder. It replaces the managed copy directly,
    // since that is the one the step runs. The step must therefore look for the folder itself and
    // not rely on the exit code.
    FakeTool lazy;
    lazy.skipRoot = true;
    lazy.write(managed, log);
    fs::remove(home / "vl");
    auto error = failure([&] { actions().prepareRoot(); });
    EXPECT_EQ(error.kind(), Kind::rootNotCreated);
    EXPECT_EQ(error.what(), "vl files sync init finished without creating " + (home / "vl").string() + ".");
}

TEST_F(CLIOnboardingTest, KeepingTheManagedCopyCurrent) {
    struct Case {
        const char *managed, *resource;
        bool reinstalled;
    };
    // The managed copy is kept only if it is newer or its version is the same text. Equal order is
    // not enough: "1.2.3" and "01.2.3" both parse to 1, 2, 3 but differ as text, so the bundled
    // copy is installed. When no order can be found, the bundled copy wins too.
    const Case cases[] = {
        {"2.0.0", "1.9.0", false},      // the managed copy is newer
        {"1.2.3", "1.2.3", false},      // the same
        {"1.4.2", "1.4.3", true},       // older
        {"1.2.3", "1.2.3-beta", true},  // not comparable
        {"1.2.3", "01.2.3", true},      // numerically equal, another text
    };
    for (const auto& c : cases) {
        fs::remove_all(home);
        fs::create_directories(home);
        FakeTool installed;
        installed.version = c.managed;
        installed.write(managed, log);
        FakeTool bundled;
        bundled.version = c.resource;
        bundle(bundled);
        EXPECT_EQ(actions().syncManagedCLI(), c.reinstalled) << c.managed << " / " << c.resource;
        // Asks the managed copy itself, so the returned flag is checked against what is really in
        // place.
        EXPECT_EQ(actions().version(managed), c.reinstalled ? c.resource : c.managed);
    }

    // Without a managed copy nothing is installed.
    fs::remove_all(home);
    fs::create_directories(home);
    EXPECT_FALSE(actions().syncManagedCLI());
    // Not even the data folder may appear, so merely checking for an update leaves an untouched
    // home as it was.
    EXPECT_FALSE(fs::exists(data));
}

TEST_F(CLIOnboardingTest, TheCredentialGoesOnStandardInput) {
    bundle();
    Credentials credentials{"vl_secret_token", "https://api.example", "u-1", "someone@example.com"};
    // Nothing has been installed here, so the import must work with the resource copy alone.
    EXPECT_EQ(actions().importCredential(credentials), "Imported the credential.");
    auto stored = home / ".vl/credentials.json";
    EXPECT_EQ(modeOf(stored), 0600u);
    // Reads the stored file back through the decoder, which shows that the whole credential
    // arrived over standard input.
    EXPECT_EQ(Credentials::decode(*platform::files::readFile(stored)), credentials);
    auto runs = toolRuns(log);
    ASSERT_EQ(runs.size(), 1u);
    // The arguments are the two words only. Process arguments can be seen by other processes, so
    // the token must not be among them.
    EXPECT_EQ(runs[0].arguments, "auth import");

    FakeTool refusing;
    refusing.failOn = "auth";
    refusing.failStatus = 2;
    refusing.failStderr = "not signed in";
    bundle(refusing);
    // The tool stops without reading its input: what it said is reported, not the write's broken pipe,
    // also when the input is larger than a pipe holds, so the write always fails.
    for (const std::size_t padding : {std::size_t{0}, std::size_t{1} << 20}) {
        // The small input may fit into the pipe before the tool exits, so its write may succeed or
        // fail; the mebibyte can't fit. Both ways must end in the same kind of error.
        auto error = failure([&] {
            if (padding == 0) actions().importCredential(credentials);
            else actions().runCLI(resource, {"auth", "import"}, std::string(padding, 'i'));
        });
        EXPECT_EQ(error.kind(), Kind::commandFailed) << error.what();
        EXPECT_NE(std::string(error.what()).find("not signed in"), std::string::npos) << error.what();
        // The error text may be shown or logged, so it must not repeat the token.
        EXPECT_EQ(std::string(error.what()).find("vl_secret_token"), std::string::npos);
    }
}

TEST_F(CLIOnboardingTest, StepsRunOnTheWorkerQueue) {
    bundle();
    auto cli = std::make_shared<CLIOnboardingActions>(actions());
    auto outcome = [&](OnboardingStep step) {
        // Spawned from the main queue. runUntilIdle then drives the virtual queues until nothing
        // is left to do, so the task must have finished before its result is read.
        auto handle = platform::dispatch::spawn(dispatcher.main(), cli->run(step));
        dispatcher.runUntilIdle();
        EXPECT_TRUE(handle.isFinished());
        try {
            return handle.get();
        } catch (const std::exception& error) {
            // The prefix turns an error into an ordinary string, so successes and failures can be
            // compared in the same way.
            return std::string("failed: ") + error.what();
        }
    };
    // The finder step is not one the tool can do, so it must end in an error, whose text carries
    // the step's title.
    EXPECT_EQ(outcome(OnboardingStep::finder), "failed: \"Turn on the Vellumar folder\" is not a step vl can run.");
    // The order matters from here on: the root step needs the managed copy this step installs.
    // Sync comes last, with the root already made.
    EXPECT_EQ(outcome(OnboardingStep::cli), "vl 1.4.3 installed and registered at " + managed.string() +
                                                ". Created the vl symlink at " + link.string() + ".");
    EXPECT_EQ(outcome(OnboardingStep::root), "Created " + (home / "vl").string());
    EXPECT_EQ(outcome(OnboardingStep::sync), "Sync initialized for " + (home / "vl").string());
}

}  // namespace
}  // namespace vellumar::kit
