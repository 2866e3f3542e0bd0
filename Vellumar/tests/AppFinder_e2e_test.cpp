/*
 * Runs the model's Finder switch end to end against a local server and a domain registry in the
 * temporary home, then checks the domains, links, files, notices, signals and log lines it leaves.
 * A test prepares the registry, the disk and, where an account is needed, calls loadCredentials;
 * it then pumps the queue until switchFinder has finished. Counted log lines show how often a
 * listing or a link change took place. Signals are coalesced, so a test that expects one moves the
 * clock on first.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/tests/Forked.hpp"
#include "Vellumar/tests/AppModelE2E.hpp"
#include "VellumarKit/Account/AppGroup.hpp"
#include "VellumarKit/Account/Orgs.hpp"
#include "VellumarKit/Setup/Domains.hpp"

namespace {

struct FinderE2E : AppModelE2E {
    // Built after the base constructor has put its registry into env. start is not called, so each
    // test decides what is loaded and when.
    std::unique_ptr<app::AppModel> model = std::make_unique<app::AppModel>(env);
    ~FinderE2E() override {
        // The push link is stopped and the queue drained while the dispatcher and the fakes still
        // live; the base's members go only after this destructor.
        model->stopPush();
        dispatcher.runUntilIdle();
    }

    void run(platform::dispatch::Task<void> task) {
        auto done = platform::dispatch::spawn(dispatcher.main(), std::move(task));
        // A failed ASSERT returns from this helper only: on a timeout the failure is recorded, but
        // the calling test goes on.
        ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    }

    // Takes each "domains: " line of the log as one listing. Tests compare the count before and
    // after an action, as earlier steps list too.
    long listings() const {
        auto lines = logs->messages("app");
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("domains: "); });
    }
};

}  // namespace

// Neither an account nor a domain is there, so switching off has to end without a message, a
// signal or a push link.
TEST_F(FinderE2E, SwitchingOffWithNoDomainReportsAndSignalsNothing) {
    auto done = platform::dispatch::spawn(dispatcher.main(), model->switchFinder(false));
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(model->message.get(), std::nullopt);
    EXPECT_TRUE(signals.empty());
    EXPECT_TRUE(model->existing().empty());
    EXPECT_EQ(model->pushState.get(), kit::PushLinkState::stopped);
}

TEST_F(FinderE2E, SwitchingOnRepointsTheWorkspaceLinkAtTheDomainFolder) {
    const auto cloud = home / "CloudStorage";
    std::filesystem::create_directories(cloud);
    const auto old = cloud / (std::string(kit::AppGroup::legacyAppName) + "-" + std::string(kit::AppGroup::appName));
    // A symbolic link needs no existing target and none is made here, so the link is an old one by
    // its text alone.
    std::filesystem::create_symlink(old, home / "vl");
    model->loadCredentials();

    auto done = platform::dispatch::spawn(dispatcher.main(), model->switchFinder(true));
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    ASSERT_EQ(model->existing().size(), 1u);
    const auto folder = registry->userVisibleRoot(model->existing()[0].domain());
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(std::filesystem::read_symlink(home / "vl"), *folder);
    // Signals wait in a coalescer with a window of half a second; settle moves the clock by one
    // second, and the run after it empties what that released.
    settle();
    dispatcher.runUntilIdle();
    EXPECT_FALSE(signals.empty());
    auto repointed = [&] {
        auto lines = logs->messages("app");
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("re-pointed "); });
    };
    EXPECT_EQ(repointed(), 1);

    // Already right: nothing more is logged.
    auto again = platform::dispatch::spawn(dispatcher.main(), model->refreshOrgList());
    ASSERT_TRUE(pumpUntil([&] { return again.isFinished(); }));
    EXPECT_EQ(repointed(), 1);
    EXPECT_EQ(std::filesystem::read_symlink(home / "vl"), *folder);
}

TEST_F(FinderE2E, SwitchingOffReportsAFailedRemovalAndStillLists) {
    model->loadCredentials();
    run(model->switchFinder(true));
    ASSERT_EQ(model->existing().size(), 1u);
    // Set after the first switch, so that the failure is met by the removal that switching off
    // makes and not by an earlier one.
    registry->failNextRemoval(platform::fileprovider::ProviderError::fileProvider(
        platform::fileprovider::ProviderError::providerNotFound, "the extension host is busy"));
    // Taken here so that the listings of switching on do not count.
    const long before = listings();
    run(model->switchFinder(false));
    // The text names the domain by its identifier, then gives the error's own words with its error
    // domain and code.
    EXPECT_EQ(model->message.get(),
              "Disabling failed: VL-Vellumar: the extension host is busy (NSFileProviderErrorDomain -2001)");
    EXPECT_EQ(listings(), before + 1);
    EXPECT_EQ(model->existing().size(), 1u);  // what the listing found
    EXPECT_EQ(model->pushState.get(), kit::PushLinkState::stopped);
}

TEST_F(FinderE2E, SwitchingOnWhileSignedOutListsTwiceAndSignals) {
    // Without this file there is no account to load; the base fixture wrote it.
    std::filesystem::remove(data() / "credentials.json");
    registry->add(kit::Domains::single().domain());  // left registered by an earlier launch
    servers->calls.clear();
    const long before = listings();
    run(model->switchFinder(true));
    // Both listings happen without an account, while the missing organisation file below shows
    // that no fetch was stored.
    EXPECT_EQ(listings(), before + 2);
    EXPECT_FALSE(std::filesystem::exists(kit::AppGroupLayout(data()).orgs()));  // no organisation refresh
    settle();
    // Compared as a whole list: one signal, although the domain was listed twice.
    EXPECT_EQ(signals, std::vector<std::string>{"VL-Vellumar"});
    EXPECT_EQ(model->message.get(), std::nullopt);
}

TEST_F(FinderE2E, ItemsOfRemovedLocationsMoveBackAndWhatStaysIsNoticed) {
    // An old per-organisation domain with a downloaded repository: the plan removes it, the system keeps
    // its files, and they go back to the organisation's folder.
    const platform::fileprovider::Domain old{"acme", "Acme"};
    registry->add(old);
    write(registry->contentStore("acme") / "repos" / "tool" / "readme.md", "kept\n");
    const auto cloud = home / "CloudStorage";
    // The name ends in Nowhere, which is neither of the account's organisations, acme and zeta.
    // Its files have no place to go, so the folder may only be reported.
    const std::string unmapped = "Vellumar-Vellumar \u2013 Nowhere (1)";
    write(cloud / unmapped / "notes.txt", "not ours to move\n");
    model->loadCredentials();
    run(model->switchFinder(true));
    ASSERT_EQ(model->existing().size(), 1u);
    const auto root = *registry->userVisibleRoot(model->existing()[0].domain());
    // The path below the organisation is kept: repos/tool/readme.md in the store of acme arrives
    // as organizations/acme/repos/tool/readme.md.
    EXPECT_EQ(slurp(root / "organizations" / "acme" / "repos" / "tool" / "readme.md"), "kept\n");
    const std::string leftBehind = unmapped + " was left by a removed Finder location; nothing was moved from it.";
    EXPECT_EQ(model->recoveryNotices, std::vector<std::string>{leftBehind});
    // recoveryNotices is compared as a whole above; notices can hold other entries as well, so
    // here one is looked for.
    EXPECT_NE(std::find(model->notices.get().begin(), model->notices.get().end(), leftBehind), model->notices.get().end());
    EXPECT_EQ(slurp(cloud / unmapped / "notes.txt"), "not ours to move\n");

    // A folder of a removed location that cannot be read. As root the child drops to nobody, who owns
    // everything else of the home.
    const std::string unreadable = "Vellumar-Vellumar \u2013 Acme (2)";
    std::filesystem::create_directories(cloud / unreadable / "repos");
    // Root can read a folder whatever its mode, so the check needs another user. Everything is
    // given to nobody first, and then the unreadable folder goes back to root, so that mode 0
    // really shuts the child out.
    if (::geteuid() == 0) {
        for (auto it = std::filesystem::recursive_directory_iterator(home.path());
             it != std::filesystem::recursive_directory_iterator(); ++it)
            ASSERT_EQ(::lchown(it->path().c_str(), forked::nobodyUid(), forked::nobodyGid()), 0) << it->path();
        // The iterator leaves out the folder it starts from, hence this separate call. lchown
        // changes a link itself, so the workspace link does not pass the change on to its target.
        ASSERT_EQ(::lchown(home.path().c_str(), forked::nobodyUid(), forked::nobodyGid()), 0);
        ASSERT_EQ(::lchown((cloud / unreadable).c_str(), 0, 0), 0);
    }
    ASSERT_EQ(::chmod((cloud / unreadable).c_str(), 0), 0);
    // The order counts in the comparison. The notice of the first run is expected again because
    // its folder still lies there.
    const std::vector<std::string> expected{"Left in " + unreadable + ": (unreadable).", leftBehind};
    // The verdict travels as an exit status, since a failed expectation in the child would not
    // reach this process, nor would its changes to the model.
    const int status = forked::runUnprivileged([&] {
        auto done = platform::dispatch::spawn(dispatcher.main(), model->repointLinks({}, *model->layout()));
        // A single drain of the queue has to finish the work, with no wait for the network;
        // otherwise the child answers 1.
        dispatcher.runUntilIdle();
        if (!done.isFinished()) return 1;
        return model->recoveryNotices == expected ? 0 : 2;
    });
    ::chmod((cloud / unreadable).c_str(), 0700);
    EXPECT_EQ(status, 0) << "1: unfinished, 2: other notices";
}

TEST_F(FinderE2E, TheWorkspaceLinkIsRepointedAtTheDefaultLevelAlsoWhenPartOfThePlanFails) {
    // The single domain left registered by an earlier launch, beside an old domain whose removal fails.
    registry->add(kit::Domains::single().domain());
    registry->add({"acme", "Acme"});
    // The plan keeps the single domain, so the next removal is that of acme, the one the message
    // below names.
    registry->failNextRemoval(platform::fileprovider::ProviderError::fileProvider(
        platform::fileprovider::ProviderError::providerNotFound, "the extension host is busy"));
    const auto cloud = home / "CloudStorage";
    std::filesystem::create_directories(cloud);
    std::filesystem::create_symlink(cloud / (std::string(kit::AppGroup::legacyAppName) + "-" + std::string(kit::AppGroup::appName)),
                                    home / "vl");
    model->loadCredentials();
    run(model->switchFinder(true));
    // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(model->message.get().value_or("").rfind("Can't update the Finder location: acme: ", 0), 0u)
        << model->message.get().value_or("");
    // After the failed removal the list can hold more than the single domain, so it is found by
    // identifier and not by index.
    const auto single = std::find_if(model->existing().begin(), model->existing().end(),
                                     [](const kit::DomainSpec& s) { return s.identifier == kit::Domains::single().identifier; });
    ASSERT_NE(single, model->existing().end());
    const auto folder = registry->userVisibleRoot(single->domain());
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(std::filesystem::read_symlink(home / "vl"), *folder);
    std::vector<platform::log::Level> levels;
    for (const auto& entry : logs->entries())
        if (entry.category == "app" && entry.message.starts_with("re-pointed ")) levels.push_back(entry.level);
    // Fails on a second entry as well as on another level: one change of the link, logged once as
    // a notice.
    EXPECT_EQ(levels, std::vector<platform::log::Level>{platform::log::Level::notice});
}
