/*
 * Checks how the system listing manager turns registered domains into a listing, and how recovery
 * retries when the provider is not found. Each manager test sets up a fake, spawns a coroutine on
 * a virtual dispatcher and drains it, so time passes only when the test advances the clock. The
 * fake's switches decide whether a listing throws, and recording the host can clear the first of
 * them. Two more tests cover the text made from domain errors and the namespaces read from a
 * cached organisation list.
 */
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "Vellumar/DomainNames.hpp"
#include "Vellumar/SystemDomainListingManager.hpp"

using namespace vellumar;
using platform::dispatch::VirtualDispatcher;
using platform::fileprovider::Domain;
using platform::fileprovider::DomainRemovalMode;
using platform::fileprovider::ProviderError;

namespace {

// A domain manager that cannot find the provider until its host executable is recorded again.
class FakeManager : public platform::fileprovider::DomainManaging {
public:
    std::vector<Domain> registered;
    bool hostMissing = false;
    std::optional<ProviderError> failure;  // thrown by every listing when set
    int registerResult = 0;
    std::vector<std::filesystem::path> hostsRecorded;
    int listings = 0;

    // Counts the call before it can throw, so failed listings count too. hostMissing is tested
    // before failure, so a test that wants the other error must clear hostMissing first.
    std::vector<Domain> domains() override {
        ++listings;
        if (hostMissing) throw ProviderError::fileProvider(-2001, "The application cannot be found.");
        if (failure) throw *failure;
        return registered;
    }
    void add(const Domain&) override {}
    std::optional<std::filesystem::path> remove(const Domain&, DomainRemovalMode) override { return std::nullopt; }
    // Reports failure by its result, not by throwing. The path is recorded even then, but
    // hostMissing is cleared only on 0, so a failed registration leaves the next listing failing
    // as well.
    int registerHost(const std::filesystem::path& executable) noexcept override {
        hostsRecorded.push_back(executable);
        if (registerResult == 0) hostMissing = false;
        return registerResult;
    }
};

const std::filesystem::path host = "/opt/vellumar/vellumar-fileprovider";

}  // namespace

TEST(SystemDomainListingManager, ListingAndApproval) {
    VirtualDispatcher d;
    FakeManager manager;
    app::SystemDomainListingManager system(manager, host);
    // Each call spawns a new listing, so it sees whatever the test last put in registered.
    auto list = [&] {
        auto h = spawn(d.main(), system.listDomains());
        d.runUntilIdle();
        return h.get();
    };
    EXPECT_EQ(list(), (kit::DomainListing{{}, false}));

    manager.registered = {{"VL-Vellumar", "Vellumar", true}};
    EXPECT_EQ(list(), (kit::DomainListing{{{"VL-Vellumar", "Vellumar"}}, false}));

    manager.registered = {{"VL-Vellumar", "Vellumar", false}, {"VL-old", "Old", true}};
    // One domain that is switched off is enough to set the approval flag: false and true together
    // give true. Both domains are still listed, in their registered order.
    EXPECT_EQ(list(), (kit::DomainListing{{{"VL-Vellumar", "Vellumar"}, {"VL-old", "Old"}}, true}));
}

TEST(SystemDomainListingManager, FailureIsLoggedAndThrownUnchanged) {
    platform::log::CaptureLogs logs;
    VirtualDispatcher d;
    FakeManager manager;
    manager.hostMissing = true;
    app::SystemDomainListingManager system(manager, host);
    auto h = spawn(d.main(), system.listDomains());
    d.runUntilIdle();
    try {
        h.get();
        ADD_FAILURE() << "no error";
    } catch (const ProviderError& error) {
        EXPECT_TRUE(error.is("NSFileProviderErrorDomain", -2001));
    }
    EXPECT_EQ(logs->messages("app"), std::vector<std::string>{
                                         "getDomains failed: NSFileProviderErrorDomain(-2001): The application "
                                         "cannot be found."});
    // A provider not found yet is what a first start meets: info, not an error. Other failures are errors.
    ASSERT_EQ(logs->entries().size(), 1u);
    EXPECT_EQ(logs->entries()[0].level, platform::log::Level::info);
    logs->clear();
    manager.hostMissing = false;
    manager.failure = ProviderError("NSCocoaErrorDomain", 4099, "The connection was interrupted");
    auto other = spawn(d.main(), system.listDomains());
    d.runUntilIdle();
    EXPECT_THROW(other.get(), ProviderError);
    ASSERT_EQ(logs->entries().size(), 1u);
    EXPECT_EQ(logs->entries()[0].level, platform::log::Level::error);
    EXPECT_EQ(logs->entries()[0].message, "getDomains failed: NSCocoaErrorDomain(4099): The connection was interrupted");
}

TEST(SystemDomainListingManager, RecoveryRecordsTheHostPausesOnceAndListsAgain) {
    platform::log::CaptureLogs logs;
    VirtualDispatcher d;
    FakeManager manager;
    manager.registered = {{"VL-Vellumar", "Vellumar", true}};
    manager.hostMissing = true;
    app::SystemDomainListingManager system(manager, host);
    auto h = spawn(d.main(), kit::DomainListingRecovery::list(system));
    d.runUntilIdle();
    EXPECT_FALSE(h.isFinished());  // pausing
    EXPECT_EQ(manager.hostsRecorded, std::vector<std::filesystem::path>{host});
    EXPECT_EQ(manager.listings, 1);
    // 749 ms must not be enough and 1 ms more must be: the pause is 750 ms exactly, and the second
    // listing starts as it ends.
    d.advance(std::chrono::milliseconds(749));
    EXPECT_FALSE(h.isFinished());
    d.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(h.isFinished());
    EXPECT_EQ(h.get(), (kit::DomainListing{{{"VL-Vellumar", "Vellumar"}}, false}));
    EXPECT_EQ(manager.listings, 2);
    auto app = logs->messages("app");
    EXPECT_EQ(app.back(), "re-registered app bundle with Launch Services: OSStatus 0");
}

TEST(SystemDomainListingManager, FailedReregistrationIsOnlyLogged) {
    platform::log::CaptureLogs logs;
    VirtualDispatcher d;
    FakeManager manager;
    manager.hostMissing = true;
    manager.registerResult = ENOENT;
    app::SystemDomainListingManager system(manager, host);
    auto h = spawn(d.main(), kit::DomainListingRecovery::list(system));
    // One second covers the whole 750 ms pause, so this single advance runs both listings. ENOENT
    // keeps hostMissing set, the second listing throws as well, and that error reaches the caller.
    d.advance(std::chrono::seconds(1));
    ASSERT_TRUE(h.isFinished());
    EXPECT_THROW(h.get(), ProviderError);
    EXPECT_EQ(manager.listings, 2);
    // Entry 0 is the first listing's failure, so the registration result comes at 1.
    EXPECT_EQ(logs->messages("app")[1],
              "re-registered app bundle with Launch Services: OSStatus " + std::to_string(ENOENT));
}

TEST(SystemDomainListingManager, CancelledPauseEndsAtOnce) {
    VirtualDispatcher d;
    FakeManager manager;
    app::SystemDomainListingManager system(manager, host);
    auto h = spawn(d.main(), system.pauseBeforeRetry());
    d.runUntilIdle();
    EXPECT_FALSE(h.isFinished());
    // Cancelling ends the pause normally rather than with an exception, and with the clock never
    // advanced the elapsed time stays below the full pause.
    h.cancel();
    d.runUntilIdle();
    ASSERT_TRUE(h.isFinished());
    EXPECT_NO_THROW(h.get());
    EXPECT_LT(d.elapsed(), std::chrono::milliseconds(750));
}

TEST(DomainNames, ErrorsTextSortsAndJoins) {
    std::map<std::string, ProviderError> errors;
    EXPECT_EQ(app::domainErrorsText(errors), "");
    // Inserted in the opposite order to the expected text: the star sorts before V, so it comes
    // first.
    errors.insert_or_assign("VL-Vellumar", ProviderError::cocoa(512, "The file couldn't be saved."));
    errors.insert_or_assign("*", ProviderError::fileProvider(-2001, "The application cannot be found."));
    EXPECT_EQ(app::domainErrorsText(errors),
              "*: The application cannot be found. (NSFileProviderErrorDomain -2001); "
              "VL-Vellumar: The file couldn't be saved. (NSCocoaErrorDomain 512)");
}

TEST(DomainNames, CachedNamespaces) {
    TempFolder temp;
    const kit::AppGroupLayout layout(temp.path());
    EXPECT_EQ(app::cachedNamespaces(layout), std::vector<std::string>{"me"});  // no list

    platform::files::createDirectories(layout.fileProvider());
    platform::files::writeAtomically(layout.orgs(), "not json");
    EXPECT_EQ(app::cachedNamespaces(layout), std::vector<std::string>{"me"});

    // Of the five entries, beta and zeta are added, sorted, after the fixed me. status and Acme
    // are left out, me is not repeated, and beta counts although it has no name.
    platform::files::writeAtomically(
        layout.orgs(), R"({"fetchedAt":"2026-03-01T12:00:00Z","orgs":[{"slug":"zeta","name":"Zeta"},)"
                       R"({"slug":"status"},{"slug":"Acme","name":"Upper"},{"slug":"me"},{"slug":"beta"}]})");
    EXPECT_EQ(app::cachedNamespaces(layout), (std::vector<std::string>{"me", "beta", "zeta"}));
}
