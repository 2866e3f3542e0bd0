/*
 * Checks how the wanted File Provider domains are worked out, compared with the registered ones
 * and applied, and how a failed listing is recovered. Plain functions are checked through tables
 * of cases, while coroutines go through `run`, which drives them to the end on a virtual
 * dispatcher. The two fakes record calls as strings in order, so a test pins which steps ran and
 * in what sequence as well as the result. Failures are set on a fake before the run and show up
 * either in the returned errors (apply) or as an exception (listing recovery).
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Setup/DomainListing.hpp"
#include "VellumarKit/Setup/Domains.hpp"

using namespace vellumar::kit;
using platform::dispatch::Task;
using platform::dispatch::VirtualDispatcher;
using platform::fileprovider::Domain;
using platform::fileprovider::DomainRemovalMode;
using platform::fileprovider::ProviderError;

namespace {

// Drives one coroutine to completion on a fresh dispatcher, so no queued work passes from one call
// to the next. An exception thrown in the task comes out of this call, which the EXPECT_THROW and
// try blocks below depend on. The finished check doesn't stop the test, so a stuck task is
// reported before `get` is reached.
template <class T>
T run(Task<T> task) {
    VirtualDispatcher dispatcher;
    auto handle = platform::dispatch::spawn(dispatcher.main(), std::move(task));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(handle.isFinished());
    return handle.get();
}

// A domain manager whose registry is a list; each call can be made to fail.
class FakeManager : public platform::fileprovider::DomainManaging {
public:
    // May hold several entries with one identifier: `add` appends without looking for an existing
    // one.
    std::vector<Domain> registered;
    // Returned by each removal that succeeds; nullopt stands for no data kept.
    std::optional<std::filesystem::path> keptAt;
    std::optional<ProviderError> listingFails;
    // Identifiers whose removal throws; other domains are still removed as usual.
    std::set<std::string> removalFails;
    std::vector<std::string> calls;

    std::vector<Domain> domains() override {
        calls.push_back("list");
        // Thrown after the call is recorded, so a failed listing still appears in `calls`.
        if (listingFails) throw *listingFails;
        return registered;
    }
    void add(const Domain& domain) override {
        calls.push_back("add " + domain.identifier + " " + domain.displayName);
        registered.push_back(domain);
    }
    std::optional<std::filesystem::path> remove(const Domain& domain, DomainRemovalMode mode) override {
        // The mode is written as its number, so the "mode 2" expected below pins the enumerator
        // that apply passes.
        calls.push_back("remove " + domain.identifier + " mode " + std::to_string(static_cast<int>(mode)));
        if (removalFails.contains(domain.identifier)) {
            throw ProviderError::cocoa(ProviderError::cocoaFileWriteUnknown, "cannot remove " + domain.identifier);
        }
        // Matches on the identifier alone, so an entry goes even if its display name differs, and
        // repeated entries go together.
        std::erase_if(registered, [&](const Domain& d) { return d.identifier == domain.identifier; });
        return keptAt;
    }
    // Not recorded, so a call to it would not show in the expected call lists.
    int registerHost(const std::filesystem::path&) noexcept override { return 0; }
};

using Specs = std::vector<DomainSpec>;
// Spelled out as literals instead of taken from `Domains::single()`, so a changed identifier or
// display name fails the tests.
const DomainSpec single{"VL-Vellumar", "Vellumar"};

}  // namespace

TEST(Domains, NamespaceRule) {
    struct Case {
        std::string ns;
        bool valid;
    };
    // Pins the edges of the rule: 64 characters pass and 65 don't, and reserved words count only
    // as a whole, so "status" is refused but "statuss" is accepted. A lone hyphen is valid, while
    // upper case, underscore, dot, slash, space and non-ASCII letters are not.
    const std::vector<Case> cases{
        {"", false},          {"me", false},           {"status", false},       {"hints", false},
        {"state", false},     {"ids", false},          {"exclusions", false},   {"statuss", true},
        {"hint", true},       {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
        {"acme-2-co", true},  {"-", true},             {"acme-2-Co", false},    {"acme_2", false},
        {"acme.co", false},   {"acme/co", false},      {"caf\u00e9", false},    {"a b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Domains::isOrgNamespace(c.ns), c.valid) << c.ns;
        // The free function must give the same answer, so the two entry points can't drift apart.
        EXPECT_EQ(Domains::isOrgNamespace(c.ns), isValidOrgNamespace(c.ns)) << c.ns;
    }
}

TEST(Domains, WantedDomainAndNames) {
    EXPECT_EQ(Domains::single(), single);
    EXPECT_EQ(Domains::locationNames()[0], "Vellumar-Vellumar");
    EXPECT_EQ(Domains::locationNames()[1], Domains::single().identifier);
    EXPECT_EQ(Domains::desired(true), Specs{single});
    EXPECT_EQ(Domains::desired(false), Specs{});

    // The switch counts only as a complete argument: "--disable-finder=1" and "x--disable-finder"
    // leave Finder wanted. The last case shows that a false first argument wins even without the
    // switch.
    EXPECT_TRUE(Domains::finderWanted(true, {"vellumar", "--push-off"}));
    EXPECT_FALSE(Domains::finderWanted(true, {"vellumar", "--disable-finder"}));
    EXPECT_TRUE(Domains::finderWanted(true, {"vellumar", "--disable-finder=1", "x--disable-finder"}));
    EXPECT_FALSE(Domains::finderWanted(false, {"vellumar"}));

    // "me" is listed under another name to show that the personal name is fixed and not looked up.
    // The second "acme" shows that the first match wins, and "bare" has no name, so its namespace
    // is displayed.
    const std::vector<Org> orgs{{"me", "Imposter"}, {"acme", "Acme Inc"}, {"bare", std::nullopt},
                                             {"acme", "Second Acme"}};
    EXPECT_EQ(Domains::menuName("me", orgs), "Personal");
    EXPECT_EQ(Domains::menuName("acme", orgs), "Acme Inc");
    EXPECT_EQ(Domains::menuName("bare", orgs), "bare");
    EXPECT_EQ(Domains::menuName("nobody", orgs), "nobody");

    // The separator is an en dash (U+2013), not a hyphen, and a missing name falls back to the
    // namespace as in the menu.
    EXPECT_EQ(Domains::legacyDisplayName({"acme", "Acme Inc"}), "Vellumar \u2013 Acme Inc");
    EXPECT_EQ(Domains::legacyDisplayName({"bare", std::nullopt}), "Vellumar \u2013 bare");
}

TEST(Domains, DiffAndAdds) {
    const DomainSpec renamed{"VL-Vellumar", "Old name"};
    const DomainSpec legacy{"VL-acme", "Vellumar \u2013 Acme"};
    struct Case {
        const char* name;
        Specs existing, desired;
        // The first list holds what to add, the second what to remove.
        Domains::Plan plan;
    };
    // Removal goes by identifier, adding by the whole spec. With {renamed, single} registered and
    // {single} wanted, the first VL-Vellumar entry carries "Old name", so single is added; nothing
    // is removed because the identifier is still wanted. In the opposite order the first entry
    // already matches and the plan is empty.
    const std::vector<Case> cases{
        {"nothing", {}, {}, {}},
        {"already registered", {single}, {single}, {}},
        {"signed in, fresh", {}, {single}, {{single}, {}}},
        {"signed out", {single, legacy}, {}, {{}, {single, legacy}}},
        {"other display name is added again, not removed", {renamed}, {single}, {{single}, {}}},
        {"first of a repeated identifier counts", {single, renamed}, {single}, {}},
        {"repeated identifier, first differs", {renamed, single}, {single}, {{single}, {}}},
        {"legacy removed, wanted kept", {legacy, single}, {single}, {{}, {legacy}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Domains::diff(c.existing, c.desired), c.plan) << c.name;
    }
    Domains::Plan plan{{single}, {legacy}};
    // The argument holds the identifiers whose removal failed. A single one holds back all
    // additions, even though VL-acme is not the domain being added.
    EXPECT_EQ(plan.adds({}), Specs{single});
    EXPECT_EQ(plan.adds({"VL-acme"}), Specs{});
}

TEST(Domains, Generation) {
    // A token taken before some work tells afterwards whether that work is still current. Only
    // `invalidate` makes older tokens stale, so two `begin` calls in a row give equal tokens.
    Domains::Generation generation;
    auto before = generation.begin();
    EXPECT_TRUE(generation.isCurrent(before));
    EXPECT_EQ(generation.begin(), before);  // begin does not move it
    generation.invalidate();
    EXPECT_FALSE(generation.isCurrent(before));
    EXPECT_TRUE(generation.isCurrent(generation.begin()));
}

// The registry is listed even when no domain is wanted, since that is how leftover domains are
// found.
TEST(DomainsApply, NothingWantedNothingRegisteredOnlyLists) {
    FakeManager manager;
    auto applied = run(Domains::apply({}, manager));
    EXPECT_EQ(manager.calls, std::vector<std::string>{"list"});
    EXPECT_TRUE(applied.errors.empty());
    EXPECT_TRUE(applied.preserved.empty());
}

TEST(DomainsApply, SignedOutRemovesPreservingDataAndReportsWhere) {
    platform::log::CaptureLogs logs;
    FakeManager manager;
    manager.registered = {{"VL-Vellumar", "Vellumar"}};
    manager.keptAt = "/home/u/.local/share/Vellumar/Preserved/Vellumar";
    auto applied = run(Domains::apply({}, manager));
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"list", "remove VL-Vellumar mode 2"}));
    EXPECT_TRUE(applied.errors.empty());
    ASSERT_EQ(applied.preserved.size(), 1u);
    EXPECT_EQ(applied.preserved[0].first, single);
    EXPECT_EQ(applied.preserved[0].second, *manager.keptAt);
    EXPECT_EQ(logs->messages("domains"),
              std::vector<std::string>{"removed domain VL-Vellumar; preserved data at " + manager.keptAt->string()});

    // The first apply emptied the fake's registry, so the domain is put back before the second
    // round.
    manager.registered = {{"VL-Vellumar", "Vellumar"}};
    manager.keptAt.reset();
    // The log is compared as a whole list, so the first round's message has to go first.
    logs->clear();
    applied = run(Domains::apply({}, manager));
    EXPECT_TRUE(applied.preserved.empty());
    EXPECT_EQ(logs->messages("domains"),
              std::vector<std::string>{"removed domain VL-Vellumar; preserved data at (none)"});
}

// A changed display name leads to an add under the same identifier, with no remove call before it.
TEST(DomainsApply, DisplayNameChangeIsAddedAgainNotRemoved) {
    FakeManager manager;
    manager.registered = {{"VL-Vellumar", "Old name"}};
    auto applied = run(Domains::apply(Domains::desired(true), manager));
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"list", "add VL-Vellumar Vellumar"}));
    EXPECT_TRUE(applied.errors.empty());
}

// VL-acme fails first, yet VL-beta is still removed: one failure doesn't end the removals. It does
// block the add of VL-Vellumar, and the error is filed under the identifier that failed.
TEST(DomainsApply, FailedRemovalKeepsRemovingAndAddsNothing) {
    FakeManager manager;
    manager.registered = {{"VL-acme", "Vellumar \u2013 Acme"}, {"VL-beta", "Vellumar \u2013 Beta"}};
    manager.removalFails = {"VL-acme"};
    auto applied = run(Domains::apply(Domains::desired(true), manager));
    EXPECT_EQ(manager.calls,
              (std::vector<std::string>{"list", "remove VL-acme mode 2", "remove VL-beta mode 2"}));
    ASSERT_EQ(applied.errors.size(), 1u);
    EXPECT_EQ(applied.errors.at("VL-acme").message(), "cannot remove VL-acme");
}

// VL-acme is registered and unwanted, but without a listing apply can't know that, so it neither
// removes nor adds. The error has no domain to belong to and is filed under "*".
TEST(DomainsApply, FailedListingIsTheStarKeyAlone) {
    FakeManager manager;
    manager.registered = {{"VL-acme", "Acme"}};
    manager.listingFails = ProviderError::fileProvider(ProviderError::providerNotFound, "no provider");
    auto applied = run(Domains::apply(Domains::desired(true), manager));
    EXPECT_EQ(manager.calls, std::vector<std::string>{"list"});
    ASSERT_EQ(applied.errors.size(), 1u);
    EXPECT_TRUE(applied.errors.at("*").is("NSFileProviderErrorDomain", -2001));
    EXPECT_TRUE(applied.preserved.empty());
}

TEST(DomainsApply, OtherFailuresReadAsPlatformErrors) {
    // Throws something other than a ProviderError, to show that apply turns it into one instead of
    // letting it escape. The error code's value becomes the code in the POSIX domain.
    struct Throwing : FakeManager {
        std::vector<Domain> domains() override {
            throw std::filesystem::filesystem_error("registry", std::make_error_code(std::errc::permission_denied));
        }
    } manager;
    auto applied = run(Domains::apply({}, manager));
    EXPECT_EQ(applied.errors.at("*").domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(applied.errors.at("*").code(), EACCES);
}

namespace {

// A listing whose answers the test scripts; records the calls in order.
class ScriptedListing : public DomainListingManaging {
public:
    // Indexed by listing call, starting at 0; calls past the end succeed, so {notFound} means fail
    // once, then answer.
    std::vector<std::optional<ProviderError>> failures;  // per listing call; none means success
    DomainListing listing{{single}, false};
    std::vector<std::string> calls;

    Task<DomainListing> listDomains() override {
        // Counted before the possible throw, so a failed listing uses up its entry and the retry
        // reads the next one.
        std::size_t n = listings_++;
        calls.push_back("list");
        if (n < failures.size() && failures[n]) throw *failures[n];
        co_return listing;
    }
    Task<void> reregisterApp() override {
        calls.push_back("reregister");
        co_return;
    }
    Task<void> pauseBeforeRetry() override {
        // Returns at once; only the place of the pause in the sequence is checked, not its length.
        calls.push_back("pause");
        co_return;
    }

private:
    std::size_t listings_ = 0;
};

const ProviderError notFound = ProviderError::fileProvider(-2001, "The application cannot be found.");

}  // namespace

// Recovery runs list, reregister, pause, list. A second provider-not-found is thrown to the caller
// instead of starting another round, which keeps the retry from looping.
TEST(DomainListingRecovery, ProviderNotFoundRecoversOnce) {
    ScriptedListing ok;
    EXPECT_EQ(run(DomainListingRecovery::list(ok)), ok.listing);
    EXPECT_EQ(ok.calls, std::vector<std::string>{"list"});

    ScriptedListing recovers;
    recovers.failures = {notFound};
    EXPECT_EQ(run(DomainListingRecovery::list(recovers)), recovers.listing);
    EXPECT_EQ(recovers.calls, (std::vector<std::string>{"list", "reregister", "pause", "list"}));

    ScriptedListing stillMissing;
    stillMissing.failures = {notFound, notFound};
    EXPECT_THROW(run(DomainListingRecovery::list(stillMissing)), ProviderError);
    EXPECT_EQ(stillMissing.calls, (std::vector<std::string>{"list", "reregister", "pause", "list"}));
}

TEST(DomainListingRecovery, OtherErrorsAreThrownAtOnce) {
    // Each error misses the recovery condition by one half: the right domain with another code,
    // then the right code in another domain. Both must match before the app is registered again.
    for (const ProviderError& error : {ProviderError::fileProvider(-2000, "other code"),
                                       ProviderError::cocoa(-2001, "same code, other domain")}) {
        ScriptedListing listing;
        listing.failures = {error};
        try {
            run(DomainListingRecovery::list(listing));
            // Reached only if nothing was thrown; without it a swallowed error would pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const ProviderError& thrown) {
            EXPECT_EQ(thrown.message(), error.message());
        }
        EXPECT_EQ(listing.calls, std::vector<std::string>{"list"});
    }
}

// Both texts carry the error's message, domain and code; only the closing advice depends on
// whether the provider was not found.
TEST(DomainListingRecovery, MessageTexts) {
    EXPECT_EQ(DomainListingRecovery::message(notFound),
              "Can't list File Provider domains: The application cannot be found. (NSFileProviderErrorDomain, code "
              "-2001). Move Vellumar.app to ~/Applications/Vellumar.app and reopen it.");
    EXPECT_EQ(DomainListingRecovery::message(ProviderError::cocoa(4, "gone")),
              "Can't list File Provider domains: gone (NSCocoaErrorDomain, code 4). Check that Vellumar.app and "
              "its File Provider extension are registered, then reopen Vellumar.app.");
}
