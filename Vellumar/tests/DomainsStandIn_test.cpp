// Domains.apply and the listing recovery against this machine's domain manager in a temporary home.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/FileProvider/DomainManager.hpp"
#include "Platform/FileProvider/RecordingServers.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "Vellumar/SystemDomainListingManager.hpp"
#include "VellumarKit/Setup/DomainListing.hpp"
#include "VellumarKit/Setup/Domains.hpp"

using namespace vellumar;
using platform::dispatch::VirtualDispatcher;
using platform::fileprovider::Domain;
using platform::fileprovider::DomainManager;
using platform::fileprovider::ProviderError;
using platform::fileprovider::RecordingServers;
namespace fs = std::filesystem;
namespace files = platform::files;

namespace {

// The members are built in the order they are declared: the host path and the manager both take
// their paths from temp, and the manager shares servers, so a test can read the recorded calls
// afterwards. Moving temp or servers below the manager would hand it members not yet built.
struct StandIn {
    TempFolder temp;
    std::shared_ptr<RecordingServers> servers = std::make_shared<RecordingServers>();
    fs::path host = temp / "bin" / "vellumar-fileprovider";
    DomainManager manager{{temp / "data", temp / "home", "Vellumar", temp / "fuse", servers}};

    // The host script and the fuse file are written before the host is recorded. With recordHost
    // false both files still exist, but the manager knows no host, so a listing fails until
    // something calls registerHost.
    explicit StandIn(bool recordHost = true) {
        files::createDirectories(host.parent_path());
        files::writeAtomically(host, "#!/bin/sh\n", 0755);
        files::writeAtomically(temp / "fuse", "");
        if (recordHost) {
            EXPECT_EQ(manager.registerHost(host), 0);
        }
    }
    fs::path cloud() const { return temp / "home" / "CloudStorage"; }
    std::vector<Domain> registered() { return manager.domains(); }

    // Runs Domains::apply to its end on a dispatcher of its own. The virtual clock is never
    // advanced, so an apply that waited on a timer would fail the isFinished check.
    kit::Domains::Applied apply(std::vector<kit::DomainSpec> wanted) {
        VirtualDispatcher dispatcher;
        auto handle = spawn(dispatcher.main(), kit::Domains::apply(std::move(wanted), manager));
        dispatcher.runUntilIdle();
        EXPECT_TRUE(handle.isFinished());
        return handle.get();
    }
};

}  // namespace

TEST(DomainsApplyStandIn, NothingWantedOrRegisteredOnlyLists) {
    StandIn s;
    auto applied = s.apply({});
    EXPECT_TRUE(applied.errors.empty());
    EXPECT_TRUE(applied.preserved.empty());
    EXPECT_TRUE(s.servers->calls.empty());
    EXPECT_FALSE(fs::exists(s.cloud()));
}

TEST(DomainsApplyStandIn, SignedOutRemovesAndKeepsTheDownloadedFiles) {
    platform::log::CaptureLogs logs;
    StandIn s;
    // The file is put into the content store of a registered domain, so the removal has something
    // to preserve. The test then follows it to the folder that apply reports, whose name ends in
    // (1), while the plain folder must be gone.
    s.manager.add(kit::Domains::single().domain());
    files::createDirectories(s.manager.contentStore("VL-Vellumar") / "docs");
    files::writeAtomically(s.manager.contentStore("VL-Vellumar") / "docs" / "report.txt", "draft");

    auto applied = s.apply(kit::Domains::desired(false));
    EXPECT_TRUE(applied.errors.empty());
    const fs::path kept = s.cloud() / "Vellumar-Vellumar (1)";
    ASSERT_EQ(applied.preserved.size(), 1u);
    EXPECT_EQ(applied.preserved[0].first, kit::Domains::single());
    EXPECT_EQ(applied.preserved[0].second, kept);
    EXPECT_EQ(files::readFile(kept / "docs" / "report.txt"), "draft");
    EXPECT_EQ(logs->messages("domains"),
              std::vector<std::string>{"removed domain VL-Vellumar; preserved data at " + kept.string()});
    EXPECT_TRUE(s.registered().empty());
    EXPECT_FALSE(fs::exists(s.cloud() / "Vellumar-Vellumar"));
}

TEST(DomainsApplyStandIn, DisplayNameChangeIsAddedAgainNotRemoved) {
    StandIn s;
    // The identifier matches the wanted domain and only the display name differs. Adding it again
    // must swap the name and the visible folder but leave the content store alone, which a.txt
    // shows; a removal would also have put an entry in preserved.
    s.manager.add({"VL-Vellumar", "Old name", true});
    files::createDirectories(s.manager.contentStore("VL-Vellumar"));
    files::writeAtomically(s.manager.contentStore("VL-Vellumar") / "a.txt", "kept");

    auto applied = s.apply(kit::Domains::desired(true));
    EXPECT_TRUE(applied.errors.empty());
    EXPECT_TRUE(applied.preserved.empty());
    EXPECT_EQ(s.registered(), (std::vector<Domain>{{"VL-Vellumar", "Vellumar", true}}));
    EXPECT_EQ(files::readFile(s.manager.contentStore("VL-Vellumar") / "a.txt"), "kept");  // not removed
    EXPECT_TRUE(fs::is_directory(s.cloud() / "Vellumar-Vellumar"));
    EXPECT_FALSE(fs::exists(s.cloud() / "Vellumar-Old name"));
}

TEST(DomainsApplyStandIn, FailedFirstRemovalStillRemovesTheRestAndAddsNothing) {
    StandIn s;
    s.manager.add({"VL-acme", "Vellumar \u2013 Acme", true});
    s.manager.add({"VL-beta", "Vellumar \u2013 Beta", true});
    // One failure is armed and VL-acme meets it; VL-beta is then removed as usual. The new domain
    // is not added after the failure, so VL-acme is the one left registered.
    s.manager.failNextRemoval(ProviderError::cocoa(ProviderError::cocoaFileWriteUnknown, "cannot remove"));

    auto applied = s.apply(kit::Domains::desired(true));
    ASSERT_EQ(applied.errors.size(), 1u);
    EXPECT_EQ(applied.errors.at("VL-acme").message(), "cannot remove");
    EXPECT_EQ(s.registered(), (std::vector<Domain>{{"VL-acme", "Vellumar \u2013 Acme", true}}));
    EXPECT_FALSE(fs::exists(s.cloud() / "Vellumar-Vellumar"));
}

TEST(DomainsApplyStandIn, FailedListingIsTheStarKeyAlone) {
    StandIn s(false);  // no host recorded: the system cannot find the provider
    s.manager.add({"VL-acme", "Acme", true});
    auto applied = s.apply(kit::Domains::desired(true));
    // A listing that fails belongs to no single domain, so its error is filed under the star, and
    // neither VL-acme nor the wanted domain gets an entry of its own.
    ASSERT_EQ(applied.errors.size(), 1u);
    EXPECT_TRUE(applied.errors.at("*").is("NSFileProviderErrorDomain", -2001));
    EXPECT_TRUE(applied.preserved.empty());
}

TEST(DomainListingRecoveryStandIn, RecordingTheHostAgainLetsTheSecondListingSucceed) {
    platform::log::CaptureLogs logs;
    StandIn s(false);
    s.manager.add(kit::Domains::single().domain());
    app::SystemDomainListingManager system(s.manager, s.host);

    VirtualDispatcher d;
    auto h = spawn(d.main(), kit::DomainListingRecovery::list(system));
    // No time passes here: the first listing fails, the host is recorded and the retry starts its
    // pause. Only the 750 ms advance below lets the second listing run.
    d.runUntilIdle();
    EXPECT_FALSE(h.isFinished());  // pausing after the re-registration
    d.advance(std::chrono::milliseconds(750));
    ASSERT_TRUE(h.isFinished());
    EXPECT_EQ(h.get(), (kit::DomainListing{{kit::Domains::single()}, false}));
    EXPECT_EQ(logs->messages("app").back(), "re-registered app bundle with Launch Services: OSStatus 0");
    EXPECT_EQ(s.servers->calls, std::vector<std::string>{"start VL-Vellumar"});  // served once listed
}
