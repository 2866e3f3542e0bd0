// The single domain host over fake engines, one per namespace: resolving identifiers and paths, the
// synthesized items, listings, change sets and their anchors, catch-up on hint files, and where creates,
// moves and deletes land.
#include "VellumarKit/Host/SingleDomainHost.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/FileProvider/RecordingObserver.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/tests/Forked.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Host/DomainAnchor.hpp"
#include "VellumarKit/Host/ItemMapper.hpp"
#include "VellumarKit/Host/tests/DomainChecks.hpp"
#include "VellumarKit/Host/tests/FakeNamespaceEngine.hpp"
#include "VellumarKit/Mirror/tests/TestFiles.hpp"

using namespace vellumar::kit;
using namespace vellumar::kit::testing;
namespace fp = platform::fileprovider;
using fp::ProviderError;
using Target = SingleDomainHost::Target;
using List = std::vector<std::string>;

namespace {

// A committed record of 7 bytes.
// A committed record whose file the test's mirror doesn't hold: a placeholder.
EngineItem committed(std::string path, std::string fileId, bool isDir = false) {
    // Version 1 marks the record as committed, and the size of 7 is what the cold candidate test
    // expects back. Tests that need a record of a file on disk set the materialized flag
    // themselves.
    auto out = item(std::move(path), std::move(fileId), isDir);
    out.version = 1;
    out.size = 7;
    out.materialized = false;
    return out;
}

// True only for a mirror error of the bad path kind. No exception, or any other one, gives false,
// so a wrong error fails the expectation instead of ending the test.
template <class F>
bool badPath(F&& body) {
    try {
        body();
    } catch (const MirrorError& e) {
        return e.kind() == MirrorError::Kind::badPath;
    } catch (...) {
    }
    return false;
}

// A plain struct and not a gtest fixture, so one test can hold two domains with different
// memberships or failures. The host is declared last and so destroyed first, while the state its
// hooks refer to is still there.
struct Domain {
    TempFolder temp;
    AppGroupLayout layout{temp / "data"};
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<FakeNamespaceEngine>> engines;
    // Opening the engine of a namespace in this set throws, which stands for an engine that cannot
    // be brought up.
    std::set<std::string> failingOpens;
    std::vector<NamespaceHost::EnginePtr> parked;
    // Work the host wants done later is kept here and not run, so a test can count it and fire it
    // by hand.
    std::vector<std::function<void()>> retries;
    std::atomic<int> signals{0};
    std::unique_ptr<SingleDomainHost> host;

    Domain() {
        NamespaceHost::Hooks hooks;
        // The inner block matters: engine() locks the same mutex, which is not recursive, so the
        // check for failing opens must give up its lock before the call.
        hooks.open = [this](const DomainEngine& setup, const std::optional<HandedToken>&) -> NamespaceHost::EnginePtr {
            {
                std::lock_guard guard(mutex);
                if (failingOpens.contains(setup.namespace_())) throw std::runtime_error("no engine here");
            }
            return engine(setup.namespace_());
        };
        hooks.passFinished = [](const std::string&, const std::optional<std::string>&) {};
        hooks.signal = [this] { ++signals; };
        hooks.park = [this](NamespaceHost::EnginePtr engine) {
            std::lock_guard guard(mutex);
            parked.push_back(std::move(engine));
        };
        hooks.token = [] { return std::optional<HandedToken>(); };
        host = std::make_unique<SingleDomainHost>(layout, hooks);
        host->setHintWait(5);
        host->setRetryLater([this](std::function<void()> work) {
            std::lock_guard guard(mutex);
            retries.push_back(std::move(work));
        });
    }
    ~Domain() {
        host->stop();
        host->writes()->sync([] {});
    }

    // Creates the fake on first request and returns the same one afterwards. A test can therefore
    // prepare the engine of a namespace before the host opens it, and the host gets that very
    // object.
    std::shared_ptr<FakeNamespaceEngine> engine(const std::string& ns) {
        std::lock_guard guard(mutex);
        auto& engine = engines[ns];
        if (!engine) engine = std::make_shared<FakeNamespaceEngine>();
        return engine;
    }
    // For "beta" and "acme" this writes {"orgs":[{"slug":"beta"},{"slug":"acme"}]}, in the order
    // given. An empty list writes {"orgs":[]}, a known membership without organisations, which
    // differs from having no file at all.
    void orgs(const List& slugs) const {
        std::string json = R"({"orgs":[)";
        for (std::size_t i = 0; i < slugs.size(); ++i) json += (i ? "," : "") + (R"({"slug":")" + slugs[i] + "\"}");
        writeFile(layout.orgs(), json + "]}");
    }
    // Brings the namespace's listing gate to complete(seq).
    void complete(const std::string& ns, std::uint64_t seq) {
        // The status has to be set before the pass is asked for, because the gate takes its number
        // from what the engine shows then. A failed assertion here leaves only the helper, not the
        // test.
        engine(ns)->setStatus(runningStatus(seq, seq));
        ASSERT_EQ(host->namespace_(ns)->requestPass(10).kind, NamespaceHost::CatchUp::Case::caughtUp);
    }
    // Unlike a check for success, this accepts an enumeration that ends in an error, so that tests
    // can read the error code from the observer.
    std::unique_ptr<fp::RecordingObserver> enumerate(const fp::SyncAnchor& from,
                                                     const std::string& container = fp::workingSetContainer) {
        auto observer = std::make_unique<fp::RecordingObserver>();
        host->enumerateChanges(from, *observer, container);
        EXPECT_TRUE(observer->faults().empty());
        return observer;
    }
    // Takes the mutex because the retry hook appends to the list under it.
    std::size_t retryCount() {
        std::lock_guard guard(mutex);
        return retries.size();
    }
};

// By default the anchor carries the current pin revision, so pinned items stay out of the change
// set; a test that wants them reported passes 0 for the pins.
fp::SyncAnchor anchorOf(std::map<std::string, std::uint64_t> seqs, List orgs, std::uint64_t policies = 0,
                        std::uint64_t pins = ItemMapper::pinRevision) {
    return DomainAnchor::make(std::move(seqs), std::move(orgs), policies, pins).syncAnchor();
}

}  // namespace

TEST(SingleDomainHost, MembershipDecidesWhichNamespacesResolve) {
    Domain d;
    // unknown: any valid slug is a member
    EXPECT_TRUE(d.host->isMember("me"));
    EXPECT_TRUE(d.host->isMember("beta"));
    EXPECT_FALSE(d.host->isMember("Acme"));
    EXPECT_EQ(d.host->target("@org:beta").kind, Target::Case::orgRoot);
    // From here the membership is known, and "beta", accepted a moment ago for its form alone, is
    // refused.
    d.orgs({"acme"});
    EXPECT_TRUE(d.host->isMember("me"));
    EXPECT_TRUE(d.host->isMember("acme"));
    EXPECT_FALSE(d.host->isMember("beta"));
    std::filesystem::remove(d.layout.orgs());  // lastKnown keeps the list
    EXPECT_FALSE(d.host->isMember("beta"));
    EXPECT_TRUE(d.host->isMember("acme"));

    struct Row {
        std::string identifier;
        long code;
    };
    // A code of 0 means that the identifier resolves. An item of a non-member, "beta:F", is
    // refused just like that organisation's folder, and so is a string that has no known form.
    for (const auto& row : std::vector<Row>{{fp::rootContainer, 0},
                                            {fp::workingSetContainer, ProviderError::noSuchItem},
                                            {fp::trashContainer, ProviderError::noSuchItem},
                                            {"@org:beta", ProviderError::noSuchItem},
                                            {"beta:F", ProviderError::noSuchItem},
                                            {"@org:acme", 0},
                                            {"@organizations", 0},
                                            {"nonsense", ProviderError::noSuchItem}}) {
        EXPECT_EQ(code([&] { d.host->target(row.identifier); }), row.code) << row.identifier;
    }
    // The root container is the personal namespace with an empty path, not a kind of its own.
    auto root = d.host->target(fp::rootContainer);
    EXPECT_EQ(root.host, d.host->personal());
    EXPECT_EQ(root.path, "");

    struct PathRow {
        std::string path;
        long code;
        Target::Case kind;
        std::string ns;
        std::string inner;
    };
    // The bare folder and an organisation's folder have kinds of their own. Only what lies deeper
    // becomes an item: "organizations/acme/x/y" is "x/y" in "acme". A malformed slug and a
    // non-member fail alike.
    for (const auto& row : std::vector<PathRow>{{"", 0, Target::Case::item, "me", ""},
                                                {"docs/a.txt", 0, Target::Case::item, "me", "docs/a.txt"},
                                                {"organizations", 0, Target::Case::organizations, "", ""},
                                                {"organizations/acme", 0, Target::Case::orgRoot, "", ""},
                                                {"organizations/acme/x/y", 0, Target::Case::item, "acme", "x/y"},
                                                {"organizations/Acme/x", ProviderError::noSuchItem, {}, "", ""},
                                                {"organizations/beta/x", ProviderError::noSuchItem, {}, "", ""}}) {
        Target target;
        ASSERT_EQ(code([&] { target = d.host->targetForPath(row.path); }), row.code) << row.path;
        // When the lookup throws, the target keeps its default values, so there is nothing to
        // compare.
        if (row.code != 0) continue;
        EXPECT_EQ(target.kind, row.kind) << row.path;
        if (row.kind == Target::Case::item) {
            EXPECT_EQ(target.host->namespace_(), row.ns) << row.path;
            EXPECT_EQ(target.path, row.inner) << row.path;
        }
    }
}

TEST(SingleDomainHost, SynthesizedItemsAndParentsOfTopLevelItems) {
    Domain d;
    d.orgs({"acme"});
    auto folder = d.host->item("@organizations");
    EXPECT_EQ(folder.capabilities(), fp::ItemCapabilities::allowsReading);
    EXPECT_EQ(folder.parentItemIdentifier(), fp::rootContainer);
    EXPECT_EQ(folder.filename(), "organizations");
    auto acme = d.host->item("@org:acme");
    EXPECT_EQ(acme.capabilities(), fp::ItemCapabilities::allowsReading | fp::ItemCapabilities::allowsWriting);
    EXPECT_EQ(acme.parentItemIdentifier(), "@organizations");
    EXPECT_EQ(d.host->item(fp::rootContainer).itemIdentifier(), fp::rootContainer);

    // The listing supplies the parents: docs/in.txt gets "me:D" because the record of "docs"
    // carries the file id D.
    d.engine("me")->listing = {committed("top.txt", "T"), committed("docs", "D", true), committed("docs/in.txt", "I")};
    d.engine("acme")->listing = {committed("plan.md", "P")};
    EXPECT_EQ(d.host->itemAtPath("top.txt", *d.host->personal(), false).parentItemIdentifier(), fp::rootContainer);
    EXPECT_EQ(d.host->itemAtPath("docs/in.txt", *d.host->personal(), false).parentItemIdentifier(), "me:D");
    auto plan = d.host->itemAtPath("plan.md", *d.host->namespace_("acme"), false);
    // The top level of an organisation maps to its synthesized folder, where the top level of "me"
    // maps to the root container.
    EXPECT_EQ(plan.parentItemIdentifier(), "@org:acme");
    EXPECT_EQ(plan.itemIdentifier(), "acme:P");
}

TEST(SingleDomainHost, ColdCandidates) {
    Domain d;
    d.engine("me")->listing = {committed("big.bin", "B"), committed("organizations", "O", true),
                               committed("organizations/x.bin", "X")};
    // An identifier such as "me:B" is looked up by its file id in these items, so a record that
    // appears only in the listing would not be found by identifier.
    d.engine("me")->items = {{"B", committed("big.bin", "B")}, {"X", committed("organizations/x.bin", "X")}};
    auto big = d.host->coldCandidate("me:B");
    // The 7 is the size the helper gives every committed record.
    EXPECT_EQ(big, (Recency::Candidate{"me:B", "me", 7, true, false, false}));
    EXPECT_TRUE(d.host->coldCandidate("me:X").excluded);
    EXPECT_EQ(d.host->coldCandidate("@org:acme"), (Recency::Candidate{"@org:acme", "", 0, false, false, false}));
    // An identifier whose file id the engine does not know gives a blank candidate, the same as
    // for an organisation's folder: no namespace, size 0 and no flag set.
    EXPECT_EQ(d.host->coldCandidate("me:gone"), (Recency::Candidate{"me:gone", "", 0, false, false, false}));
    // Content in the mirror that the engine does not yet know as committed must not be evicted.
    writeFile(d.host->personal()->mirror().url("big.bin"), "content");
    EXPECT_TRUE(d.host->coldCandidate("me:B").pending);
}

TEST(SingleDomainHost, OneHostPerNamespaceUntilStop) {
    Domain d;
    // Both threads block on one shared future until the promise is set, so that their requests
    // overlap as closely as possible.
    std::promise<void> go;
    auto ready = go.get_future().share();
    auto ask = [&] {
        ready.wait();
        return d.host->namespace_("acme");
    };
    auto first = std::async(std::launch::async, ask);
    auto second = std::async(std::launch::async, ask);
    go.set_value();
    auto host = first.get();
    EXPECT_EQ(host, second.get());
    EXPECT_EQ(d.host->namespaceIfOpen("acme"), host);
    EXPECT_EQ(d.host->namespaceIfOpen("beta"), nullptr);  // never creates one
    // Only the personal namespace opens its engine. The host of "acme" exists without one, which
    // is why stopping parks a single engine below.
    d.host->personal()->running();

    d.host->stop();
    EXPECT_EQ(d.host->namespaceIfOpen("acme"), nullptr);
    EXPECT_EQ(d.host->namespaceIfOpen("me"), nullptr);
    EXPECT_EQ(d.parked.size(), 1u);  // the engine that was open
    // The old host is still held by this test, so its address cannot be reused, and a different
    // pointer does mean a new host.
    EXPECT_NE(d.host->namespace_("acme"), host);
}

TEST(SingleDomainHost, Listings) {
    Domain d;
    // The engine's own record of a folder called "organizations" must stay hidden behind the
    // synthesized one: the root listing below shows "@organizations" and no "me:O".
    d.engine("me")->listing = {committed("a.txt", "A"), committed("organizations", "O", true)};
    d.engine("acme")->listing = {committed("docs", "D", true), committed("docs/x", "X")};
    d.engine("acme")->items = {{"D", committed("docs", "D", true)}};
    // Without a membership list both listings fail instead of returning a partial answer that
    // would look complete.
    EXPECT_EQ(code([&] { d.host->children("@organizations"); }), ProviderError::serverUnreachable);
    EXPECT_EQ(code([&] { d.host->workingSet(); }), ProviderError::serverUnreachable);

    // The slugs are written in reverse so that the sorted order expected below cannot come from
    // the file.
    d.orgs({"beta", "acme"});
    EXPECT_EQ(identifiers(d.host->children(fp::rootContainer)), (List{"@organizations", "me:A"}));
    EXPECT_EQ(identifiers(d.host->children("@organizations")), (List{"@org:acme", "@org:beta"}));
    // Only direct children are listed: docs/x shows up under "acme:D" and not here.
    auto docs = d.host->children("@org:acme");
    EXPECT_EQ(identifiers(docs), List{"acme:D"});
    EXPECT_EQ(docs[0].parentItemIdentifier(), "@org:acme");
    auto inside = d.host->children("acme:D");
    EXPECT_EQ(identifiers(inside), List{"acme:X"});
    EXPECT_EQ(inside[0].parentItemIdentifier(), "acme:D");
    // The working set is ordered by namespace: the organisations folder, the items of "me", then
    // each organisation's folder followed by its items. "beta" has no items but still contributes
    // its folder.
    EXPECT_EQ(identifiers(d.host->workingSet()),
              (List{"@organizations", "me:A", "@org:acme", "acme:D", "acme:X", "@org:beta"}));
}

TEST(SingleDomainHost, RecordsOfItemsRemovedHereStayOutOfChangeSetsAndListings) {
    Domain d;
    d.orgs({});
    d.complete("me", 4);
    // Records the engine made on disk: one the mirror still holds, one removed (or moved away) here since.
    auto onDisk = [](std::string path, std::string fileId) {
        auto out = committed(std::move(path), std::move(fileId));
        out.materialized = true;
        return out;
    };
    writeFile(d.host->personal()->mirror().url("kept.txt"), "kept");
    // And one replaced here by a file the engine hasn't seen yet, which the mirror holds at its place.
    writeFile(d.host->personal()->mirror().url("saved.txt"), "new");
    // Marks file id R as replaced here. A file does lie at saved.txt, so its presence alone would
    // let the engine's outdated record through.
    d.host->personal()->ids().replaced("R", "R");
    // And one evicted since its record was read: the engine's record of it now is a placeholder's.
    d.engine("me")->items = {{"E", committed("evicted.txt", "E")}};
    // Traced one by one: K has its file on disk, G claims a file that is gone, C is a placeholder
    // and needs none, R was replaced here, and E claims a file but its current record is a
    // placeholder's. So K, C and E remain.
    d.engine("me")->listing = {onDisk("kept.txt", "K"), onDisk("gone.txt", "G"), committed("cloud.txt", "C"),
                               onDisk("saved.txt", "R"), onDisk("evicted.txt", "E")};
    // The page is built from the listing at the time of the call: from below 4 it returns all of
    // it, from 4 on nothing. The next position of 4 equals the completed gate, so the page may be
    // reported.
    d.engine("me")->page = [&](std::uint64_t since) {
        ChangePage page;
        page.next = 4;
        if (since < 4) page.items = d.engine("me")->listing;
        return page;
    };
    // The change set keeps the order of the log, while the working set below is ordered by path,
    // cloud.txt first.
    EXPECT_EQ(d.enumerate(anchorOf({{"me", 0}}, {}))->updatedIdentifiers(), (List{"me:K", "me:C", "me:E"}));
    EXPECT_EQ(identifiers(d.host->workingSet()), (List{"@organizations", "me:C", "me:E", "me:K"}));
}

// A file moved here that the engine has yet to see at its new place: its record of the old place would take the
// move back. Once the engine records it at the new place, it is reported there.
TEST(SingleDomainHost, RecordsOfItemsMovedHereWaitForTheEngineToSeeTheMove) {
    Domain d;
    d.orgs({});
    d.complete("me", 4);
    writeFile(d.host->personal()->mirror().url("there.txt"), "moved");
    // The file id has to be tied to the old path before the move is noted, so that the move
    // carries M along to there.txt.
    d.host->personal()->ids().keep({{"here.txt", "M"}});
    d.host->personal()->ids().moved("here.txt", "there.txt");
    auto record = committed("here.txt", "M");
    // The record claims a file on disk at here.txt, where there is none any more; a placeholder's
    // record would make no such claim.
    record.materialized = true;
    d.engine("me")->listing = {record};
    d.engine("me")->page = [&](std::uint64_t since) {
        ChangePage page;
        page.next = 4;
        if (since < 4) page.items = d.engine("me")->listing;
        return page;
    };
    EXPECT_EQ(d.enumerate(anchorOf({{"me", 0}}, {}))->updatedIdentifiers(), List{});
    // The page function reads the listing anew on each call, so replacing the record is enough.
    // The second enumeration starts at 0 again and meets the same item, now at the path the move
    // gave it.
    record.path = "there.txt";
    d.engine("me")->listing = {record};
    EXPECT_EQ(d.enumerate(anchorOf({{"me", 0}}, {}))->updatedIdentifiers(), List{"me:M"});
}

TEST(SingleDomainHost, ChangeSetsAcrossNamespacesAndTheirAnchors) {
    platform::log::CaptureLogs logs;
    Domain d;
    d.orgs({"acme"});
    // Only "docs" is listed, so b.txt can name its parent by file id, while the parent of
    // new/c.txt has to be named by path.
    d.engine("me")->listing = {committed("docs", "D", true)};
    d.complete("me", 4);
    d.complete("acme", 9);
    // The item was created here under a pending identifier, so the change set reports it as
    // "me:path:a.txt" although the engine knows it by file id A.
    d.host->personal()->ids().created("a.txt");
    // From below 4 the page holds three items and one deletion; from 4 on it is empty. The first
    // enumeration starts at 0, the second at the 4 that the first one returned.
    d.engine("me")->page = [](std::uint64_t since) {
        ChangePage page;
        page.next = 4;
        if (since < 4)
            page.items = {committed("a.txt", "A"), committed("docs/b.txt", "B"), committed("new/c.txt", "C")};
        if (since < 4) page.deletedIds = {"Z"};
        return page;
    };
    d.engine("acme")->page = [](std::uint64_t since) {
        ChangePage page;
        page.next = 9;
        if (since < 9) page.items = {committed("plan.md", "P")};
        return page;
    };

    auto start = anchorOf({{"me", 0}, {"acme", 0}}, {"acme"});
    auto first = d.enumerate(start);
    ASSERT_TRUE(first->finished());
    EXPECT_EQ(first->updatedIdentifiers(), (List{"me:path:a.txt", "me:B", "me:C", "acme:P"}));
    auto parents = first->updated();
    EXPECT_EQ(parents[1]->parentItemIdentifier(), "me:D");
    EXPECT_EQ(parents[2]->parentItemIdentifier(), "me:path:new");  // not listed yet
    EXPECT_EQ(parents[3]->parentItemIdentifier(), "@org:acme");
    // Deletions arrive from the engine as bare file ids and get the namespace prefix on the way
    // out.
    EXPECT_EQ(first->deleted(), List{"me:Z"});
    auto next = DomainAnchor::decode(first->finished()->anchor);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seqs, (std::map<std::string, std::uint64_t>{{"me", 4}, {"acme", 9}}));

    auto second = d.enumerate(first->finished()->anchor);
    EXPECT_TRUE(second->updated().empty());
    EXPECT_TRUE(second->deleted().empty());
    EXPECT_EQ(second->finished()->anchor, first->finished()->anchor);

    // A log that has moved beyond the last complete pass reports nothing for that namespace.
    d.engine("acme")->page = [](std::uint64_t) {
        // The last complete pass of "acme" stands at 9 and this page reaches 12, so later.md is
        // held back and the anchor stays at 9. Moving the anchor on would lose the item.
        ChangePage page;
        page.next = 12;
        page.items = {committed("later.md", "L")};
        return page;
    };
    auto ahead = d.enumerate(first->finished()->anchor);
    EXPECT_TRUE(ahead->updated().empty());
    EXPECT_EQ(ahead->finished()->anchor, first->finished()->anchor);

    for (const auto& bytes : {std::string("log:5"), std::string("multi:{}"), std::string()}) {
        EXPECT_EQ(d.enumerate({bytes})->errorCode(), ProviderError::syncAnchorExpired) << bytes;
    }
    d.engine("acme")->page = [](std::uint64_t) {
        ChangePage page;
        page.expired = true;
        return page;
    };
    // One expired log fails the whole enumeration. From 0, "me" has changes to report, but none
    // are delivered, because the caller has to start over anyway.
    auto expired = d.enumerate(start);
    EXPECT_EQ(expired->errorCode(), ProviderError::syncAnchorExpired);
    EXPECT_TRUE(expired->updated().empty());
}

TEST(SingleDomainHost, OrganisationsAddedAndDropped) {
    Domain d;
    d.orgs({"acme"});
    d.complete("me", 1);
    d.engine("me")->page = [](std::uint64_t) {
        ChangePage page;
        page.next = 1;
        return page;
    };
    // The status is set but no pass is requested; opening the engine is enough for the stop and
    // start counts checked below.
    d.engine("acme")->setStatus(runningStatus(3, 3));
    auto acme = d.host->namespace_("acme");
    acme->running();

    // "acme" dropped, "beta" added.
    d.orgs({"beta"});
    d.engine("beta")->page = [](std::uint64_t since) {
        ChangePage page;
        page.next = 2;
        if (since == 0) page.items = {committed("b.txt", "B")};
        return page;
    };
    // The anchor names "acme" both as an organisation and with a position, and both must be gone
    // from the anchor that follows.
    auto anchor = anchorOf({{"me", 1}, {"acme", 3}}, {"acme"});
    auto changed = d.enumerate(anchor);
    EXPECT_EQ(changed->deleted(), List{"@org:acme"});
    EXPECT_EQ(changed->updatedIdentifiers(), List{"@org:beta"});  // its gate is not complete yet
    EXPECT_EQ(d.host->namespaceIfOpen("acme"), nullptr);
    // The engine of a dropped organisation is stopped once and not parked, unlike an engine that
    // is open when the domain stops.
    EXPECT_EQ(d.engine("acme")->stops, 1);
    EXPECT_TRUE(d.parked.empty());
    // A caller still holding the dropped host cannot bring its engine back.
    EXPECT_THROW(acme->running(), ProviderError);
    EXPECT_EQ(d.engine("acme")->starts, 1);
    auto after = DomainAnchor::decode(changed->finished()->anchor);
    EXPECT_EQ(after->orgs, List{"beta"});
    // "beta" is listed as an organisation but has no position yet. That absence makes a later
    // enumeration start it at 0; recording a position now would skip b.txt.
    EXPECT_EQ(after->seqs, (std::map<std::string, std::uint64_t>{{"me", 1}}));

    // Once its gate is complete the added namespace starts at 0.
    d.complete("beta", 2);
    auto started = d.enumerate(changed->finished()->anchor);
    EXPECT_EQ(started->updatedIdentifiers(), List{"beta:B"});
    EXPECT_EQ(DomainAnchor::decode(started->finished()->anchor)->seqs.at("beta"), 2u);

    // The organisations folder reports the membership change and no namespace's changes.
    auto folder = d.enumerate(anchor, "@organizations");
    EXPECT_EQ(folder->deleted(), List{"@org:acme"});
    EXPECT_EQ(folder->updatedIdentifiers(), List{"@org:beta"});
}

TEST(SingleDomainHost, PoliciesPinsAndFolderScopes) {
    Domain d;
    d.orgs({});
    d.engine("me")->listing = {committed("a.txt", "A"), committed(".claude", "C", true),
                               committed(".claude/s.md", "S")};
    // The folder enumeration below names its container by file id, which is looked up here.
    d.engine("me")->items = {{"C", committed(".claude", "C", true)}};
    d.complete("me", 5);
    d.engine("me")->page = [](std::uint64_t since) {
        ChangePage page;
        page.next = 5;
        if (since < 5) page.items = {committed("a.txt", "A"), committed(".claude/s.md", "S")};
        return page;
    };
    ASSERT_TRUE(d.host->policies().makeLazy("me", "a.txt"));

    // An anchor without pins, from before the override: the pinned items once, the overridden item once
    // although the log reports it too.
    auto old = anchorOf({{"me", 0}}, {}, 0, 0);
    auto first = d.enumerate(old);
    // A comes from the log and the override, S from the log and the pins, and C from the pins
    // alone. Each appears once.
    EXPECT_EQ(first->updatedIdentifiers(), (List{"me:A", "me:C", "me:S"}));
    EXPECT_TRUE(static_cast<const FileProviderItem&>(*first->updated()[0]).lazy());
    auto next = DomainAnchor::decode(first->finished()->anchor);
    EXPECT_EQ(next->pins, ItemMapper::pinRevision);
    EXPECT_EQ(next->policies, d.host->policies().generation());
    EXPECT_TRUE(d.enumerate(first->finished()->anchor)->updated().empty());

    // A folder container narrows the scope to that folder; the pins and policies are the working set's.
    auto folder = d.enumerate(old, "me:C");
    EXPECT_EQ(folder->updatedIdentifiers(), List{"me:S"});
    // The folder's enumeration did not report the pins, so its anchor must not claim them;
    // otherwise a working set enumeration continuing from it would never report them.
    EXPECT_EQ(DomainAnchor::decode(folder->finished()->anchor)->pins, std::nullopt);
}

TEST(SingleDomainHost, AChangeLogThatFailsIsRetriedLater) {
    platform::log::CaptureLogs logs;
    Domain d;
    d.orgs({});
    d.complete("me", 2);
    // Stands for a change log that cannot be read just now, as opposed to one that has expired.
    d.engine("me")->page = [](std::uint64_t) -> ChangePage { throw std::runtime_error("database is locked"); };
    auto anchor = anchorOf({{"me", 0}}, {});
    auto observer = d.enumerate(anchor);
    // The enumeration finishes without an error but keeps its anchor, so the next one reads the
    // same stretch of the log again.
    EXPECT_EQ(observer->finished()->anchor, anchor);
    ASSERT_EQ(d.retryCount(), 1u);
    auto messages = logs->messages("extension");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "change log of me: database is locked"), messages.end());
    // The kept retry does no reading of its own: it signals once, and it is the enumeration that
    // follows the signal which tries the log again.
    int before = d.signals;
    d.retries[0]();
    EXPECT_EQ(d.signals, before + 1);

    // Without an engine there is nothing to report and nothing to retry.
    Domain none;
    none.orgs({});
    none.failingOpens.insert("me");
    auto quiet = none.enumerate(anchor);
    EXPECT_EQ(quiet->finished()->anchor, anchor);
    EXPECT_EQ(none.retryCount(), 0u);
    messages = logs->messages("extension");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "no engine for me: reporting no changes for it"),
              messages.end());
}

// Stopping the extension ends the catch-up an enumeration waits in, and hosts made afterwards do not wait.
TEST(SingleDomainHost, EndedWaitsEndTheCatchUpAtOnceAlsoInHostsMadeLater) {
    Domain d;
    d.orgs({"acme"});
    // The wait is set far beyond the time limit used below, so the enumeration can only return in
    // time because the waits were ended.
    d.host->setHintWait(3600);
    PushHints hints(d.layout);
    auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> once{false};
    // Only the first pass blocks. The flag also keeps the promise from being set twice, which
    // would throw.
    d.engine("me")->pass = [&] {
        if (!once.exchange(true)) {
            entered.set_value();
            released.wait();
        }
        return EngineReport{};
    };
    hints.write("me", 7, at);
    auto enumerating = std::async(std::launch::async, [&] { d.enumerate(anchorOf({{"me", 0}, {"acme", 0}}, {"acme"})); });
    // Makes sure the pass has begun, so the waits are ended while the enumeration depends on it
    // and not before.
    entered.get_future().wait();
    d.host->endWaits();
    // The pass is released only after this check, so the enumeration has to return while its pass
    // is still blocked.
    ASSERT_EQ(enumerating.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the wait did not end";
    release.set_value();

    d.orgs({"acme", "beta"});
    // The hint would normally ask for a pass. The host of "beta" is made after the waits were
    // ended, and it must exist without having asked for one.
    hints.write("beta", 9, at);
    d.enumerate(anchorOf({{"me", 0}, {"acme", 0}}, {"acme"}));
    ASSERT_NE(d.host->namespaceIfOpen("beta"), nullptr);
    EXPECT_EQ(d.engine("beta")->passRequests, 0);
}

TEST(SingleDomainHost, CatchUpActsOnEachHintOnce) {
    platform::log::CaptureLogs logs;
    Domain d;
    d.orgs({"acme"});
    PushHints hints(d.layout);
    auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    auto anchor = anchorOf({{"me", 0}, {"acme", 0}}, {"acme"});
    // The counter grows with every pass requested, whatever asked for it, while the fake's list of
    // hints holds only the numbers passed on from hint files.
    auto requests = [&](const std::string& ns) { return d.engine(ns)->passRequests.load(); };

    // No hint files: no engine is asked for anything.
    d.enumerate(anchor);
    EXPECT_EQ(requests("me") + requests("acme"), 0);

    // The poll token: new when first seen, not when read again, new again once it has vanished.
    hints.poll(at);
    d.enumerate(anchor);
    EXPECT_EQ(requests("me"), 1);
    EXPECT_EQ(requests("acme"), 1);
    auto lines = logs->messages("extension");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "poll for acme: caughtUp"), lines.end());
    d.enumerate(anchor);
    EXPECT_EQ(requests("me"), 1);
    std::filesystem::remove(d.layout.hint(PushHints::pollName));
    d.enumerate(anchor);
    EXPECT_EQ(requests("me"), 2);

    // A hint ahead of the feed: one pass; the same number with a new date: nothing.
    d.engine("me")->pass = [&] {
        // The pass moves the feed to 7, so the hint is satisfied by a single pass.
        d.engine("me")->setStatus(runningStatus(0, 7));
        return EngineReport{};
    };
    hints.write("me", 7, at);
    d.enumerate(anchor);
    EXPECT_EQ(d.engine("me")->hints, std::vector<std::uint64_t>{7});
    hints.write("me", 7, at + std::chrono::hours(1));
    d.enumerate(anchor);
    EXPECT_EQ(d.engine("me")->hints, std::vector<std::uint64_t>{7});
    auto messages = logs->messages("extension");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "hint 7 for me: caughtUp"), messages.end());

    // A hint the feed has already reached: no pass and no line.
    d.engine("acme")->setStatus(runningStatus(0, 9));
    hints.write("acme", 8, at);
    d.enumerate(anchor);
    EXPECT_EQ(d.engine("acme")->hints, std::vector<std::uint64_t>{});
    messages = logs->messages("extension");
    EXPECT_EQ(std::find_if(messages.begin(), messages.end(),
                           [](const std::string& line) { return line.starts_with("hint 8"); }),
              messages.end());

    // A non-member's hint is recorded and skipped: no host is made for it.
    hints.write("beta", 3, at);
    // The anchor names "beta" as an organisation although the membership file does not. The file
    // decides, so no host is made.
    d.enumerate(anchorOf({{"me", 0}, {"beta", 0}}, {"beta"}));
    EXPECT_EQ(d.host->namespaceIfOpen("beta"), nullptr);
}

TEST(SingleDomainHost, AHintRewrittenDuringTheFirstSweepIsActedOnInTheSecond) {
    Domain d;
    d.orgs({});
    PushHints hints(d.layout);
    auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    hints.write("me", 5, at);
    auto engine = d.engine("me");
    std::atomic<int> passes{0};
    // The first pass serves hint 5, replaces it by 6 and leaves the feed at 5. The second sweep
    // finds 6 ahead of 5 and asks again, and the second pass reaches 6.
    engine->pass = [&] {
        if (++passes == 1) {
            hints.write("me", 6, at);  // while the first sweep waits
            engine->setStatus(runningStatus(0, 5));
        } else {
            engine->setStatus(runningStatus(0, 6));
        }
        return EngineReport{};
    };
    d.enumerate(anchorOf({{"me", 0}}, {}));
    // Two entries in this order show that the second hint was neither lost nor merged into the
    // first.
    EXPECT_EQ(engine->hints, (std::vector<std::uint64_t>{5, 6}));
}

TEST(SingleDomainHost, TwoEnumerationsActOnOneHintOnce) {
    Domain d;
    d.orgs({});
    PushHints hints(d.layout);
    hints.write("me", 5, std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
    auto engine = d.engine("me");
    // The pass brings the feed to the hinted number, so whichever enumeration comes second finds
    // nothing left to wait for.
    engine->pass = [&] {
        engine->setStatus(runningStatus(0, 5));
        return EngineReport{};
    };
    auto anchor = anchorOf({{"me", 0}}, {});
    auto one = std::async(std::launch::async, [&] { d.enumerate(anchor); });
    auto two = std::async(std::launch::async, [&] { d.enumerate(anchor); });
    one.get();
    two.get();
    EXPECT_EQ(engine->hints, std::vector<std::uint64_t>{5});
}

TEST(SingleDomainHost, WhereItemOperationsLand) {
    Domain d;
    d.orgs({"acme"});
    // The listing and the items agree on purpose: identifiers are resolved through the items, and
    // parents through the listing.
    d.engine("me")->listing = {committed("docs", "D", true), committed("docs/a.txt", "A")};
    d.engine("me")->items = {{"D", committed("docs", "D", true)}, {"A", committed("docs/a.txt", "A")}};
    d.engine("acme")->items = {{"P", committed("plan.md", "P")}};
    auto me = d.host->personal();
    auto acme = d.host->namespace_("acme");

    struct Write {
        std::string parent;
        std::shared_ptr<NamespaceHost> host;
        std::string path;
    };
    // The parent decides both the host and the prefix: under "me:D" the name n.txt becomes
    // docs/n.txt, and under an organisation's folder it stays n.txt.
    for (const auto& row : std::vector<Write>{
             {fp::rootContainer, me, "n.txt"}, {"@org:acme", acme, "n.txt"}, {"me:D", me, "docs/n.txt"}}) {
        auto create = d.host->createTarget(row.parent, "n.txt", false, false);
        EXPECT_EQ(create.kind, SingleDomainHost::Create::Case::write) << row.parent;
        EXPECT_EQ(create.host, row.host) << row.parent;
        EXPECT_EQ(create.path, row.path) << row.parent;
    }
    auto existing = d.host->createTarget("@organizations", "acme", true, true);
    ASSERT_EQ(existing.kind, SingleDomainHost::Create::Case::existing);
    EXPECT_EQ(existing.item->itemIdentifier(), "@org:acme");

    struct Refusal {
        std::string name;
        bool isDir, mayAlreadyExist;
    };
    // A member's folder is accepted only as a directory that may already exist. The first two rows
    // each break one of these conditions; the others fail on the slug.
    for (const auto& row : std::vector<Refusal>{
             {"acme", true, false}, {"acme", false, true}, {"beta", true, true}, {"Acme", true, true}}) {
        EXPECT_EQ(code([&] { d.host->createTarget("@organizations", row.name, row.isDir, row.mayAlreadyExist); }),
                  ProviderError::excludedFromSync)
            << row.name;
    }
    // The synthesized folders have no record in any engine, so moving, deleting and asking for
    // content are refused alike.
    for (const auto& identifier : {std::string("@organizations"), std::string("@org:acme")}) {
        EXPECT_EQ(code([&] { d.host->moveTarget(identifier, fp::rootContainer, "x"); }),
                  ProviderError::excludedFromSync);
        EXPECT_EQ(code([&] { d.host->deleteTarget(identifier); }), ProviderError::excludedFromSync);
        EXPECT_EQ(code([&] { d.host->contentTarget(identifier); }), ProviderError::excludedFromSync);
    }
    // Moving an item into the organisations folder is refused as well, and the list below shows
    // that it adds no record for a.txt.
    EXPECT_EQ(code([&] { d.host->moveTarget("me:A", "@organizations", "a.txt"); }), ProviderError::excludedFromSync);
    auto records = me->exclusions()->all();
    List paths;
    for (const auto& record : records) paths.push_back(record.path);
    EXPECT_EQ(paths, (List{"organizations", "organizations/Acme", "organizations/acme", "organizations/beta"}));

    // While the membership is unknown the folder of a valid slug is not known to exist.
    Domain unknown;
    EXPECT_EQ(code([&] { unknown.host->createTarget("@organizations", "acme", true, true); }),
              ProviderError::excludedFromSync);

    try {
        // The two items would lie in different engines. The refusal carries a Cocoa write error
        // and a message, not the exclusion code used above.
        d.host->moveTarget("me:A", "@org:acme", "a.txt");
        ADD_FAILURE() << "a move between namespaces went through";
    } catch (const ProviderError& e) {
        EXPECT_TRUE(e.is(ProviderError::cocoaDomain, ProviderError::cocoaFileWriteUnknown));
        EXPECT_EQ(
            e.message(),
            "Moving between Personal and an organization (or two organizations) isn't supported; copy it instead.");
    }
    auto rename = d.host->moveTarget("acme:P", "@org:acme", "plan-2.md");
    EXPECT_EQ(rename.host, acme);
    EXPECT_EQ(rename.from, "plan.md");
    EXPECT_EQ(rename.to, "plan-2.md");
    // A is found at docs/a.txt again afterwards, because the call only works out where a move
    // would land and leaves the engine's records alone.
    auto moved = d.host->moveTarget("me:A", fp::rootContainer, "a.txt");
    EXPECT_EQ(moved.from, "docs/a.txt");
    EXPECT_EQ(moved.to, "a.txt");
    auto removed = d.host->deleteTarget("me:A");
    EXPECT_EQ(removed, d.host->contentTarget("me:A"));
    EXPECT_EQ(removed.second, "docs/a.txt");
    // The root container resolves to the personal host with an empty path and is not refused here,
    // so a caller has to deal with the empty path itself.
    EXPECT_EQ(d.host->deleteTarget(fp::rootContainer), std::make_pair(me, std::string()));

    // The explicit length keeps the zero byte inside the last name; built from the literal alone
    // it would be just "a".
    for (const auto& name :
         {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\0b", 3)}) {
        EXPECT_TRUE(badPath([&] { d.host->createTarget(fp::rootContainer, name, false, false); })) << name;
        EXPECT_TRUE(badPath([&] { d.host->createTarget("@org:acme", name, true, false); })) << name;
        EXPECT_TRUE(badPath([&] { d.host->moveTarget("me:A", "me:D", name); })) << name;
    }
}

TEST(SingleDomainHost, ARefusalThatCannotBeRecordedReportsTheWriteError) {
    Domain d;
    d.orgs({"acme"});
    // The personal host is made before the fork, while the process still has its rights, so that
    // in the child only the writing of the record can fail.
    d.host->personal();
    // As nobody, the exclusion file in the test's private folder cannot be written.
    int status = forked::runUnprivileged([&] {
        try {
            d.host->createTarget("@organizations", "beta", true, true);
        } catch (const ProviderError&) {
            return 1;  // reported as excluded, though nothing was recorded
        } catch (const std::exception&) {
            return 0;
        }
        return 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(d.host->personal()->exclusions()->all().empty());
}
