// A crash of the domain's server (SIGKILL) while the folder is in use: the domain manager, watching as the
// application has it watch, starts the server again at once; the new server clears the dead mount and leaves
// nothing half-written behind. The servers here are the manager's own processes (as the application starts
// them), so the test process's environment points them at the test's home.
#include <signal.h>
#include <stdlib.h>

#include "Platform/Files/SharedFile.hpp"
#include "fileprovider/tests/MountFixture.hpp"

using namespace mounttest;

namespace {

class ServerCrashE2E : public MountFixture {
protected:
    void SetUp() override {
        if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
        for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
            if (const char* value = std::getenv(name)) saved_[name] = value;
            ::setenv(name, environment.at(name).c_str(), 1);
        }
        ASSERT_EQ(manager->registerHost(VL_FILEPROVIDER), 0);
        manager->keepServing(true);
        manager->domains();  // the application's listing starts the server
        ASSERT_TRUE(eventually([&] { return isMountPoint(folder); })) << "the domain was never mounted";
        me = device("me");
    }
    // The watch ends first, so that stopping the server starts no other; a server that does not stop is killed.
    void TearDown() override {
        manager->keepServing(false);
        try {
            manager->remove({domainId, "Vellumar", true}, fp::DomainRemovalMode::removeAll);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the server did not stop: " << e.what();
            if (const pid_t pid = serverPid()) ::kill(pid, SIGKILL);
        }
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

    fs::path system() const { return manager->systemFolder(domainId); }
    // The pid in the server's lock file; 0 when none is named.
    pid_t serverPid() const {
        const auto text = platform::files::readFile(system() / "server.lock");
        return text && !text->empty() ? static_cast<pid_t>(std::atol(text->c_str())) : 0;
    }
    // Kills the server and waits until a new one serves the folder; the time that took.
    std::chrono::milliseconds crash() {
        const pid_t killed = serverPid();
        EXPECT_GT(killed, 0);
        const auto at = std::chrono::steady_clock::now();
        EXPECT_EQ(::kill(killed, SIGKILL), 0);
        EXPECT_TRUE(eventually([&] {
            const pid_t now = serverPid();
            return now > 0 && now != killed && isMountPoint(folder) && fs::exists(folder / "organizations");
        })) << "no server came back";
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at);
    }
    std::string sh(const std::string& script) {
        auto result = run("bash", {"-c", "cd \"$1\" && " + script, "bash", folder.string()});
        EXPECT_TRUE(result.succeeded()) << script << ": " << result.standardError;
        return result.standardOutput;
    }
    // Files under the system folder and the namespaces' data that a cut-short write or download leaves.
    std::vector<std::string> leftovers(pid_t killed) const {
        std::vector<std::string> found;
        const std::string prefix = std::to_string(killed) + "-";
        for (const auto& entry : fs::recursive_directory_iterator(data)) {
            const std::string name = entry.path().filename().string();
            const bool staged = entry.path().parent_path().filename() == "staging" && name.starts_with(prefix);
            if (staged || (name.starts_with(".vl-") && name.ends_with(".tmp"))) found.push_back(entry.path().string());
        }
        return found;
    }

    SyncEngine::Ptr me;

private:
    std::map<std::string, std::string> saved_;
};

}  // namespace

// Killed while a writer writes: the folder works again without anyone doing anything, files closed before
// are whole, and folders made or moved just before the crash take new files that show and reach the other
// device.
TEST_F(ServerCrashE2E, AKilledServerIsBackAtOnceAndTheFolderMadeBeforeItTakesNewFiles) {
    const std::string closed = randomBytes(3 << 20, 21);
    writeBytes(temp / "closed.bin", closed);
    sh("cp '" + (temp / "closed.bin").string() + "' closed.bin && mkdir made && echo first > made/first.txt");
    sh("mkdir synced && echo old > synced/old.txt");
    ASSERT_TRUE(eventually([&] { return otherSees(*me, "me", "synced/old.txt", "old\n"); }));
    // A writer that keeps writing into the new folder until the server is gone.
    process::Options options;
    options.executable = "bash";
    options.arguments = {"-c", "while :; do echo line || exit 1; done > \"$1\"/made/open.log", "bash", folder.string()};
    options.timeLimit = process::Seconds(120);
    auto writer = process::Child::spawn(options);
    ASSERT_TRUE(eventually([&] {
        std::error_code error;
        return fs::file_size(folder / "made" / "open.log", error) > 0 && !error;
    }));
    // Made and moved just before the kill, before the engine has seen them: their identifiers are the kept
    // ones of the identity map, which the next server's table must agree with.
    sh("mkdir late late/inner && echo early > late/inner/early.txt && mv synced moved");
    const pid_t killed = serverPid();
    const auto took = crash();
    std::printf("the folder served again %lld ms after the kill\n", static_cast<long long>(took.count()));
    EXPECT_FALSE(writer.communicate(std::nullopt, options).succeeded());  // its file system went away under it
    sh("echo a > late/a.txt && echo b > late/inner/b.txt && mkdir late/new && echo c > late/new/c.txt && "
       "echo m > moved/m.txt");
    EXPECT_EQ(sh("ls late late/inner late/new moved"),
              "late:\na.txt\ninner\nnew\n\nlate/inner:\nb.txt\nearly.txt\n\nlate/new:\nc.txt\n\nmoved:\nm.txt\nold.txt\n");
    EXPECT_TRUE(eventually([&] {
        return otherSees(*me, "me", "late/a.txt", "a\n") && otherSees(*me, "me", "late/inner/b.txt", "b\n") &&
               otherSees(*me, "me", "late/new/c.txt", "c\n") && otherSees(*me, "me", "moved/m.txt", "m\n") &&
               otherSees(*me, "me", "moved/old.txt", "old\n") && otherSees(*me, "me", "late/inner/early.txt", "early\n");
    }));

    EXPECT_EQ(readAll(folder / "closed.bin"), closed);
    EXPECT_EQ(readAll(folder / "made" / "first.txt"), "first\n");
    sh("echo after > made/after.txt && mkdir made/sub && echo deep > made/sub/deep.txt");
    // The writer's file is there as far as it was closed (the shell's redirection closes a copy of it at once).
    EXPECT_EQ(sh("ls made"), "after.txt\nfirst.txt\nopen.log\nsub\n");
    EXPECT_EQ(sh("cat made/sub/deep.txt"), "deep\n");
    EXPECT_TRUE(eventually([&] {
        return otherSees(*me, "me", "made/after.txt", "after\n") && otherSees(*me, "me", "made/sub/deep.txt", "deep\n") &&
               otherSees(*me, "me", "closed.bin", closed);
    }));
    EXPECT_EQ(leftovers(killed), std::vector<std::string>{});
}

// Unmounted from outside (the mount gone while its server lives): the server stops as a crashed one would, and
// the manager serves the folder again with what it held.
TEST_F(ServerCrashE2E, AMountTakenAwayIsServedAgain) {
    sh("mkdir kept && echo kept > kept/file.txt");
    const pid_t before = serverPid();
    ASSERT_TRUE(run("fusermount3", {"-u", "-z", folder.string()}).succeeded());
    EXPECT_TRUE(eventually([&] {
        const pid_t now = serverPid();
        return now > 0 && now != before && isMountPoint(folder) && fs::exists(folder / "organizations");
    })) << "the folder was not served again";
    EXPECT_EQ(sh("cat kept/file.txt"), "kept\n");
    EXPECT_TRUE(eventually([&] { return ::kill(before, 0) != 0; })) << "the first server is still running";
}

// Killed while a file of the other device downloads: the next server's passes leave no temporary of it, and the
// file comes whole.
TEST_F(ServerCrashE2E, AServerKilledDuringADownloadLeavesNoTemporary) {
    const std::string big = randomBytes(24 << 20, 22);
    server.control("POST", "faults", {{"method", "GET"}, {"path", "/storage/*"}, {"delayMs", 1500}, {"times", 4}});
    writeBytes(other("me") / "big.bin", big);
    commit(*me);
    hint();
    const pid_t killed = serverPid();
    ASSERT_TRUE(eventually([&] { return !leftovers(killed).empty(); })) << "the download never began";
    crash();
    EXPECT_TRUE(eventually([&] { return run("cat", {(folder / "big.bin").string()}).standardOutput == big; }));
    EXPECT_TRUE(eventually([&] { return leftovers(killed).empty(); })) << leftovers(killed).front();
}
