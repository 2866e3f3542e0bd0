// vellumar-fileprovider mounted for real at the domain's folder, against vellumar-devserver: an account with
// the organisation "acme", a second device of the account committing, and the user's file commands run as
// separate processes in the mounted folder.
#include "fileprovider/tests/MountFixture.hpp"

#include <limits>

using namespace mounttest;

namespace {

using FileProviderServerE2E = MountFixture;

}  // namespace

TEST_F(FileProviderServerE2E, ShowsReadsAndChangesTheAccountsFiles) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    auto served = start();
    auto me = device("me");
    auto acme = device("acme");
    const std::string big = randomBytes(5 << 20, 1);
    writeBytes(other("me") / "one.txt", "one\n");
    writeBytes(other("me") / "big.bin", big);
    writeBytes(other("acme") / "plan.txt", "plan\n");
    commit(*me);
    commit(*acme);
    hint();

    EXPECT_TRUE(eventually([&] {
        auto listing = run("ls", {folder.string()}).standardOutput;
        return listing.find("one.txt") != std::string::npos && listing.find("big.bin") != std::string::npos;
    }));
    EXPECT_TRUE(eventually([&] {
        return run("ls", {(folder / "organizations" / "acme").string()}).standardOutput.find("plan.txt") !=
               std::string::npos;
    }));
    auto sum = run("b3sum", {"--no-names", (folder / "big.bin").string()});
    auto expected = run("b3sum", {"--no-names", (other("me") / "big.bin").string()});
    ASSERT_TRUE(sum.succeeded()) << sum.standardError;
    EXPECT_EQ(sum.standardOutput, expected.standardOutput);

    // A 20 MiB file copied in reaches the other device whole.
    const std::string copied = randomBytes(20 << 20, 2);
    writeBytes(temp / "in.bin", copied);
    auto cp = run("cp", {(temp / "in.bin").string(), (folder / "in.bin").string()});
    ASSERT_TRUE(cp.succeeded()) << cp.standardError;
    EXPECT_TRUE(eventually([&] { return otherSees(*me, "me", "in.bin", copied); }));
    // The item keeps the identifier it was created under once the server has it.
    hint();
    EXPECT_TRUE(eventually([&] { return shown("me:path:in.bin") == folder / "in.bin"; }));

    // A rename within "me" is a move of the same file on the server; the item keeps its identifier, also
    // before the server has the move.
    const auto id = fileIdOf(*me, "one.txt");
    ASSERT_TRUE(id);
    EXPECT_EQ(shown("me:" + *id), folder / "one.txt");
    auto mv = run("mv", {(folder / "one.txt").string(), (folder / "two.txt").string()});
    ASSERT_TRUE(mv.succeeded()) << mv.standardError;
    EXPECT_EQ(shown("me:" + *id), folder / "two.txt");
    EXPECT_TRUE(eventually([&] { return otherSees(*me, "me", "two.txt", "one\n") && !fs::exists(other("me") / "one.txt"); }));
    EXPECT_EQ(fileIdOf(*me, "two.txt"), id);
    // Once the system has enumerated the move (a later file of the other device shows it has), it lists the
    // file once, under the same identifier.
    writeBytes(other("me") / "later.txt", "later\n");
    commit(*me);
    hint();
    EXPECT_TRUE(eventually([&] { return fs::exists(folder / "later.txt"); }));
    EXPECT_EQ(run("ls", {folder.string()}).standardOutput, "big.bin\nin.bin\nlater.txt\norganizations\ntwo.txt\n");
    EXPECT_EQ(shown("me:" + *id), folder / "two.txt");

    // A removal right after a rename of the same file, and one of a file never downloaded, reach the server.
    auto again = run("mv", {(folder / "two.txt").string(), (folder / "three.txt").string()});
    ASSERT_TRUE(again.succeeded()) << again.standardError;
    auto rmMoved = run("rm", {(folder / "three.txt").string()});
    ASSERT_TRUE(rmMoved.succeeded()) << rmMoved.standardError;
    auto rm = run("rm", {(folder / "big.bin").string()});
    ASSERT_TRUE(rm.succeeded()) << rm.standardError;
    EXPECT_TRUE(eventually([&] {
        return otherSees(*me, "me", "big.bin", std::nullopt) && !fs::exists(other("me") / "two.txt") &&
               !fs::exists(other("me") / "three.txt");
    }));
    EXPECT_EQ(run("ls", {folder.string()}).standardOutput.find("three.txt"), std::string::npos);

    // Into an organisation: a copy there and a removal in "me".
    auto across = run("mv", {(folder / "in.bin").string(), (folder / "organizations" / "acme" / "in.bin").string()});
    ASSERT_TRUE(across.succeeded()) << across.standardError;
    EXPECT_TRUE(eventually([&] { return otherSees(*acme, "acme", "in.bin", copied); }));
    EXPECT_TRUE(eventually([&] { return otherSees(*me, "me", "in.bin", std::nullopt); }));

    // A folder beside the organisations stays on this machine, recorded in the exclusions of "me".
    auto mkdir = run("mkdir", {(folder / "organizations" / "nope").string()});
    ASSERT_TRUE(mkdir.succeeded()) << mkdir.standardError;
    EXPECT_TRUE(fs::is_directory(folder / "organizations" / "nope"));
    EXPECT_NE(readAll(layout.exclusions("me")).find("organizations/nope"), std::string::npos);

    auto stopped = served->stop();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.standardError;
    EXPECT_FALSE(isMountPoint(folder));
}

// A folder whose files are mostly not downloaded here (the mirror holds them as placeholders) moves whole:
// within "me" as one move on the server, into an organisation file by file (copied there, then removed in
// "me"). The other devices get every file with its bytes; nothing is deleted that was not copied.
TEST_F(FileProviderServerE2E, FolderMovesTakeTheFilesNotDownloaded) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    auto served = start();
    auto me = device("me");
    auto acme = device("acme");
    const std::map<std::string, std::string> files = {
        {"read.txt", "read here\n"}, {"p1.txt", "never read one\n"}, {"sub/p2.txt", "never read two\n"}};
    for (const auto& [name, bytes] : files) writeBytes(other("me") / "dir" / name, bytes);
    commit(*me);
    hint();
    EXPECT_TRUE(eventually([&] { return run("cat", {(folder / "dir" / "read.txt").string()}).standardOutput == files.at("read.txt"); }));
    // One more written here, so the mirror has the folder's files in both forms for a while.
    auto written = files;
    written["made.txt"] = "made here\n";
    writeBytes(temp / "made.txt", written["made.txt"]);
    auto cp = run("cp", {(temp / "made.txt").string(), (folder / "dir" / "made.txt").string()});
    ASSERT_TRUE(cp.succeeded()) << cp.standardError;
    EXPECT_TRUE(eventually([&] { return otherSees(*me, "me", "dir/made.txt", written["made.txt"]); }));

    // The files a device's root holds under the folder, with their bytes.
    auto filesOf = [&](const std::string& ns, const std::string& under) {
        std::map<std::string, std::string> out;
        const fs::path top = other(ns) / under;
        if (!fs::is_directory(top)) return out;
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            if (entry.is_regular_file()) out[fs::relative(entry.path(), top).string()] = readAll(entry.path());
        }
        return out;
    };
    auto settled = [&](SyncEngine& engine, const std::string& ns, const std::string& under,
                       const std::map<std::string, std::string>& expected) {
        auto report = engine.runOnce();
        return !report.error && filesOf(ns, under) == expected;
    };

    const auto id = fileIdOf(*me, "dir");
    const auto renamedId = fileIdOf(*me, "dir/p1.txt");
    ASSERT_TRUE(id);
    // The server takes the folder's move slowly, and at once, while the engine still records the folder's files
    // at the old place, one not in the mirror is removed and another renamed at the new place.
    server.control("POST", "faults", {{"path", "/v1/sync/me/commits"}, {"delayMs", 1500}});
    auto mv = run("mv", {(folder / "dir").string(), (folder / "moved").string()});
    ASSERT_TRUE(mv.succeeded()) << mv.standardError;
    auto atOnce = run("sh", {"-c", "rm -- \"$1\" & removing=$!; mv -- \"$2\" \"$3\" && wait $removing", "sh",
                             (folder / "moved" / "sub" / "p2.txt").string(), (folder / "moved" / "p1.txt").string(),
                             (folder / "moved" / "p3.txt").string()});
    EXPECT_TRUE(atOnce.succeeded()) << atOnce.standardError;
    written.erase("sub/p2.txt");
    written["p3.txt"] = written["p1.txt"];
    written.erase("p1.txt");
    EXPECT_TRUE(eventually([&] { return settled(*me, "me", "moved", written) && !fs::exists(other("me") / "dir"); }))
        << "the other device has " << filesOf("me", "moved").size() << " files of the moved folder";
    EXPECT_EQ(fileIdOf(*me, "moved"), id);
    EXPECT_EQ(fileIdOf(*me, "moved/p3.txt"), renamedId);

    auto across = run("mv", {(folder / "moved").string(), (folder / "organizations" / "acme" / "moved").string()});
    ASSERT_TRUE(across.succeeded()) << across.standardError;
    EXPECT_TRUE(eventually([&] { return settled(*acme, "acme", "moved", written); }));
    EXPECT_TRUE(eventually([&] { return settled(*me, "me", "moved", {}) && !fs::exists(other("me") / "moved"); }));
    EXPECT_EQ(filesOf("acme", "moved"), written);
}

// Hint files that are no hints (a FIFO no one writes, the largest number, garbage) neither hang nor hold up
// the change enumeration: a file committed on the other device still shows, and the server stops cleanly.
TEST_F(FileProviderServerE2E, HintFilesThatAreNoHintsDoNotStopChanges) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    auto served = start();
    auto me = device("me");
    fs::create_directories(layout.hint(PushHints::pollName).parent_path());
    ASSERT_EQ(::mkfifo(layout.hint(PushHints::pollName).c_str(), 0600), 0);
    PushHints hints(layout);
    hints.write("me", std::numeric_limits<std::uint64_t>::max(), std::chrono::system_clock::now());
    writeBytes(layout.hint("acme"), std::string(64, '\xff'));

    writeBytes(other("me") / "after.txt", "after\n");
    commit(*me);
    manager->signalEnumerator(domainId, "@workingset");
    EXPECT_TRUE(eventually([&] { return run("cat", {(folder / "after.txt").string()}).standardOutput == "after\n"; }));
    auto stopped = served->stop();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.standardError;
}

TEST_F(FileProviderServerE2E, OneServerPerDomain) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    auto served = start();
    auto second = run(VL_FILEPROVIDER, {"--domain", domainId});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.standardError.find("vellumar-fileprovider: VL-Vellumar is already served by process "),
              std::string::npos)
        << second.standardError;
    EXPECT_TRUE(served->running());
}

TEST_F(FileProviderServerE2E, ClearsTheMountOfAKilledServer) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    auto killed = start();
    EXPECT_EQ(killed->stop(SIGKILL).signal, SIGKILL);
    // The mount is left without its server (once the kernel's cached attributes of its root expire).
    ASSERT_TRUE(eventually([&] {
        struct stat info {};
        return ::stat(folder.c_str(), &info) != 0 && errno == ENOTCONN;
    }));
    auto next = start();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(next->stop().exitCode, 0);
}

TEST_F(FileProviderServerE2E, PreservingRemovalKeepsTheDownloadedFiles) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    auto served = start();
    auto me = device("me");
    shared(*me, "kept.txt", "kept\n");

    auto kept = manager->remove({domainId, "Vellumar", true}, fp::DomainRemovalMode::preserveDownloadedUserData);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, home / "CloudStorage" / "Vellumar-Vellumar (1)");
    EXPECT_EQ(readAll(*kept / "kept.txt"), "kept\n");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(served->stop().exitCode, 0);
}

TEST_F(FileProviderServerE2E, AnEditRacingAnotherDevicesChangeKeepsBoth) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    auto served = start();
    auto me = device("me");
    shared(*me, "race.txt", "first\n");

    // Opened for writing here, then changed on the other device and enumerated while still open. No process
    // is started meanwhile: it would close its copy of the descriptor, which hands the edit over early.
    const int fd = ::open((folder / "race.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string edit = "edited here\n";
    EXPECT_EQ(::write(fd, edit.data(), edit.size()), static_cast<ssize_t>(edit.size()));
    // A reader meanwhile sees the bytes written so far, as on a local disk; the other device's change is known
    // here once the file it committed with it shows.
    writeBytes(other("me") / "race.txt", "changed there\n");
    writeBytes(other("me") / "with-race.txt", "with\n");
    commit(*me);
    hint();
    EXPECT_TRUE(eventually([&] { return fs::exists(folder / "with-race.txt"); }));
    EXPECT_EQ(readAll(folder / "race.txt"), edit);
    errno = 0;
    EXPECT_EQ(::close(fd), -1);
    EXPECT_EQ(errno, ESTALE);

    // The other device's version stays; the edit is kept beside it as a conflict copy.
    std::optional<fs::path> copy;
    EXPECT_TRUE(eventually([&] {
        if (!otherSees(*me, "me", "race.txt", "changed there\n")) return false;
        for (const auto& entry : fs::directory_iterator(other("me"))) {
            const std::string name = entry.path().filename().string();
            if (name != "race.txt" && name.starts_with("race") && readAll(entry.path()) == edit) copy = entry.path();
        }
        return copy.has_value();
    }));
    EXPECT_EQ(run("cat", {(folder / "race.txt").string()}).standardOutput, "changed there\n");
}

TEST_F(FileProviderServerE2E, ServerWithoutFuseDeviceSaysSo) {
    environment["VL_FUSE_DEVICE"] = (temp / "no-fuse").string();
    auto refused = run(VL_FILEPROVIDER, {"--domain", domainId});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.standardError,
              "vellumar-fileprovider: can't show VL-Vellumar: /dev/fuse is missing (FUSE is not available on this "
              "machine)\n");
    EXPECT_FALSE(isMountPoint(folder));
}

// The kernel keeps entries, attributes and bytes of the folder; a change of the other device (new bytes of
// another size, a removal) and one made through the mount are seen by the next stat, listing and read. The other device's last commit
// adds a file of a name never looked up: once that shows, every change of the commits before it must show too.
TEST_F(FileProviderServerE2E, ChangesAreSeenAtOnceDespiteTheKernelsCaches) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    auto served = start();
    auto me = device("me");
    auto sh = [&](const std::string& script) {
        auto result = run("bash", {"-c", "cd \"$1\" && " + script, "bash", folder.string()});
        EXPECT_TRUE(result.succeeded()) << script << ": " << result.standardError;
        return result.standardOutput;
    };
    sh("mkdir cached cached/sub && echo one > cached/a.txt && echo bee > cached/b.txt && chmod 600 cached/b.txt && "
       "echo s > cached/sub/s.txt");
    ASSERT_TRUE(eventually([&] {
        return otherSees(*me, "me", "cached/a.txt", "one\n") && otherSees(*me, "me", "cached/b.txt", "bee\n") &&
               otherSees(*me, "me", "cached/sub/s.txt", "s\n");
    }));
    hint();  // the system enumerates the uploads, so the rows hold the committed versions
    const std::string filled = "a.txt\nb.txt\nsub\n";
    auto sizeOf = [&](const fs::path& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1L;
    };
    // Filled: entries, attributes (a listing with details) and bytes.
    EXPECT_EQ(sh("ls cached"), filled);
    EXPECT_EQ(sh("stat -c '%n %s %a' cached/a.txt cached/b.txt"), "cached/a.txt 4 644\ncached/b.txt 4 600\n");
    EXPECT_EQ(sh("cat cached/a.txt"), "one\n");
    sh("ls -l cached cached/sub >/dev/null && cat cached/sub/s.txt >/dev/null");

    // The other device changes, removes and renames; then adds the marker.
    writeBytes(other("me") / "cached" / "a.txt", "second version\n");
    fs::remove(other("me") / "cached" / "b.txt");
    commit(*me);
    writeBytes(other("me") / "cached" / "marker.txt", "m\n");
    commit(*me);
    hint();
    ASSERT_TRUE(eventually([&] { return fs::exists(folder / "cached" / "marker.txt"); }));
    EXPECT_EQ(sizeOf(folder / "cached" / "a.txt"), 15);
    EXPECT_EQ(sizeOf(folder / "cached" / "b.txt"), -1);
    EXPECT_EQ(sh("ls cached"), "a.txt\nmarker.txt\nsub\n");
    EXPECT_EQ(sh("cat cached/a.txt"), "second version\n");

    // Through the mount, seen by other processes and this one alike.
    sh("echo changed again > cached/a.txt && chmod 640 cached/a.txt && mv cached/marker.txt cached/moved.txt");
    EXPECT_EQ(sizeOf(folder / "cached" / "a.txt"), 14);
    EXPECT_EQ(sh("stat -c '%s %a' cached/a.txt && ls cached"), "14 640\na.txt\nmoved.txt\nsub\n");
    EXPECT_EQ(readAll(folder / "cached" / "a.txt"), "changed again\n");
    EXPECT_TRUE(eventually([&] { return otherSees(*me, "me", "cached/a.txt", "changed again\n"); }));
}

// Files downloaded in the background while the server goes away and comes back (same data, same port) are all
// downloaded once it is back, without any change to bring them up again; a read while it is away is an error.
TEST_F(FileProviderServerE2E, BackgroundDownloadsResumeWhenTheServerIsBack) {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
    auto served = start();
    auto me = device("me");
    constexpr int count = 200;
    const auto name = [](int i) { return "f" + std::to_string(i) + ".txt"; };
    for (int i = 0; i < count; ++i) writeBytes(other("me") / "batch" / name(i), "file " + std::to_string(i) + "\n");
    commit(*me);
    const fs::path store = manager->systemFolder(domainId) / "contents" / "batch";
    const auto downloaded = [&] {
        int found = 0;
        for (int i = 0; i < count; ++i) found += fs::exists(store / name(i)) ? 1 : 0;
        return found;
    };
    // Each download waits a little at the server, so that the server goes away while most are still to come.
    server.control("POST", "faults", {{"method", "POST"}, {"path", "/v1/sync/me/blobs/locate"}, {"delayMs", 250},
                                      {"times", 100000}});
    hint();
    ASSERT_TRUE(eventually([&] { return downloaded() > 0; })) << "no background download started";
    server.stop();
    const int before = downloaded();
    ASSERT_LT(before, count) << "all files came before the server went away";
    int missing = 0;
    while (fs::exists(store / name(missing))) ++missing;
    const auto away = run("cat", {(folder / "batch" / name(missing)).string()});
    EXPECT_FALSE(away.succeeded()) << "read " << away.standardOutput.size() << " bytes with the server away";

    server.restart(true);  // its faults are gone with it
    EXPECT_TRUE(eventually([&] { return downloaded() == count; }))
        << downloaded() << " of " << count << " downloaded (" << before << " before the server went away)";
    EXPECT_EQ(run("cat", {(folder / "batch" / name(missing)).string()}).standardOutput,
              "file " + std::to_string(missing) + "\n");
}
