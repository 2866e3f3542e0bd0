// The single domain host over real on-demand engines of "me" and the organisation "acme" against
// vellumar-devserver, with a second device of the same account committing in both: resolution and listings
// of what the server holds, change sets (catching up on the hint files, organisations added and dropped,
// policies, pins and folder scopes), the catch-up rules, and where item operations land.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/FileProvider/RecordingObserver.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Engine/EnginePool.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"
#include "VellumarKit/Host/DomainAnchor.hpp"
#include "VellumarKit/Host/ItemMapper.hpp"
#include "VellumarKit/Host/SingleDomainHost.hpp"
#include "VellumarKit/Host/tests/DevServerEngines.hpp"
#include "VellumarKit/Host/tests/DomainChecks.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"
#include "devserver/testing/dev_server.hpp"

using namespace vellumar::kit;
using vellumar::kit::testing::code;
using vellumar::kit::testing::eventually;
using vellumar::kit::testing::identifiers;
namespace fp = platform::fileprovider;
using fp::ProviderError;
using List = std::vector<std::string>;

namespace {

// The identifier of the item with this file name.
std::string idOf(const std::vector<FileProviderItem>& items, const std::string& filename) {
    // The first match wins and no match gives an empty string. Names are compared without their
    // folder, so "docs/in.txt" is found as "in.txt", and a name present in both namespaces would
    // give whichever item comes first.
    for (const auto& each : items) {
        if (each.filename() == filename) return each.itemIdentifier();
    }
    return {};
}

// Compares whole messages, outcome included: "poll for me: caughtUp" is not counted when the same
// poll ended in another way. Messages logged after the call are not seen, so call it again after
// each enumeration.
std::size_t lines(const platform::log::CaptureLogs& logs, const std::string& line) {
    auto messages = logs->messages("extension");
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), line));
}

// A prefix match, for asserting that no line of a kind was logged whatever its number or outcome.
bool anyLine(const platform::log::CaptureLogs& logs, const std::string& prefix) {
    auto messages = logs->messages("extension");
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
}

// Gives each test its own server, account, pool and folders. The hooks capture this object, so the
// host is declared last: members are destroyed in reverse order, and the host goes while the
// mutex, the callback and the counter its hooks use still exist.
class SingleDomainHostE2E : public ::testing::Test {
protected:
    // The organisation, the account's write access and the membership file are all in place before
    // the host is built, so the first anchor already lists "acme". A test that needs another
    // membership rewrites the file and lets the next enumeration notice.
    SingleDomainHostE2E() {
        server.create_org("acme");
        server.set_access("acme", account.sub, "write");
        writeFile(layout.orgs(), R"({"orgs":[{"slug":"acme"}]})");
        NamespaceHost::Hooks hooks;
        hooks.open = vellumar::kit::testing::openOnDemand(pool, server, account);
        // The callback is taken out under the lock and called after the lock is released. Swapping
        // with an empty function makes it run once, and calling it unlocked lets it do slow work,
        // such as committing on the other device, without holding the mutex.
        hooks.passFinished = [this](const std::string& ns, const std::optional<std::string>&) {
            std::function<void(const std::string&)> once;
            {
                std::lock_guard guard(mutex);
                once.swap(afterPass);
            }
            if (once) once(ns);
        };
        hooks.signal = [] {};
        hooks.park = [this](NamespaceHost::EnginePtr) { ++parks; };
        hooks.token = [] { return std::optional<HandedToken>(); };
        host = std::make_unique<SingleDomainHost>(layout, hooks);
        // The work handed over is dropped unrun, so no retry can signal in the middle of a test or
        // after its end.
        host->setRetryLater([](std::function<void()>) {});
        host->setHintWait(10);
    }
    ~SingleDomainHostE2E() override {
        // The destructor body runs before any member is destroyed, so the host is stopped and its
        // writes queue passed through once while the server, the pool and the folders are still
        // there.
        host->stop();
        host->writes()->sync([] {});
    }

    // The second device has its own content and state folders for each namespace, "other-me" and
    // "other-state-me" for example. It shares nothing on disk with the host, so what it commits
    // can reach the host only through the server.
    SyncEngine::Ptr device(const std::string& ns) {
        return SyncEngine::open(server.url(), account.credential, temp / ("other-" + ns), temp / ("other-state-" + ns),
                                ns, "Tester", "other", false, std::nullopt);
    }
    // Writes the file into the other device's folder and runs one pass to send it. The engine must
    // be the device of the same namespace, because the path is built from the name and not asked
    // of the engine. Missing parents are created, so "docs/in.txt" also yields the folder "docs".
    // A failed assertion leaves only this helper, not the calling test.
    void commit(SyncEngine& engine, const std::string& ns, const std::string& name) {
        std::filesystem::create_directories((temp / ("other-" + ns) / name).parent_path());
        writeFile(temp / ("other-" + ns) / name, name + "\n");
        auto report = engine.runOnce();
        ASSERT_FALSE(report.error) << *report.error;
    }
    // Asks the server itself, not an engine, so the number is right even when the host has not
    // caught up. Tests write it into a hint file as the number the feed has to reach.
    std::uint64_t lastSeq(const std::string& ns) {
        auto reply = server.get("/v1/sync/" + ns + "/status", server.access_token(account.credential));
        return reply.json_body()["lastSeq"].get<std::uint64_t>();
    }
    // Brings the engines of "me" and "acme" up and waits for their first complete passes.
    fp::SyncAnchor started() {
        // The first call brings the engines up; the second takes the anchor once both listings are
        // complete. Enumerating from that anchor therefore leaves out what was committed before.
        // The checks are not fatal ones because a function that returns a value cannot use those.
        host->anchor();
        for (const auto& ns : {"me", "acme"}) {
            EXPECT_TRUE(eventually([&] { return host->namespace_(ns)->listing().isComplete(); })) << ns;
        }
        return host->anchor();
    }
    // The observer is inspected as soon as the call returns, so the whole change set has to be
    // delivered by then. This helper demands a regular finish; enumerations meant to fail call the
    // host directly.
    std::unique_ptr<fp::RecordingObserver> enumerate(const fp::SyncAnchor& from,
                                                     const std::string& container = fp::workingSetContainer) {
        auto observer = std::make_unique<fp::RecordingObserver>();
        host->enumerateChanges(from, *observer, container);
        EXPECT_TRUE(observer->faults().empty());
        EXPECT_TRUE(observer->finished()) << observer->errorMessage();
        return observer;
    }

    // The order of declaration matters for construction too: the account is created by the server,
    // and the layout lies inside the temporary folder.
    devserver::testing::DevServer server;
    devserver::testing::Account account = server.create_account();
    std::shared_ptr<EnginePool> pool = EnginePool::create(
        EnginePool::defaultMaxAge, [] { return std::chrono::system_clock::now(); }, [](auto, auto) {});
    TempFolder temp;
    AppGroupLayout layout{temp / "data"};
    std::mutex mutex;
    std::function<void(const std::string&)> afterPass;  // run once, after the next pass of any host
    std::atomic<int> parks{0};
    std::unique_ptr<SingleDomainHost> host;
};

}  // namespace

TEST_F(SingleDomainHostE2E, OneEnumerationCatchesUpAndReportsBothNamespaces) {
    auto start = host->anchor();  // brings both engines up
    for (const auto& ns : {"me", "acme"}) {
        ASSERT_TRUE(eventually([&] { return host->namespace_(ns)->listing().isComplete(); })) << ns;
    }
    auto before = DomainAnchor::decode(start);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->orgs, std::vector<std::string>{"acme"});

    auto me = device("me");
    auto acme = device("acme");
    commit(*me, "me", "one.txt");
    commit(*acme, "acme", "plan.txt");
    // Each hint carries the server's latest number, which is ahead of what the engines have seen,
    // so the next enumeration has to wait for a pass in both namespaces before it reports. Without
    // the files it would report only what had already arrived.
    PushHints hints(layout);
    hints.write("me", lastSeq("me"), std::chrono::system_clock::now());
    hints.write("acme", lastSeq("acme"), std::chrono::system_clock::now());

    auto first = enumerate(start);
    std::map<std::string, std::string> parents;  // file name -> parent identifier
    for (const auto& each : first->updated()) parents[each->filename()] = each->parentItemIdentifier();
    // Top-level items of "me" sit directly in the root container, while those of an organisation
    // hang under its synthesized folder.
    EXPECT_EQ(parents["one.txt"], fp::rootContainer);
    EXPECT_EQ(parents["plan.txt"], "@org:acme");
    auto after = DomainAnchor::decode(first->finished()->anchor);
    ASSERT_TRUE(after);
    // Only growth is checked, since the server assigns the numbers. Subscripting a missing
    // namespace gives 0, so "before" may lack one, while "after" must hold a number above it.
    EXPECT_GT(after->seqs["me"], before->seqs["me"]);
    EXPECT_GT(after->seqs["acme"], before->seqs["acme"]);

    // Continuing from the returned anchor with the same hint files must report nothing and give
    // back an identical anchor, or the anchor would keep changing with no change behind it.
    auto second = enumerate(first->finished()->anchor);
    EXPECT_TRUE(second->updated().empty());
    EXPECT_EQ(second->finished()->anchor, first->finished()->anchor);
    // Bytes that do not decode as a domain anchor end the enumeration with an expiry error instead
    // of being read as position 0.
    for (const auto& bytes : {std::string("log:5"), std::string("multi:{}")}) {
        fp::RecordingObserver expired;
        host->enumerateChanges({bytes}, expired, fp::workingSetContainer);
        EXPECT_EQ(expired.errorCode(), ProviderError::syncAnchorExpired) << bytes;
    }

    // An item created here keeps its pending identifier once the engine has committed it.
    auto personal = host->personal();
    // The identifier is registered before the file is written, so no pass can commit a.txt while
    // the host has no pending identifier for it.
    personal->ids().created("a.txt");
    writeFile(personal->mirror().url("a.txt"), "a\n");
    // A report may be of a pass that began before the write (a watcher-started one), so passes are asked for
    // until the engine holds the file.
    ASSERT_TRUE(eventually([&] {
        return personal->requestPass(20).kind == NamespaceHost::CatchUp::Case::caughtUp &&
               personal->openEngine()->itemAt("a.txt").has_value();
    }));
    auto third = enumerate(second->finished()->anchor);
    EXPECT_EQ(third->updatedIdentifiers(), std::vector<std::string>{"me:path:a.txt"});
}

TEST_F(SingleDomainHostE2E, ResolutionAndListingsOfWhatTheServerHolds) {
    auto me = device("me");
    auto acme = device("acme");
    commit(*me, "me", "top.txt");
    commit(*me, "me", "docs/in.txt");
    commit(*acme, "acme", "plan.md");
    // The commits come first, so the engines' first complete passes already hold the files and no
    // hints are needed.
    started();
    auto personal = host->personal();
    auto org = host->namespace_("acme");

    // Membership is compared exactly: "Acme" is refused although "acme" is in the list, and "beta"
    // is refused because the list is known and lacks it.
    for (const auto& [ns, member] : std::vector<std::pair<std::string, bool>>{
             {"me", true}, {"acme", true}, {"Acme", false}, {"beta", false}}) {
        EXPECT_EQ(host->isMember(ns), member) << ns;
    }
    for (const auto& [identifier, expected] : std::vector<std::pair<std::string, long>>{
             {fp::rootContainer, 0},
             {fp::workingSetContainer, ProviderError::noSuchItem},
             {fp::trashContainer, ProviderError::noSuchItem},
             {"@org:beta", ProviderError::noSuchItem},
             {"@org:acme", 0},
             {"@organizations", 0}}) {
        EXPECT_EQ(code([&] { host->target(identifier); }), expected) << identifier;
    }
    EXPECT_EQ(code([&] { host->targetForPath("organizations/Acme/x"); }), ProviderError::noSuchItem);
    // The first two path components select the namespace and are stripped, so
    // "organizations/acme/plan.md" becomes "plan.md" in the host of "acme".
    auto plan = host->targetForPath("organizations/acme/plan.md");
    EXPECT_EQ(plan.host, org);
    EXPECT_EQ(plan.path, "plan.md");

    // The organisations folder is read-only because its contents follow the membership, while an
    // organisation's own folder also allows writing.
    EXPECT_EQ(host->item("@organizations").capabilities(), fp::ItemCapabilities::allowsReading);
    EXPECT_EQ(host->item("@organizations").parentItemIdentifier(), fp::rootContainer);
    EXPECT_EQ(host->item("@org:acme").capabilities(),
              fp::ItemCapabilities::allowsReading | fp::ItemCapabilities::allowsWriting);
    EXPECT_EQ(host->item("@org:acme").parentItemIdentifier(), "@organizations");

    // Listings: the root starts with the organisations folder; the working set covers both namespaces.
    auto top = host->children(fp::rootContainer);
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top[0].itemIdentifier(), "@organizations");
    EXPECT_EQ(identifiers(host->children("@organizations")), List{"@org:acme"});
    // The part after "me:" depends on the server, so only the prefix is checked here; the exact
    // identifier is then used as the expected parent of in.txt.
    auto docs = idOf(top, "docs");
    ASSERT_TRUE(docs.starts_with("me:")) << docs;
    EXPECT_EQ(host->itemAtPath("top.txt", *personal, false).parentItemIdentifier(), fp::rootContainer);
    EXPECT_EQ(host->itemAtPath("docs/in.txt", *personal, false).parentItemIdentifier(), docs);
    auto planItem = host->itemAtPath("plan.md", *org, false);
    EXPECT_EQ(planItem.parentItemIdentifier(), "@org:acme");
    auto all = host->workingSet();
    for (const auto& name : {"top.txt", "in.txt", "plan.md"}) EXPECT_FALSE(idOf(all, name).empty()) << name;
    EXPECT_EQ(idOf(all, "plan.md"), planItem.itemIdentifier());

    // Content under "organizations" in "me" (which the engines never sync) is excluded; an org root is never
    // a candidate.
    std::filesystem::create_directories(personal->mirror().url("organizations"));
    writeFile(personal->mirror().url("organizations/x.bin"), "x");
    auto shadowed = host->itemAtPath("organizations/x.bin", *personal, true).itemIdentifier();
    EXPECT_TRUE(host->coldCandidate(shadowed).excluded);
    EXPECT_EQ(host->coldCandidate("@org:acme"), (Recency::Candidate{"@org:acme", "", 0, false, false, false}));

    // Stopping forgets the hosts. The two threads below then wait on one shared future and are let
    // go together, so they ask for the same namespace at nearly the same moment; both must get one
    // host, not two hosts over the same engine.
    host->stop();
    EXPECT_EQ(host->namespaceIfOpen("me"), nullptr);
    EXPECT_EQ(host->namespaceIfOpen("acme"), nullptr);
    std::promise<void> go;
    auto ready = go.get_future().share();
    auto ask = [&] {
        ready.wait();
        return host->namespace_("acme");
    };
    auto first = std::async(std::launch::async, ask);
    auto second = std::async(std::launch::async, ask);
    go.set_value();
    EXPECT_EQ(first.get(), second.get());
}

TEST_F(SingleDomainHostE2E, WhileMembershipIsUnknown) {
    std::filesystem::remove(layout.orgs());
    // A separate layout and host are needed, because the fixture's host may still remember a list
    // it has read, while this one has never seen any.
    AppGroupLayout fresh{temp / "fresh"};
    NamespaceHost::Hooks hooks;
    hooks.open = vellumar::kit::testing::openOnDemand(pool, server, account);
    hooks.passFinished = [](const std::string&, const std::optional<std::string>&) {};
    hooks.signal = [] {};
    hooks.park = [](NamespaceHost::EnginePtr) {};
    hooks.token = [] { return std::optional<HandedToken>(); };
    SingleDomainHost unknown(fresh, hooks);
    // With no list to consult, a well-formed slug counts as a member, and "Acme" still fails on
    // its form alone.
    EXPECT_TRUE(unknown.isMember("beta"));
    EXPECT_FALSE(unknown.isMember("Acme"));
    // An empty listing would claim that there are no organisations, so the listing fails as
    // unreachable. The create is refused although it allows an existing folder, since nothing
    // confirms that "acme" exists.
    EXPECT_EQ(code([&] { unknown.children("@organizations"); }), ProviderError::serverUnreachable);
    EXPECT_EQ(code([&] { unknown.createTarget("@organizations", "acme", true, true); }),
              ProviderError::excludedFromSync);
    unknown.stop();
    unknown.writes()->sync([] {});
}

TEST_F(SingleDomainHostE2E, OrganisationsDroppedAndAdded) {
    auto start = started();
    // "beta" exists on the server and holds a file before the membership file names it, so the
    // enumeration meets a namespace whose content predates its arrival.
    server.create_org("beta");
    server.set_access("beta", account.sub, "write");
    auto beta = device("beta");
    commit(*beta, "beta", "b.txt");
    // Keeping the dropped namespace's host alive lets the test look at its listing after the
    // domain has let go of it.
    auto acme = host->namespace_("acme");
    writeFile(layout.orgs(), R"({"orgs":[{"slug":"beta"}]})");

    auto changed = enumerate(start);
    EXPECT_EQ(changed->deleted(), List{"@org:acme"});
    // The new folder must come before anything inside it. Whether b.txt follows in the same change
    // set depends on how fast the first pass completes, so only the first entry is fixed.
    auto updated = changed->updatedIdentifiers();
    ASSERT_FALSE(updated.empty());
    EXPECT_EQ(updated[0], "@org:beta");
    EXPECT_EQ(host->namespaceIfOpen("acme"), nullptr);
    EXPECT_FALSE(acme->listing().isComplete());
    // The engine of a dropped organisation is not handed to the park hook.
    EXPECT_EQ(parks, 0);
    EXPECT_EQ(DomainAnchor::decode(changed->finished()->anchor)->orgs, List{"beta"});

    // Once its gate is complete the added namespace is reported from 0: b.txt once, in one of the two.
    ASSERT_TRUE(eventually([&] { return host->namespace_("beta")->listing().isComplete(); }));
    auto later = enumerate(changed->finished()->anchor);
    std::size_t reported = 0;
    for (const auto* observer : {changed.get(), later.get()}) {
        for (const auto& each : observer->updated()) {
            if (each->filename() == "b.txt") {
                ++reported;
                EXPECT_EQ(each->parentItemIdentifier(), "@org:beta");
            }
        }
    }
    // If the first change set held b.txt, its anchor is already past the file; if not, the second
    // started at 0 and found it. Either way the sum over both is 1.
    EXPECT_EQ(reported, 1u);
    EXPECT_EQ(DomainAnchor::decode(later->finished()->anchor)->seqs.at("beta"),
              host->namespace_("beta")->listing().changeSeq());
}

TEST_F(SingleDomainHostE2E, PoliciesPinsAndFolderScopes) {
    auto me = device("me");
    commit(*me, "me", "a.txt");
    commit(*me, "me", ".claude/s.md");
    started();
    // The override is made before the enumeration, so the policy generation in the old anchor, 0,
    // is out of date.
    ASSERT_TRUE(host->policies().makeLazy("me", "a.txt"));
    auto all = host->workingSet();
    auto a = idOf(all, "a.txt");
    auto claude = idOf(all, ".claude");
    auto s = idOf(all, "s.md");

    // From an anchor without pins and before the override, at seq 0: each item once, though the log, the
    // pins and the policy all report some of them.
    auto old = DomainAnchor::make({{"me", 0}, {"acme", 0}}, {"acme"}, 0, 0).syncAnchor();
    auto first = enumerate(old);
    auto updated = first->updatedIdentifiers();
    for (const auto& id : {a, claude, s}) EXPECT_EQ(std::count(updated.begin(), updated.end(), id), 1) << id;
    for (const auto& each : first->updated()) {
        if (each->itemIdentifier() == a) {
            EXPECT_TRUE(static_cast<const FileProviderItem&>(*each).lazy());
        }
    }
    // The new anchor records the current pin revision and policy generation, so neither the pinned
    // nor the overridden items are reported again from it.
    auto next = DomainAnchor::decode(first->finished()->anchor);
    EXPECT_EQ(next->pins, ItemMapper::pinRevision);
    EXPECT_EQ(next->policies, host->policies().generation());
    EXPECT_TRUE(enumerate(first->finished()->anchor)->updated().empty());

    // Scoped to the folder, the same old anchor gives only its child: neither a.txt nor the folder
    // itself.
    auto folder = enumerate(old, claude);
    EXPECT_EQ(folder->updatedIdentifiers(), List{s});
}

TEST_F(SingleDomainHostE2E, CatchUpRules) {
    platform::log::CaptureLogs logs;
    // Every enumeration in this test starts from this one anchor. The change sets may repeat
    // themselves; what is checked is which hints were acted on, as the log shows.
    auto anchor = started();
    PushHints hints(layout);
    auto at = std::chrono::system_clock::now();

    enumerate(anchor);  // no hint files
    EXPECT_FALSE(anyLine(logs, "poll for") || anyLine(logs, "hint "));

    // The poll token: acted on when first seen, not when read again, again once it has vanished.
    hints.poll(at);
    enumerate(anchor);
    EXPECT_EQ(lines(logs, "poll for me: caughtUp"), 1u);
    EXPECT_EQ(lines(logs, "poll for acme: caughtUp"), 1u);
    enumerate(anchor);
    EXPECT_EQ(lines(logs, "poll for me: caughtUp"), 1u);
    std::filesystem::remove(layout.hint(PushHints::pollName));
    enumerate(anchor);
    EXPECT_EQ(lines(logs, "poll for me: caughtUp"), 2u);

    // A hint ahead of the feed is acted on; the same number with a new date is not.
    auto me = device("me");
    commit(*me, "me", "one.txt");
    // The number is read after the commit, so the hint names a position that a single pass can
    // reach.
    auto seq = lastSeq("me");
    hints.write("me", seq, at);
    enumerate(anchor);
    EXPECT_FALSE(idOf(host->workingSet(), "one.txt").empty());
    auto line = "hint " + std::to_string(seq) + " for me: caughtUp";
    EXPECT_EQ(lines(logs, line), 1u);
    // A hint the feed never reaches (the largest number) costs one more pass, not the whole wait, and leaves
    // no pass behind; the same number again with a new date is not acted on a second time.
    const auto ahead = std::numeric_limits<std::uint64_t>::max();
    const auto aheadLine = "hint " + std::to_string(ahead) + " for me";
    hints.write("me", ahead, at);
    enumerate(anchor);
    EXPECT_EQ(lines(logs, aheadLine + ": caughtUp"), 1u);
    EXPECT_FALSE(anyLine(logs, "no pass report for me"));
    hints.write("me", ahead, at + std::chrono::hours(1));
    enumerate(anchor);
    // Counting by prefix also catches a second attempt that ended in another outcome. The same
    // snapshot gives the number of hint lines before the odd files below are tried.
    auto messages = logs->messages("extension");
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& each) { return each.starts_with(aheadLine); }),
              1);

    // What is no hint file is no hint, and is neither waited on nor read whole: a FIFO (no writer ever
    // comes), a link, garbage, a file far larger than a hint.
    const auto file = layout.hint("me");
    const auto hintsBefore = std::count_if(messages.begin(), messages.end(),
                                           [](const std::string& each) { return each.starts_with("hint "); });
    for (const std::string what : {"fifo", "link", "garbage", "huge"}) {
        SCOPED_TRACE(what);
        // The previous file has to go first: making a FIFO or a link fails when the name is taken,
        // and writing the garbage would otherwise go through the link into its target.
        std::filesystem::remove(file);
        if (what == "fifo") {
            // Opening a FIFO for reading normally blocks until a writer appears, so a plain read
            // here would hang the enumeration.
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else if (what == "link") {
            // The target is a well-formed hint with a number not used before. Following the link
            // would therefore log a new hint line, so the unchanged count shows that the link was
            // not followed.
            writeFile(temp / "elsewhere.json", PushHint{ahead - 1, at}.encode());
            std::filesystem::create_symlink(temp / "elsewhere.json", file);
        } else if (what == "garbage") {
            writeFile(file, std::string(100, '\xff'));
        } else {
            // The hint itself is well formed and only the padding is at fault: with as many spaces
            // as the size limit added, the file exceeds the limit by the length of the hint.
            writeFile(file, PushHint{ahead - 2, at}.encode() + std::string(PushHints::maxHintBytes, ' '));
        }
        enumerate(anchor);
    }
    std::filesystem::remove(file);
    messages = logs->messages("extension");
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& each) { return each.starts_with("hint "); }),
              hintsBefore);

    // A non-member's hint is recorded and skipped.
    hints.write("beta", 3, at);
    enumerate(anchor);
    EXPECT_EQ(host->namespaceIfOpen("beta"), nullptr);
    EXPECT_FALSE(anyLine(logs, "hint 3 for beta"));

    // A hint rewritten while the first sweep waits for its pass is acted on in the second sweep.
    commit(*me, "me", "two.txt");
    auto two = lastSeq("me");
    std::uint64_t three = 0;
    {
        std::lock_guard guard(mutex);
        // The callback is installed before the hint is written, so that the pass the hint asks for
        // can find it. It commits another file and overwrites the hint while the enumeration is
        // still under way.
        afterPass = [&](const std::string&) {
            commit(*me, "me", "three.txt");
            three = lastSeq("me");
            hints.write("me", three, at);
        };
    }
    hints.write("me", two, at);
    enumerate(anchor);
    EXPECT_EQ(lines(logs, "hint " + std::to_string(two) + " for me: caughtUp"), 1u);
    EXPECT_EQ(lines(logs, "hint " + std::to_string(three) + " for me: caughtUp"), 1u);

    // Two enumerations at once act on one hint once.
    commit(*me, "me", "four.txt");
    auto four = lastSeq("me");
    hints.write("me", four, at);
    // Both start from the same anchor and may read the same hint file; a single log line shows
    // that acting on a hint is remembered by the host, not by each enumeration.
    auto one = std::async(std::launch::async, [&] { enumerate(anchor); });
    auto other = std::async(std::launch::async, [&] { enumerate(anchor); });
    one.get();
    other.get();
    EXPECT_EQ(lines(logs, "hint " + std::to_string(four) + " for me: caughtUp"), 1u);
}

TEST_F(SingleDomainHostE2E, WhereItemOperationsLand) {
    auto me = device("me");
    auto acme = device("acme");
    commit(*me, "me", "docs/a.txt");
    commit(*acme, "acme", "plan.md");
    started();
    auto personal = host->personal();
    auto org = host->namespace_("acme");
    auto all = host->workingSet();
    auto docs = idOf(all, "docs");
    auto a = idOf(all, "a.txt");
    auto plan = idOf(all, "plan.md");

    // The path is the one expected inside the host's namespace, without the "organizations/acme"
    // prefix.
    struct Write {
        std::string parent;
        std::shared_ptr<NamespaceHost> host;
        std::string path;
    };
    for (const auto& row : std::vector<Write>{
             {fp::rootContainer, personal, "n.txt"}, {"@org:acme", org, "n.txt"}, {docs, personal, "docs/n.txt"}}) {
        auto create = host->createTarget(row.parent, "n.txt", false, false);
        EXPECT_EQ(create.kind, SingleDomainHost::Create::Case::write) << row.parent;
        EXPECT_EQ(create.host, row.host) << row.parent;
        EXPECT_EQ(create.path, row.path) << row.parent;
    }
    // Creating a directory that may already exist, under the name of a member, gives back the
    // synthesized folder instead of a place to write.
    auto existing = host->createTarget("@organizations", "acme", true, true);
    ASSERT_EQ(existing.kind, SingleDomainHost::Create::Case::existing);
    EXPECT_EQ(existing.item->itemIdentifier(), "@org:acme");

    struct Refusal {
        std::string name;
        bool isDir, mayAlreadyExist;
    };
    // The rows break one condition at a time: the folder must be new, it is a file, the slug is no
    // member, the slug is malformed. The repeated "beta" must leave a single record in the list
    // below.
    for (const auto& row : std::vector<Refusal>{
             {"acme", true, false}, {"acme", false, true}, {"beta", true, true}, {"Acme", true, true}, {"beta", true, true}}) {
        EXPECT_EQ(code([&] { host->createTarget("@organizations", row.name, row.isDir, row.mayAlreadyExist); }),
                  ProviderError::excludedFromSync)
            << row.name;
    }
    for (const auto& identifier : {std::string("@organizations"), std::string("@org:acme")}) {
        EXPECT_EQ(code([&] { host->moveTarget(identifier, fp::rootContainer, "x"); }),
                  ProviderError::excludedFromSync);
        EXPECT_EQ(code([&] { host->deleteTarget(identifier); }), ProviderError::excludedFromSync);
    }
    // Refusals under the organisations folder are recorded in the personal namespace, one record
    // for each path. The expected order is by bytes, which puts "Acme" before "acme".
    List paths;
    for (const auto& record : personal->exclusions()->all()) paths.push_back(record.path);
    EXPECT_EQ(paths, (List{"organizations", "organizations/Acme", "organizations/acme", "organizations/beta"}));

    try {
        host->moveTarget(a, "@org:acme", "a.txt");
        ADD_FAILURE() << "a move between namespaces went through";
    } catch (const ProviderError& e) {
        EXPECT_TRUE(e.is(ProviderError::cocoaDomain, ProviderError::cocoaFileWriteUnknown));
        EXPECT_EQ(
            e.message(),
            "Moving between Personal and an organization (or two organizations) isn't supported; copy it instead.");
    }
    // Within one namespace the move is allowed, and both paths are relative to that namespace.
    auto rename = host->moveTarget(plan, "@org:acme", "plan-2.md");
    EXPECT_EQ(rename.host, org);
    EXPECT_EQ(rename.from, "plan.md");
    EXPECT_EQ(rename.to, "plan-2.md");

    // The last name is built with an explicit length of 3 to keep the zero byte; without it the
    // string would end at "a", which is a valid name.
    for (const auto& name :
         {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\0b", 3)}) {
        EXPECT_THROW(host->createTarget("@org:acme", name, false, false), MirrorError) << name;
        EXPECT_THROW(host->moveTarget(a, docs, name), MirrorError) << name;
    }
}
