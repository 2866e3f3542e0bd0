/*
 * Drives the feed parser and the update controller, from check to install, against real tar
 * archives, an https server on loopback and bundles in a temporary folder. The fixture lays out an
 * installed bundle and packs a newer one; serve() then publishes a feed with its archive, and
 * controller() starts a controller over the fixture's delegate and virtual dispatcher. A test asks
 * for a check and pumps the dispatcher, so the replies must be put before the pump. Results are
 * read from the delegate's events, the folder around the bundle, the server's request count and
 * the captured log.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include <openssl/evp.h>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Update/Feed.hpp"
#include "Platform/Update/UpdateController.hpp"
#include "Platform/tests/Forked.hpp"
#include "Platform/tests/NetTestServer.hpp"
#include "Platform/tests/UpdateTesting.hpp"
#include "Platform/tests/TempFolder.hpp"

using namespace platform::update;
using updatetest::SigningKey;
namespace fs = std::filesystem;

namespace {

// An ofstream does not create missing folders, so the parents are made first. An existing file is
// truncated and its permissions are replaced, not added to: rewriting a program with the default
// `perms` takes its execute bit away.
void writeFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the text is written out
    // before the permissions change.
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

// What the delegate heard, in order.
class RecordingDelegate : public UpdaterDelegate {
public:
    std::vector<std::string> events;
    // Empty until an update has been ready. Clearing `events` between checks leaves it as it is.
    std::function<void()> installNow;
    // Keeps the action instead of running it, so that a test decides when the restart happens.
    bool updateWillInstallOnQuit(const UpdateItem& item, std::function<void()> action) override {
        events.push_back("ready " + item.displayVersion);
        installNow = std::move(action);
        return true;
    }
    void updateAborted(const std::string& error) override { events.push_back("aborted: " + error); }
    // A cycle without an error records the bare word, so comparing the whole string also proves
    // that no error was passed.
    void updateCycleFinished(CheckKind, const std::optional<std::string>& error) override {
        events.push_back(error ? "finished: " + *error : "finished");
    }
    bool supportsGentleScheduledUpdateReminders() override { return true; }
};

// One release as the feed will state it. The defaults make a valid update, and each factory below
// changes just what its case needs. An empty signature and an absent `url` or `length` are filled
// in by serve() from the body it is given.
struct Release {
    std::string version = "210", displayVersion = "2.1", path = "/Vellumar-2.1.tar.gz", signature = {};
    std::optional<std::string> url;  // default: the server's https address of `path`
    std::optional<std::uint64_t> length;

    // A signature given here is published as it stands, so one made over other bytes or with
    // another key stays wrong.
    static Release signedWith(std::string signature) {
        Release r;
        r.signature = std::move(signature);
        return r;
    }
    static Release withLength(std::uint64_t length) {
        Release r;
        r.length = length;
        return r;
    }
    // Changes only the address written in the feed; serve() still puts the body under `path`.
    static Release at(std::string url) {
        Release r;
        r.url = std::move(url);
        return r;
    }
    static Release numbered(std::string number, std::string shown) {
        Release r;
        r.version = std::move(number);
        r.displayVersion = std::move(shown);
        return r;
    }
};

// Members are built in the order they are declared: `apps` and `bundle` need `temp`, and `server`
// needs the suite's certificate, so `ca_` must exist before a fixture is made. A controller made
// in a test's body is destroyed before the delegate and dispatcher it was given.
class Update : public nettest::TlsSuite {
protected:
    TempFolder temp;
    fs::path apps = temp / "Applications";
    fs::path bundle = apps / "Vellumar";
    SigningKey key;
    updatetest::FeedServer server{ca_->serverCert, ca_->serverKey};
    platform::dispatch::VirtualDispatcher dispatcher;
    RecordingDelegate delegate;
    std::string archive;

    Update() {
        // The installed bundle and the new one differ in the text of `version`, which is how the
        // tests tell which of them is in place.
        writeFile(bundle / "vellumar", "#!/bin/sh\n", fs::perms::owner_all);
        writeFile(bundle / "version", "old\n");
        // The new release: its program writes a marker when started.
        const fs::path next = temp / "next";
        // The marker's full path is written into the script, so it lands in `temp` whatever folder
        // the program is started from.
        writeFile(next / "vellumar", "#!/bin/sh\necho started > '" + (temp / "started").string() + "'\n",
                  fs::perms::owner_all);
        writeFile(next / "version", "new\n");
        writeFile(next / "bundle-info.json", R"({"CFBundleVersion": "210"})");
        writeFile(next / "Resources" / "cli" / "vl", "tool\n");
        // Packing "." from inside the folder puts the program and the bundle information at the
        // top of the archive, with no folder around them.
        archive = makeArchive({"-C", next.string(), "."});
    }

    // Each call overwrites the same made.tar.gz and returns its bytes, so archives live on only in
    // the returned strings. Arguments are wrapped in single quotes for the shell and must not
    // contain one themselves.
    std::string makeArchive(const std::vector<std::string>& arguments) {
        std::string command = "/usr/bin/tar -czf '" + (temp / "made.tar.gz").string() + "'";
        for (const auto& argument : arguments) command += " '" + argument + "'";
        int rc = std::system((command + " 2>/dev/null").c_str());
        // An ASSERT would not compile here, because it returns without a value. What tar prints is
        // dropped, so a failure shows the command.
        EXPECT_EQ(rc, 0) << command;
        return *platform::files::readFile(temp / "made.tar.gz");
    }

    // Publishes a feed of two releases: 200, which is what info() gives as installed and so is
    // never newer, and the one passed in. Calling it again replaces the feed and the reply at the
    // same path, which lets one test run many cases on one server. Values go into the XML
    // unescaped.
    void serve(Release release, const std::string& body) {
        // Signs whatever body is served, so a damaged or hostile archive without a signature of
        // its own passes the signature check and reaches the later ones.
        if (release.signature.empty()) release.signature = key.sign(body);
        std::string url = release.url.value_or(server.url(release.path));
        std::string feed = "<?xml version=\"1.0\"?>\n<releases>\n"
                           "  <release version=\"200\" displayVersion=\"2.0\">"
                           "<archive url=\"" + server.url("/old.tar.gz") + "\" length=\"1\" signature=\"AA==\"/></release>\n"
                           "  <release version=\"" + release.version + "\" displayVersion=\"" + release.displayVersion +
                           "\"><archive url=\"" + url + "\" length=\"" +
                           std::to_string(release.length.value_or(body.size())) + "\" signature=\"" +
                           release.signature + "\"/></release>\n</releases>\n";
        server.put("/macos/appcast.xml", nettest::reply(200, feed));
        server.put(release.path, nettest::reply(200, body));
    }

    // The bundle counts as version 200, below the default release's 210. The interval is in
    // seconds: 86400 is one day.
    nlohmann::json info() {
        return {{"CFBundleVersion", "200"},
                {"VLUpdateFeedURL", server.url("/macos/appcast.xml")},
                {"VLUpdatePublicKey", key.publicKey()},
                {"VLUpdateAutomaticChecks", true},
                {"VLUpdateCheckInterval", 86400},
                {"VLUpdateAutomaticallyUpdate", true}};
    }

    // Returns a controller that is already started, with its startup work run. Keys in `changes`
    // replace those of info() and the others stay, so a test names only the setting it turns.
    std::unique_ptr<StandardUpdateController> controller(std::function<void()> terminate = {},
                                                         nlohmann::json changes = nlohmann::json::object()) {
        nlohmann::json dictionary = info();
        dictionary.update(changes);
        ControllerSettings settings{bundle, dictionary, "vellumar", "dev.example.vellumar", {}, std::move(terminate)};
        // The loopback server's certificate comes from the suite's own authority, which the system
        // does not know; without this file the https requests would fail.
        settings.tls.extraCaFile = ca_->caFile;
        auto made = std::make_unique<StandardUpdateController>(std::move(settings), delegate, dispatcher);
        made->startUpdater();
        dispatcher.runUntilIdle();
        return made;
    }

    // An update is unpacked beside the bundle, so a lone "Vellumar" means that nothing was
    // unpacked or left behind.
    std::vector<std::string> siblings() { return updatetest::names(apps); }
};

}  // namespace

// Versions are ordered part by part as numbers: 1.10 is above 1.9, although as text it would sort
// below.
TEST(UpdateFeed, ParsesReleasesAndOrdersVersions) {
    auto releases = parseFeed(R"(<releases>
        <release version="1.10" displayVersion="1.10 beta"><archive url="https://h/a" length="12" signature="c2ln"/></release>
        <release version="1.9"><archive url="https://h/b" length="3" signature="c2ln"/></release>
    </releases>)");
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[0], (UpdateItem{"1.10", "1.10 beta", "https://h/a", 12, "c2ln"}));
    // A release without a displayVersion shows its version instead.
    EXPECT_EQ(releases[1].displayVersion, "1.9");
    // 1.9 is older than 1.9.5, which leaves 1.10. A release equal to the installed version is not
    // newer, so the next line finds none.
    EXPECT_EQ(newestRelease(releases, "1.9.5")->version, "1.10");
    EXPECT_EQ(newestRelease(releases, "1.10"), std::nullopt);

    struct Case {
        const char *a, *b;
        int order;
    };
    // A missing part counts as zero, so "2" equals "2.0" while "2.0.1" is above "2". Each pair is
    // also compared the other way round, and the result must be exactly 1, 0 or -1, not just have
    // the right sign.
    for (const Case& c : std::vector<Case>{{"1.10", "1.9", 1}, {"2", "2.0", 0}, {"2.0.1", "2", 1}, {"210", "200", 1},
                                           {"1.0", "1.0", 0}, {"1.0b", "1.0a", 1}}) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " " << c.b;
        EXPECT_EQ(compareVersions(c.b, c.a), -c.order) << c.b << " " << c.a;
    }
    // One bad release fails the whole feed: here the tags do not match, next the archive is
    // missing, and last the length is "x".
    EXPECT_THROW(parseFeed("<releases><release version=\"1\"></releases>"), UpdateError);
    EXPECT_THROW(parseFeed("<releases><release version=\"1\"/></releases>"), UpdateError);
    EXPECT_THROW(parseFeed("<releases><release version=\"1\"><archive url=\"https://h\" length=\"x\" signature=\"s\"/>"
                           "</release></releases>"),
                 UpdateError);
}

TEST_F(Update, NewerSignedReleaseIsReadyAndInstallsOnQuit) {
    serve(Release(), archive);
    auto updates = controller();
    EXPECT_TRUE(updates->canCheckForUpdates());
    updates->checkForUpdates();
    EXPECT_FALSE(updates->canCheckForUpdates());  // while the cycle runs
    dispatcher.runUntilIdle();
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"ready 2.1", "finished"}));
    EXPECT_TRUE(updates->canCheckForUpdates());
    // Read before the install, since the name of the unpacked folder is needed again afterwards.
    auto names = siblings();
    ASSERT_EQ(names.size(), 2u);  // the bundle and the unpacked update
    // Being ready changes nothing in the installed bundle; the new files wait in the folder beside
    // it.
    EXPECT_EQ(platform::files::readFile(bundle / "version"), "old\n");

    // A second check finds the same release already ready: nothing is downloaded again.
    delegate.events.clear();
    updates->checkForUpdatesInBackground();
    dispatcher.runUntilIdle();
    EXPECT_EQ(delegate.events, std::vector<std::string>{"finished"});

    EXPECT_TRUE(updates->installOnQuit());
    EXPECT_EQ(platform::files::readFile(bundle / "version"), "new\n");
    EXPECT_EQ(platform::files::readFile(bundle / "Resources" / "cli" / "vl"), "tool\n");
    // The two folders trade places: the old version is now found under the name that the unpacked
    // update had.
    const fs::path previous = apps / (names[0] == "Vellumar" ? names[1] : names[0]);
    EXPECT_EQ(platform::files::readFile(previous / "version"), "old\n");
    EXPECT_FALSE(fs::exists(temp / "started"));  // quitting does not start the new version
    EXPECT_FALSE(updates->installOnQuit());       // nothing left to install
    // The next launch starts the new program.
    EXPECT_EQ(std::system(("'" + (bundle / "vellumar").string() + "'").c_str()), 0);
    EXPECT_EQ(platform::files::readFile(temp / "started"), "started\n");
}

TEST_F(Update, RestartToUpdateInstallsAndStartsTheNewProgram) {
    serve(Release(), archive);
    bool terminated = false;
    auto updates = controller([&] { terminated = true; });
    updates->checkForUpdates();
    dispatcher.runUntilIdle();
    // Calling an empty std::function would throw, so the test stops here if no update became
    // ready.
    ASSERT_TRUE(delegate.installNow);
    delegate.installNow();
    // The terminate callback has run by the time the action returns, with no further pump of the
    // dispatcher.
    EXPECT_TRUE(terminated);
    EXPECT_EQ(platform::files::readFile(bundle / "version"), "new\n");
    // The new program runs as a process of its own, so the marker is awaited in real time, for up
    // to 500 times 10 ms, or 5 seconds.
    for (int i = 0; i < 500 && !fs::exists(temp / "started"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(platform::files::readFile(temp / "started"), "started\n");
}

TEST_F(Update, OlderOrSameVersionIsNoUpdate) {
    // Both releases in the feed now carry 200, the installed version, so the cycle ends without a
    // "ready" and nothing is unpacked.
    serve(Release::numbered("200", "2.0"), archive);
    auto updates = controller();
    updates->checkForUpdates();
    dispatcher.runUntilIdle();
    EXPECT_EQ(delegate.events, std::vector<std::string>{"finished"});
    EXPECT_EQ(siblings(), std::vector<std::string>{"Vellumar"});
}

TEST_F(Update, ScheduledChecksFollowTheBundleSettings) {
    serve(Release(), archive);
    {
        auto updates = controller();
        // One second short of the interval nothing has been asked of the server; the next second
        // completes 86400 and starts the check.
        dispatcher.advance(std::chrono::seconds(86399));
        EXPECT_EQ(server.requests(), 0);
        dispatcher.advance(std::chrono::seconds(1));
        EXPECT_EQ(server.requests(), 2);  // the feed and the archive
        EXPECT_EQ(delegate.events, (std::vector<std::string>{"ready 2.1", "finished"}));
    }
    // The first controller left its unpacked update here. Starting from a bare bundle makes the
    // later look at the folder count only what the second controller does.
    fs::remove_all(apps);
    writeFile(bundle / "version", "old\n");
    delegate.events.clear();
    {
        // A scheduled check that may not download: it finds the release and leaves it on the server.
        auto updates = controller({}, {{"VLUpdateAutomaticallyUpdate", false}});
        dispatcher.advance(std::chrono::seconds(86400));
        // The two earlier requests and one for the feed; fetching the archive would have made it
        // four.
        EXPECT_EQ(server.requests(), 3);
        EXPECT_EQ(delegate.events, std::vector<std::string>{"finished"});
        EXPECT_EQ(siblings(), std::vector<std::string>{"Vellumar"});
    }
    {
        auto updates = controller({}, {{"VLUpdateAutomaticChecks", false}});
        // Three whole intervals pass, and the count stays where the second controller left it.
        dispatcher.advance(std::chrono::seconds(3 * 86400));
        EXPECT_EQ(server.requests(), 3);
    }
}

TEST_F(Update, UnsafeDownloadsAndBundlesThatCannotStartGiveNoReadyOneErrorAndNoFolder) {
    // Makes well-formed signatures, but its public key is not the one that info() names.
    SigningKey otherKey;
    std::string tampered = archive;
    // Flips one bit and keeps the size, so the length still agrees and only the signature can give
    // the change away.
    tampered[tampered.size() / 2] ^= 0x01;

    writeFile(temp / "outside", "secret\n");
    writeFile(temp / "evil" / "file", "x\n");
    fs::create_symlink("/etc/passwd", temp / "evil" / "absolute-link");
    std::string absoluteLink = makeArchive({"-C", (temp / "evil").string(), "."});
    // Each link is removed once packed, so that every archive holds a single fault and its error
    // can come from nothing else.
    fs::remove(temp / "evil" / "absolute-link");
    // The link sits at the top of the archive, so even its first ".." already leaves the folder.
    fs::create_symlink("../../outside", temp / "evil" / "relative-link");
    std::string relativeLink = makeArchive({"-C", (temp / "evil").string(), "."});
    // Without -P tar strips a leading "/" or "../" from member names, and the archive would be
    // harmless.
    std::string absoluteMember = makeArchive({"-P", (temp / "outside").string()});
    std::string parentMember = makeArchive({"-P", "-C", (temp / "evil").string(), "../outside"});
    // Bundles that could not start: no program, a program that is not executable, no readable information.
    const fs::path next = temp / "next";
    // The program is set aside, not deleted: it is moved back below over the non-executable one,
    // so the two archives about the information contain a program that can start.
    fs::rename(next / "vellumar", temp / "program");
    std::string noProgram = makeArchive({"-C", next.string(), "."});
    writeFile(next / "vellumar", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    std::string notExecutable = makeArchive({"-C", next.string(), "."});
    fs::rename(temp / "program", next / "vellumar");
    // Ends in the middle of the object, so it does not parse as JSON.
    writeFile(next / "bundle-info.json", "{\"CFBundleVersion\": ");
    std::string badInformation = makeArchive({"-C", next.string(), "."});
    fs::remove(next / "bundle-info.json");
    std::string noInformation = makeArchive({"-C", next.string(), "."});

    // `error` is only the start of the expected message, since some messages go on with details,
    // such as the rest of a member's path.
    struct Case {
        const char* name;
        Release release;
        std::string body;
        std::string error;
    };
    const std::string url = server.url("/Vellumar-2.1.tar.gz");
    const std::vector<Case> cases{
        {"tampered archive", Release::signedWith(key.sign(archive)), tampered,
         "the update's signature does not match its archive"},
        {"wrong signature", Release::signedWith(otherKey.sign(archive)), archive,
         "the update's signature does not match its archive"},
        {"body over its length", Release::withLength(archive.size() - 10), archive,
         "the download of " + url + " is longer than its stated length"},
        {"body under its length", Release::withLength(archive.size() + 10), archive,
         "the download of " + url + " is shorter than its stated length"},
        {"http archive", Release::at("http://127.0.0.1:" + std::to_string(server.port()) + "/Vellumar-2.1.tar.gz"), archive,
         "the update archive is not on https: http://127.0.0.1:" + std::to_string(server.port()) +
             "/Vellumar-2.1.tar.gz"},
        {"absolute member", Release(), absoluteMember, "the update archive has a member outside its folder: /"},
        {"parent member", Release(), parentMember, "the update archive has a member outside its folder: ../outside"},
        {"absolute link", Release(), absoluteLink, "the update archive has a link leading out of its folder: absolute-link"},
        {"relative link", Release(), relativeLink, "the update archive has a link leading out of its folder: relative-link"},
        {"no program", Release(), noProgram, "the update has no program vellumar"},
        {"program not executable", Release(), notExecutable, "the update's program vellumar is not executable"},
        {"unreadable information", Release(), badInformation,
         "the update's bundle information bundle-info.json does not read"},
        {"no information", Release(), noInformation, "the update's bundle information bundle-info.json does not read"},
    };
    // The cases share one fixture, so events and captured logs start afresh each time, and
    // whatever a case left beside the bundle would show up in the next.
    for (const Case& c : cases) {
        platform::log::CaptureLogs logs;
        delegate.events.clear();
        serve(c.release, c.body);
        auto updates = controller();
        updates->checkForUpdates();
        dispatcher.runUntilIdle();
        ASSERT_EQ(delegate.events.size(), 2u) << c.name;
        // rfind with position 0 looks only at the start of the string, so this is a test for a
        // prefix.
        EXPECT_EQ(delegate.events[0].rfind("aborted: " + c.error, 0), 0u) << c.name << ": " << delegate.events[0];
        EXPECT_EQ(delegate.events[1].rfind("finished: " + c.error, 0), 0u) << c.name;
        std::vector<std::string> errors;
        for (const auto& entry : logs->entries()) {
            if (entry.level == platform::log::Level::error) errors.push_back(entry.message);
        }
        // The same failure reaches the delegate twice, as aborted and as finished, but is logged
        // as an error once.
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_EQ(errors[0].rfind("update failed: " + c.error, 0), 0u) << c.name << ": " << errors[0];
        EXPECT_EQ(siblings(), std::vector<std::string>{"Vellumar"}) << c.name;
        // A refused update must not stay queued for the quit.
        EXPECT_FALSE(updates->installOnQuit()) << c.name;
        EXPECT_EQ(platform::files::readFile(temp / "outside"), "secret\n") << c.name;
    }
}

TEST_F(Update, ReadOnlyParentFolderAllowsNoCheck) {
    // The folders are root's; the controller runs as an unprivileged user who may read but not write them.
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(apps, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    serve(Release(), archive);
    const int requestsBefore = server.requests();
    // The number returned tells which step failed: 4 a check was allowed, 5 the delegate heard
    // something, 6 the log did not hold exactly the one message.
    int status = forked::runUnprivileged([&] {
        if (::access(apps.c_str(), W_OK) == 0) return 3;  // still writable: the check would not be meaningful
        platform::log::CaptureLogs logs;
        auto updates = controller();
        if (updates->canCheckForUpdates()) return 4;
        // Both kinds of check are asked for although neither is allowed; they must end without an
        // event, a request or a second message.
        updates->checkForUpdates();
        updates->checkForUpdatesInBackground();
        dispatcher.runUntilIdle();
        if (!delegate.events.empty()) return 5;
        auto messages = logs->messages("updates");
        if (messages.size() != 1 || messages[0].find("is not writable by this user") == std::string::npos) return 6;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(server.requests(), requestsBefore);
}

TEST_F(Update, ADelegateThatThrowsIsLoggedAndTheCycleEnds) {
    // What the main queue runs for the updater never ends the process: a failing delegate call is logged.
    struct Throwing : RecordingDelegate {
        bool updateWillInstallOnQuit(const UpdateItem&, std::function<void()>) override {
            throw std::runtime_error("the menu is gone");
        }
    };
    Throwing throwing;
    serve(Release(), archive);
    platform::log::CaptureLogs logs;
    // Built by hand because controller() passes the fixture's own delegate, and this test needs
    // the throwing one.
    ControllerSettings settings{bundle, info(), "vellumar", "dev.example.vellumar", {}, {}};
    settings.tls.extraCaFile = ca_->caFile;
    StandardUpdateController updates(std::move(settings), throwing, dispatcher);
    updates.startUpdater();
    updates.checkForUpdates();
    ASSERT_NO_THROW(dispatcher.runUntilIdle());
    // The override throws before recording anything, so there is no "ready". The cycle still
    // finishes, and without an error, as the exception goes only to the log.
    EXPECT_EQ(throwing.events, std::vector<std::string>{"finished"});
    auto messages = logs->messages("updates");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "update failed: the menu is gone"), messages.end());
    // A cycle broken off by the exception must not leave the controller busy for good.
    EXPECT_TRUE(updates.canCheckForUpdates());
}
