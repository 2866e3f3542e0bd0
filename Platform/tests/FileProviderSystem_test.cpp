#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/FileProvider/SystemDriver.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/tests/FakeExtension.hpp"
#include "Platform/tests/TempFolder.hpp"

using namespace platform::fileprovider;
using platform::fileprovider::testing::SystemDriver;
namespace fs = std::filesystem;
namespace files = platform::files;

namespace {

using fakes::FakeExtension;
using Names = std::vector<std::string>;

struct Fixture {
    TempFolder temp;
    std::shared_ptr<FakeExtension> server = std::make_shared<FakeExtension>();
    fs::path folder = temp / "VL-Vellumar";
    Fixture() {
        server->put("d", {rootContainer, "docs", true, ""});
        server->put("a", {"d", "a.txt", false, "alpha"});
        server->put("e", {rootContainer, "eager.bin", false, "kept", 1, ContentPolicy::downloadEagerlyAndKeepDownloaded});
    }
};

}  // namespace

TEST(FileProviderSystem, FirstStartListsTheWorkingSetLaterStartsFollowChanges) {
    Fixture f;
    {
        SystemDriver driver(f.folder, f.server);
        EXPECT_EQ(driver.list(""), (Names{"docs", "eager.bin"}));
        EXPECT_EQ(driver.list("docs"), Names{"a.txt"});

        f.server->put("b", {"d", "b.txt", false, "beta"});
        f.server->put("a", {rootContainer, "moved.txt", false, "alpha"});
        driver.sync();
        EXPECT_EQ(driver.list("docs"), Names{"b.txt"});
        EXPECT_EQ(driver.list(""), (Names{"docs", "eager.bin", "moved.txt"}));
    }
    EXPECT_EQ(f.server->listings, 1);

    // Changes made while no system ran arrive from the stored anchor, without a listing.
    f.server->drop("b");
    f.server->put("c", {"d", "c.txt", false, "gamma"});
    SystemDriver again(f.folder, f.server);
    EXPECT_EQ(again.list("docs"), Names{"c.txt"});
    EXPECT_EQ(f.server->listings, 1);
}

// What a crashed process left half-written in the staging folder goes when the next system is made: its staged
// files and the temporaries of fetches into them. A running process's staged files and the bytes kept because
// their hand-over failed stay.
TEST(FileProviderSystem, StagedFilesOfAProcessGoneAreRemovedAtTheNextStart) {
    Fixture f;
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    const fs::path staging = f.folder / "staging";
    const std::string dead = std::to_string(gone) + "-3", mine = std::to_string(::getpid()) + "-999999",
                      init = "1-7", fetch = ".vl-" + std::string(32, 'a') + ".tmp";
    files::createDirectories(staging);
    for (const std::string& name : {dead, mine, init, fetch}) files::writeAtomically(staging / name, "partial");
    {
        SystemDriver driver(f.folder, f.server);
        const fs::path kept = driver.system().keepUnsent(staging / mine);
        EXPECT_EQ(kept, f.folder / "unsent" / mine);
        files::writeAtomically(staging / mine, "partial");
    }
    SystemDriver again(f.folder, f.server);
    Names left;
    for (const auto& entry : fs::directory_iterator(staging)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (Names{init, mine}));
    EXPECT_EQ(files::readFile(f.folder / "unsent" / mine), "partial");
}

// The server's records of two folders moved on to other identifiers that the system was never told of (a crash
// cut the report short): a file made in one and a file moved into the other show there, and both folders go on
// under their new identifiers.
TEST(FileProviderSystem, FoldersTheExtensionNowKnowsByOtherIdentifiersKeepTheirNewChildren) {
    Fixture f;
    f.server->put("p", {rootContainer, "pics", true, ""});
    SystemDriver driver(f.folder, f.server);
    {
        std::lock_guard guard(f.server->lock);
        for (const auto& [from, to] : {std::pair<ItemIdentifier, ItemIdentifier>{"d", "d2"}, {"p", "p2"}}) {
            f.server->entries[to] = f.server->entries.at(from);
            f.server->entries.erase(from);
            for (auto& [id, entry] : f.server->entries) {
                if (entry.parent == from) entry.parent = to;
            }
            f.server->knownAs[from] = to;
        }
    }
    driver.write("docs/new.txt", "new");
    driver.rename("eager.bin", "pics/eager.bin");
    EXPECT_EQ(driver.list("docs"), (Names{"a.txt", "new.txt"}));
    EXPECT_EQ(driver.list("pics"), Names{"eager.bin"});
    EXPECT_EQ(driver.itemAt("docs")->identifier, "d2");
    EXPECT_EQ(driver.itemAt("pics")->identifier, "p2");
    EXPECT_EQ(driver.read("docs/new.txt"), "new");
    EXPECT_EQ(driver.read("docs/a.txt"), "alpha");
    EXPECT_EQ(driver.read("pics/eager.bin"), "kept");
}

TEST(FileProviderSystem, ExpiredAnchorListsAgainAndDropsWhatIsGone) {
    Fixture f;
    { SystemDriver driver(f.folder, f.server); }
    {
        std::lock_guard guard(f.server->lock);
        f.server->entries.erase("a");  // gone without a trace in the history
        f.server->oldestAnchor = f.server->history.size() + 1;
    }
    SystemDriver driver(f.folder, f.server);
    EXPECT_TRUE(driver.list("docs").empty());
    EXPECT_EQ(f.server->listings, 2);
    EXPECT_EQ(driver.system().enumerationError(), std::nullopt);
}

TEST(FileProviderSystem, ContentIsFetchedOnFirstOpenOrEagerlyAndAgainWhenItChanges) {
    Fixture f;
    SystemDriver driver(f.folder, f.server);
    // The eager item came in the background; the lazy one waits for its first open.
    EXPECT_EQ(f.server->fetches["e"], 1);
    EXPECT_EQ(f.server->fetches["a"], 0);
    EXPECT_EQ(driver.read("docs/a.txt"), "alpha");
    EXPECT_EQ(driver.read("docs/a.txt"), "alpha");
    EXPECT_EQ(f.server->fetches["a"], 1);
    EXPECT_EQ(files::readFile(f.folder / "contents" / "docs" / "a.txt"), "alpha");

    f.server->put("a", {"d", "a.txt", false, "alpha 2"});
    driver.sync();
    EXPECT_FALSE(fs::exists(f.folder / "contents" / "docs" / "a.txt"));  // stale bytes dropped
    EXPECT_EQ(driver.read("docs/a.txt"), "alpha 2");

    // A folder rename on the server moves the bytes kept below it.
    f.server->put("d", {rootContainer, "papers", true, ""});
    driver.sync();
    EXPECT_EQ(files::readFile(f.folder / "contents" / "papers" / "a.txt"), "alpha 2");
    EXPECT_EQ(driver.read("papers/a.txt"), "alpha 2");
    EXPECT_EQ(f.server->fetches["a"], 2);
}

namespace {

// A gate a fetch waits at between its two halves until the test opens it.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool reached = false, open = false;
    void pass() {
        std::unique_lock guard(lock);
        reached = true;
        changed.notify_all();
        changed.wait(guard, [&] { return open; });
    }
    void release() {
        std::lock_guard guard(lock);
        open = true;
        changed.notify_all();
    }
};

std::string readAt(int fd, std::size_t size, off_t offset) {
    std::string bytes(size, '\0');
    const ssize_t got = ::pread(fd, bytes.data(), size, offset);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
}

}  // namespace

TEST(FileProviderSystem, OpensOfBytesBeingFetchedShareTheFetchAndReadWhatItHasChecked) {
    std::string bytes(256 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    const std::size_t half = bytes.size() / 2;
    Fixture f;
    f.server->put("b", {rootContainer, "big.bin", false, bytes});
    SystemDriver driver(f.folder, f.server);
    Gate gate;
    f.server->betweenHalves = [&](const ItemIdentifier&) { gate.pass(); };

    // Both opens return with the first half told; the second shares the first one's fetch.
    auto one = driver.system().openStreamed("b");
    auto two = driver.system().openStreamed("b");
    ASSERT_TRUE(one.download && two.download);
    EXPECT_EQ(f.server->fetches["b"], 1);
    EXPECT_TRUE(one.download->waitFor(half));
    EXPECT_EQ(readAt(one.fd, half, 0), bytes.substr(0, half));
    EXPECT_EQ(readAt(two.fd, 4096, static_cast<off_t>(half)), "");  // not there yet: a read waits for it
    EXPECT_FALSE(driver.system().table().item("b")->downloaded);

    std::string rest;
    std::thread reader([&] {
        if (two.download->waitFor(bytes.size())) rest = readAt(two.fd, bytes.size() - half, static_cast<off_t>(half));
    });
    gate.release();
    reader.join();
    EXPECT_EQ(rest, bytes.substr(half));
    EXPECT_TRUE(one.download->waitFor(bytes.size() + 4096));  // past the end: the whole is there
    EXPECT_EQ(readAt(one.fd, bytes.size() + 4096, 0), bytes);
    ::close(one.fd);
    ::close(two.fd);
    EXPECT_EQ(driver.read("big.bin"), bytes);
    EXPECT_EQ(f.server->fetches["b"], 1);
}

TEST(FileProviderSystem, AFetchThatFailsHalfWayFailsItsReadersAndKeepsNothing) {
    const std::string bytes(64 * 1024, 'x');
    Fixture f;
    f.server->put("b", {rootContainer, "big.bin", false, bytes});
    SystemDriver driver(f.folder, f.server);
    Gate gate;
    f.server->betweenHalves = [&](const ItemIdentifier&) {
        gate.pass();
        throw ProviderError("NSPOSIXErrorDomain", ECONNRESET, "the server went away");
    };
    auto opened = driver.system().openStreamed("b");
    ASSERT_TRUE(opened.download);
    gate.release();
    EXPECT_FALSE(opened.download->waitFor(bytes.size()));  // an error, not the half it had
    EXPECT_FALSE(opened.download->waitFor(1));
    ::close(opened.fd);
    EXPECT_FALSE(driver.system().table().item("b")->downloaded);
    EXPECT_FALSE(fs::exists(f.folder / "contents" / "big.bin"));

    // The next open fetches again.
    f.server->betweenHalves = nullptr;
    EXPECT_EQ(driver.read("big.bin"), bytes);
    EXPECT_EQ(f.server->fetches["b"], 2);
}

TEST(FileProviderSystem, BytesStayWhenTheExtensionSaysANewVersionHoldsThem) {
    for (const bool same : {true, false}) {
        Fixture f;
        f.server->sameBytes = [same](const std::string&, const std::string&) { return same; };
        SystemDriver driver(f.folder, f.server);
        EXPECT_EQ(driver.read("docs/a.txt"), "alpha");
        f.server->put("a", {"d", "a.txt", false, "alpha"});  // a new version of the same bytes
        driver.sync();
        EXPECT_EQ(fs::exists(f.folder / "contents" / "docs" / "a.txt"), same) << same;
        EXPECT_EQ(driver.read("docs/a.txt"), "alpha");
        EXPECT_EQ(f.server->fetches["a"], same ? 1 : 2) << same;
    }
}

TEST(FileProviderSystem, ChangesOfTheDownloadedSetAreToldOnceRecorded) {
    Fixture f;
    SystemDriver driver(f.folder, f.server);
    // What the extension finds downloaded when it is told (a sweep it starts lists the downloaded items).
    std::vector<bool> seen;
    f.server->onMaterialized = [&] { seen.push_back(driver.system().table().item("a")->downloaded); };
    EXPECT_EQ(driver.read("docs/a.txt"), "alpha");  // a fetch
    EXPECT_EQ(seen, std::vector<bool>{true});
    driver.write("docs/a.txt", "edited");  // new content
    EXPECT_EQ(seen, (std::vector<bool>{true, true}));
    f.server->onMaterialized = nullptr;
}

TEST(FileProviderSystem, OpeningBytesAlreadyHereReportsTheirUseOnceAnHour) {
    Fixture f;
    f.server->refusedNames = {"local.txt"};
    SystemDriver driver(f.folder, f.server);
    auto open = [&](const ItemIdentifier& identifier) {
        ::close(driver.system().openContents(identifier));
        driver.system().waitUntilIdle();
        std::lock_guard guard(f.server->lock);
        return f.server->uses[identifier];
    };
    // The open that fetches is reported as the fetch; the next ones, of bytes already here, as a use.
    EXPECT_EQ(open("a"), 0);
    EXPECT_EQ(f.server->fetches["a"], 1);
    EXPECT_EQ(open("a"), 1);
    EXPECT_EQ(open("a"), 1);  // within the hour: not again
    EXPECT_EQ(f.server->fetches["a"], 1);
    EXPECT_EQ(open("e"), 1);  // downloaded in the background, first opened now
    // A local-only file is not the extension's.
    const StoredItem local = driver.write("local.txt", "here");
    ASSERT_TRUE(local.localOnly);
    EXPECT_EQ(open(local.identifier), 0);
    EXPECT_EQ(f.server->calls, Names{"create local.txt"});
}

TEST(FileProviderSystem, ItemOperationsReachTheExtension) {
    Fixture f;
    SystemDriver driver(f.folder, f.server);
    driver.read("docs/a.txt");

    struct Step {
        const char* what;
        std::function<void()> run;
        std::string call;  // the extension call it made
    };
    const std::vector<Step> steps{
        {"new file", [&] { driver.write("docs/n.txt", "new"); }, "create n.txt"},
        {"folder", [&] { driver.mkdir("docs/sub"); }, "create sub"},
        {"edit", [&] { driver.write("docs/a.txt", "edited"); }, "modify a fields 1"},
        {"rename", [&] { driver.rename("docs/a.txt", "docs/b.txt"); }, "modify a fields 2"},
        {"move", [&] { driver.rename("docs/b.txt", "b.txt"); }, "modify a fields 4"},
        {"delete", [&] { driver.remove("b.txt"); }, "delete a"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        EXPECT_EQ(f.server->calls.back(), step.call);
    }
    EXPECT_EQ(driver.list("docs"), (Names{"n.txt", "sub"}));
    EXPECT_EQ(driver.read("docs/n.txt"), "new");
    EXPECT_FALSE(f.server->entries.contains("a"));
    EXPECT_EQ(f.server->entries.at("new-1").bytes, "new");
    EXPECT_TRUE(f.server->entries.at("new-2").folder);
}

TEST(FileProviderSystem, RefusedCreateStaysLocalOnly) {
    Fixture f;
    f.server->refusedNames = {"nope"};
    SystemDriver driver(f.folder, f.server);
    const StoredItem local = driver.mkdir("nope");
    EXPECT_TRUE(local.localOnly);
    EXPECT_TRUE(driver.write("nope/x.txt", "here").localOnly);  // inside a local-only folder: never sent
    EXPECT_EQ(driver.read("nope/x.txt"), "here");
    driver.sync();  // enumerations never drop local-only items
    EXPECT_EQ(driver.list(""), (Names{"docs", "eager.bin", "nope"}));
    driver.remove("nope");
    EXPECT_EQ(f.server->calls, Names{"create nope"});
    EXPECT_FALSE(driver.itemAt("nope"));
}

TEST(FileProviderSystem, StaleEditIsRefusedAndKeepsTheStoredBytes) {
    Fixture f;
    SystemDriver driver(f.folder, f.server);
    EXPECT_EQ(driver.read("docs/a.txt"), "alpha");
    f.server->put("a", {"d", "a.txt", false, "theirs"});  // not yet enumerated
    try {
        driver.write("docs/a.txt", "mine");
        ADD_FAILURE() << "stale edit accepted";
    } catch (const ProviderError& e) {
        EXPECT_EQ(e.code(), ProviderError::versionOutOfDate);
    }
    EXPECT_EQ(files::readFile(f.folder / "contents" / "docs" / "a.txt"), "alpha");
}

TEST(FileProviderSystem, NamesThatLeaveTheirFolderAreIgnored) {
    Fixture f;
    f.server->put("x", {rootContainer, "..", false, "escape"});
    f.server->put("y", {rootContainer, "a/b", false, "escape"});
    SystemDriver driver(f.folder, f.server);
    EXPECT_EQ(driver.list(""), (Names{"docs", "eager.bin"}));
    EXPECT_THROW(driver.write("../out", "x"), ProviderError);
    EXPECT_FALSE(fs::exists(f.temp / "out"));
}
