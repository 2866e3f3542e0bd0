/*
 * Checks how the account's folders are chosen, named, moved, migrated and emptied, using real
 * files in a fresh temporary home. Tests lay down files, run an operation of AppGroup or
 * AppGroupLayout, and compare what is present, with which content and mode. Tables of cases name
 * the row through SCOPED_TRACE, and those that touch the disk build a new home for each row. Races
 * and missing permissions are tried in child processes, whose exit statuses carry the results back
 * to the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "AccountFiles.hpp"
#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/tests/Forked.hpp"
#include "VellumarKit/Account/AppGroup.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"

using namespace vellumar::kit;
using platform::files::FileError;

// ---- choosing the folders

TEST(AppGroup, ChoosesAndPreparesTheFolders) {
    struct Case {
        const char* name;
        bool group;           // a group container is given
        const char* blocker;  // a file put at this path first (relative to the home)
        bool layout;          // a layout results
        bool secretsInGroup;  // the group container is the secrets folder
    };
    // A plain file where a folder must be makes creation fail for every user, root included, which
    // permission bits would not. Blocking group-containers loses only the group, and the secrets
    // fall back to the data folder; blocking .local takes away the parent of both, so no layout
    // results.
    const Case cases[] = {
        {"no group", false, nullptr, true, false},
        {"group given", true, nullptr, true, true},
        {"group unusable", true, ".local/share/group-containers", true, false},
        {"data folder uncreatable", true, ".local", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        if (c.blocker) put(home / c.blocker);
        // The empty last argument means that no data folder is configured, which puts the
        // container under .local/share of the temporary home.
        auto group = c.group ? AppGroup::groupContainer("dev.example.group", home.path(), "") : std::nullopt;
        auto layout = AppGroup::layout(home.path(), group);
        ASSERT_EQ(layout.has_value(), c.layout);
        if (!layout) continue;
        fs::path data = home / ".local/share/Vellumar/";
        EXPECT_EQ(layout->container(), data);
        // TempHome sets the umask to 022, under which a folder made by default gets 0777 & ~022 =
        // 0755. Finding 0700 therefore shows that the mode was asked for.
        EXPECT_EQ(modeOf(data), 0700);
        EXPECT_EQ(modeOf(home / ".local"), 0755);  // intermediate folders keep the default
        EXPECT_EQ(modeOf(home / ".local/share"), 0755);
        if (c.secretsInGroup) {
            EXPECT_EQ(layout->secrets(), home / ".local/share/group-containers/dev.example.group/");
            EXPECT_EQ(modeOf(layout->secrets()), 0700);
            EXPECT_EQ(modeOf(home / ".local/share/group-containers"), 0755);
        } else {
            EXPECT_EQ(layout->secrets(), data);
        }
    }
}

TEST(AppGroup, ExistingFoldersKeepTheirModesAndXdgDataHomeCountsWhenAbsolute) {
    TempHome home;
    // The folder is there beforehand with 0755, and the layout must take it as it is. Only folders
    // that it creates itself become 0700.
    fs::create_directories(home / "xdg/Vellumar");
    ::chmod((home / "xdg/Vellumar").c_str(), 0755);
    auto layout = AppGroup::layout(home.path(), std::nullopt, (home / "xdg").string());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->container(), home / "xdg/Vellumar/");
    EXPECT_EQ(modeOf(home / "xdg/Vellumar"), 0755);

    // A relative or empty value is ignored in favour of .local/share under the home; only an
    // absolute one replaces it.
    EXPECT_EQ(AppGroup::dataDirectory("/h", "relative/data"), "/h/.local/share/Vellumar/");
    EXPECT_EQ(AppGroup::dataDirectory("/h", ""), "/h/.local/share/Vellumar/");
    EXPECT_EQ(AppGroup::dataDirectory("/h", "/x/data"), "/x/data/Vellumar/");
    EXPECT_EQ(AppGroup::groupContainer("g.x", "/h", "/x/data"), fs::path("/x/data/group-containers/g.x/"));
    EXPECT_EQ(AppGroup::nativeRunnersDirectory("/h"), "/h/.vl/runners/");
    EXPECT_EQ(std::string(AppGroup::defaultAPIURL), "http://127.0.0.1:8431");
}

TEST(AppGroup, ConfiguredGroupIdentifier) {
    struct Case {
        nlohmann::json info;
        std::string identifier;
        std::optional<fs::path> container;
        std::optional<fs::path> legacy;
    };
    const std::string legacy(AppGroup::legacyIdentifier);
    const std::optional<fs::path> legacyPath = "/h/.local/share/group-containers/" + legacy + "/";
    // The first four rows hold no usable identifier (absent, empty, an unexpanded placeholder, a
    // number) and fall back to the legacy one, which has a legacy container but no group
    // container. The path-like names stay as identifiers but yield neither folder, so a configured
    // name cannot lead out of group-containers.
    const Case cases[] = {
        {nlohmann::json::object(), legacy, std::nullopt, legacyPath},
        {{{"VLAppGroup", ""}}, legacy, std::nullopt, legacyPath},
        {{{"VLAppGroup", "$(GROUP)"}}, legacy, std::nullopt, legacyPath},
        {{{"VLAppGroup", 7}}, legacy, std::nullopt, legacyPath},
        {{{"VLAppGroup", "dev.example.group"}},
         "dev.example.group",
         "/h/.local/share/group-containers/dev.example.group/",
         std::nullopt},
        {{{"VLAppGroup", "../x"}}, "../x", std::nullopt, std::nullopt},
        {{{"VLAppGroup", ".."}}, "..", std::nullopt, std::nullopt},
        {{{"VLAppGroup", "a/b"}}, "a/b", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info.dump());
        auto id = AppGroup::identifier(platform::bundle::Bundle("/b", c.info));
        EXPECT_EQ(id, c.identifier);
        EXPECT_EQ(AppGroup::groupContainer(id, "/h", ""), c.container);
        EXPECT_EQ(AppGroup::legacyContainer(id, "/h", ""), c.legacy);
    }
}

TEST(AppGroup, TheMainBundleConfiguresTheGroupOnce) {
    // The identifier is fixed by the first call without a bundle, so the override has to come
    // before it, and no earlier test in the same process may have made that call.
    platform::bundle::Bundle::overrideMain(platform::bundle::Bundle("/b", {{"VLAppGroup", "dev.example.group"}}));
    EXPECT_EQ(AppGroup::identifier(), "dev.example.group");
    EXPECT_TRUE(AppGroup::usesGroupContainer());
    EXPECT_EQ(AppGroup::groupContainer("/h"), fs::path("/h/.local/share/group-containers/dev.example.group/"));
    EXPECT_EQ(AppGroup::legacyContainer("/h"), std::nullopt);
    platform::bundle::Bundle::overrideMain(platform::bundle::Bundle("/b", {{"VLAppGroup", "other"}}));
    EXPECT_EQ(AppGroup::identifier(), "dev.example.group");  // kept for the process's lifetime
}

TEST(AppGroupLayout, Paths) {
    AppGroupLayout layout("/c", fs::path("/s"));
    const std::pair<fs::path, const char*> paths[] = {
        {layout.container(), "/c/"},
        {layout.secrets(), "/s/"},
        {layout.credentials(), "/s/credentials.json"},
        {layout.accessToken(), "/s/access-token.json"},
        {layout.runnersDirectory(), "/c/runners/"},
        {layout.fileProvider(), "/c/fileprovider/"},
        {layout.orgs(), "/c/fileprovider/orgs.json"},
        {layout.recency(), "/c/fileprovider/recency.json"},
        {layout.policyOverrides(), "/c/fileprovider/policies.json"},
        {layout.evictionRequestsDirectory(), "/c/fileprovider/evict-requests/"},
        {layout.evictionRequests("acme"), "/c/fileprovider/evict-requests/acme.jsonl"},
        {layout.mirror("acme"), "/c/fileprovider/acme/"},
        {layout.state("acme"), "/c/fileprovider/state/acme/"},
        {layout.status("acme"), "/c/fileprovider/status/acme.json"},
        {layout.exclusions("acme"), "/c/fileprovider/exclusions/acme.jsonl"},
        {layout.hint("_poll"), "/c/fileprovider/hints/_poll.json"},
        {layout.identities("me"), "/c/fileprovider/ids/me.json"},
    };
    for (const auto& [path, expected] : paths) EXPECT_EQ(path, expected);
    // Without a second argument the secrets folder is the container itself, and a trailing slash
    // makes no difference to equality.
    EXPECT_EQ(AppGroupLayout("/c/"), AppGroupLayout("/c", fs::path("/c")));
    EXPECT_NE(AppGroupLayout("/c"), layout);
}

// ---- the secrets move

class SecretsMove : public ::testing::Test {
protected:
    // home has to be declared before layout: members are initialised in order of declaration, and
    // layout takes its paths from home.
    TempHome home;
    AppGroupLayout layout{home / "data", home / "group"};
    fs::path data(const std::string& name) const { return layout.container() / name; }
    fs::path secret(const std::string& name) const { return layout.secrets() / name; }
    void SetUp() override {
        fs::create_directories(layout.container());
        fs::create_directories(layout.secrets());
    }
};

TEST_F(SecretsMove, MovesOnceAndAnInstalledCopyWins) {
    put(data("credentials.json"), "old");
    put(data("access-token.json"), "token");
    put(secret("credentials.json"), "new");
    // The result names only what was moved. credentials.json had a copy in the secrets folder
    // already, so the old one is deleted, not moved, and is missing from the list.
    EXPECT_EQ(layout.moveSecrets(), std::vector<std::string>{"access-token.json"});
    EXPECT_EQ(get(secret("credentials.json")), "new");
    EXPECT_EQ(get(secret("access-token.json")), "token");
    EXPECT_FALSE(present(data("credentials.json")));
    EXPECT_FALSE(present(data("access-token.json")));
    EXPECT_EQ(modeOf(secret(".secrets-moved")), 0600);
    EXPECT_EQ(modeOf(secret(".secrets-move.lock")), 0600);

    put(data("credentials.json"), "later");  // the marker ends it for good
    EXPECT_TRUE(layout.moveSecrets().empty());
    EXPECT_TRUE(present(data("credentials.json")));
}

TEST_F(SecretsMove, AnInterruptedMoveFinishes) {
    // This is the state after a run that moved the first file and stopped before it wrote the
    // marker. The next run has to take up the remaining file and must leave the one that arrived
    // earlier unchanged.
    put(secret("credentials.json"), "moved before");
    put(data("access-token.json"), "token");
    EXPECT_EQ(layout.moveSecrets(), std::vector<std::string>{"access-token.json"});
    EXPECT_EQ(get(secret("credentials.json")), "moved before");
    EXPECT_TRUE(present(secret(".secrets-moved")));
}

TEST_F(SecretsMove, NothingToDoWithoutAGroupContainer) {
    // Source and target are the same folder here, so a move would only put the files at risk.
    // Neither the lock nor the marker may appear.
    AppGroupLayout same(home / "data");
    put(data("credentials.json"));
    EXPECT_TRUE(same.moveSecrets().empty());
    EXPECT_FALSE(present(data(".secrets-move.lock")));
    EXPECT_FALSE(present(data(".secrets-moved")));
}

TEST_F(SecretsMove, SymbolicLinksAreNeitherMovedNorRemoved) {
    put(home / "elsewhere/credentials.json", "someone else's");
    // The link points to a file outside both folders. Moving or deleting the link would change
    // something that the account did not put there, so only the regular file beside it is moved.
    fs::create_symlink(home / "elsewhere/credentials.json", data("credentials.json"));
    put(data("access-token.json"), "token");
    EXPECT_EQ(layout.moveSecrets(), std::vector<std::string>{"access-token.json"});
    EXPECT_TRUE(fs::is_symlink(data("credentials.json")));
    EXPECT_FALSE(present(secret("credentials.json")));
    EXPECT_EQ(get(home / "elsewhere/credentials.json"), "someone else's");

    // With a copy in the secrets folder the link is not removed either.
    AppGroupLayout again(home / "data", home / "group2");
    // The second secrets folder starts without a marker, so this call really looks at the link.
    // The access token has left the data folder by now, which is why the result is empty.
    put(again.secrets() / "credentials.json", "mine");
    EXPECT_TRUE(again.moveSecrets().empty());
    EXPECT_TRUE(fs::is_symlink(data("credentials.json")));
}

TEST_F(SecretsMove, AnUnopenableLockFails) {
    // A folder cannot be opened for writing, not even by root. The failure has to come before any
    // file is touched and without a marker, so that a later run can still do the move.
    fs::create_directories(secret(".secrets-move.lock"));  // a folder where the lock file must be
    put(data("credentials.json"));
    EXPECT_THROW(layout.moveSecrets(), FileError);
    EXPECT_TRUE(present(data("credentials.json")));
    EXPECT_FALSE(present(secret(".secrets-moved")));
}

TEST_F(SecretsMove, EightProcessesAtOnce) {
    put(data("credentials.json"), "credential");
    put(data("access-token.json"), "token");
    // Each child returns the number of files it moved as its exit status. Whichever gets there
    // first moves both, and the other seven find nothing left; sorting makes the comparison
    // independent of which one it was.
    auto statuses = forked::runTogether(8, [&](int) { return static_cast<int>(layout.moveSecrets().size()); });
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(get(secret("credentials.json")), "credential");
    EXPECT_EQ(get(secret("access-token.json")), "token");
    EXPECT_EQ(modeOf(secret(".secrets-moved")), 0600);
    EXPECT_EQ(modeOf(secret(".secrets-move.lock")), 0600);
}

// ---- the credentials migration

TEST(CredentialsMigration, WritesTheMarkerInEveryBranchAndKeepsTheOldFile) {
    const std::string valid = R"({"token":"vlc_a","apiUrl":"https://api"})";
    struct Case {
        const char* name;
        bool marker;             // the marker exists already
        const char* current;     // <secrets>/credentials.json
        bool giveFolder;         // `from` gives the old folder
        const char* old;         // <old>/credentials.json
        bool secretsUnwritable;  // the secrets folder is a file
        bool copied;
        bool asked;  // `from` was called
    };
    // The first two rows must not even ask for the old folder. The current file "{}" is no usable
    // credential, yet its presence is enough to end the migration. The undecodable old file lacks
    // "apiUrl". In the last row the secrets folder is a plain file, so the copy fails while the
    // marker can still be written into the data folder.
    const Case cases[] = {
        {"marker present", true, nullptr, true, valid.c_str(), false, false, false},
        {"credential present", false, "{}", true, valid.c_str(), false, false, false},
        {"no old folder", false, nullptr, false, nullptr, false, false, true},
        {"no old file", false, nullptr, true, nullptr, false, false, true},
        {"old file undecodable", false, nullptr, true, R"({"token":"vlc_a"})", false, false, true},
        {"copied", false, nullptr, true, valid.c_str(), false, true, true},
        {"save fails", false, nullptr, true, valid.c_str(), true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        fs::path secrets = home / "group";
        if (c.secretsUnwritable)
            put(secrets);
        else
            fs::create_directories(secrets);
        AppGroupLayout layout(home / "data", secrets);
        fs::create_directories(layout.container());
        if (c.marker) put(layout.container() / ".credentials-migrated", "");
        if (c.current) put(layout.credentials(), c.current);
        if (c.old) put(home / "old/credentials.json", c.old);
        bool asked = false;
        bool copied = layout.migrateCredentials([&]() -> std::optional<fs::path> {
            asked = true;
            return c.giveFolder ? std::optional(home / "old") : std::nullopt;
        });
        EXPECT_EQ(copied, c.copied);
        EXPECT_EQ(asked, c.asked);
        // A marker put down by the test has 0644 from the umask and must stay untouched; one
        // written by the migration has 0600. The mode thus also tells which of the two made it.
        EXPECT_EQ(modeOf(layout.container() / ".credentials-migrated"), c.marker ? 0644 : 0600);
        // The migration copies, so the old file keeps its content in every case, including the one
        // where the copy succeeded.
        if (c.old) {
            EXPECT_EQ(get(home / "old/credentials.json"), c.old);
        }
        if (c.copied) {
            // The two fields that the old JSON does not hold load as empty strings.
            EXPECT_EQ(CredentialsStore(layout.credentials()).load(), (Credentials{"vlc_a", "https://api", "", ""}));
            EXPECT_EQ(modeOf(layout.credentials()), 0600);
        }
    }
}

// ---- the data-folder migration

class LegacyLayout : public ::testing::Test {
protected:
    TempHome home;
    AppGroupLayout layout{home / "data"};
    fs::path fp(const std::string& name) const { return layout.fileProvider() / name; }
    // Lists the folders that a move of the old state left behind. The fileprovider folder must
    // exist, since the iterator throws when it does not.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(layout.fileProvider())) {
            if (e.path().filename().string().starts_with("state.migrating-")) names.push_back(e.path().filename());
        }
        return names;
    }
};

TEST_F(LegacyLayout, MovesTheOldStateOnceAndASecondRunTakesNoLock) {
    // In the old form the files lie directly in state, in the new one they belong in state/me. A
    // folder cannot be renamed into one of its own subfolders, so the state passes through a
    // state.migrating- folder, which must be gone at the end.
    put(fp("state/device"), "device id");
    put(fp("state/sync/db"), "rows");
    put(fp("status.json"), "status");
    EXPECT_TRUE(layout.migrateLegacyLayout());
    EXPECT_EQ(get(fp("state/me/device")), "device id");
    EXPECT_EQ(get(fp("state/me/sync/db")), "rows");
    EXPECT_EQ(get(fp("status/me.json")), "status");
    EXPECT_FALSE(present(fp("status.json")));
    // There was no ids.json to move, so no identity file may be made up for it.
    EXPECT_FALSE(present(fp("ids/me.json")));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(modeOf(fp(".migrate.lock")), 0600);

    // With the lock file deleted, its absence after the second run shows that the run saw there
    // was nothing to do before it took the lock.
    fs::remove(fp(".migrate.lock"));
    EXPECT_FALSE(layout.migrateLegacyLayout());
    EXPECT_FALSE(present(fp(".migrate.lock")));
}

TEST_F(LegacyLayout, NothingToDo) {
    fs::create_directories(layout.fileProvider());
    // A state folder that holds only a namespace's folder already has the new form, so it must not
    // be taken for old state and pushed down a level.
    put(fp("state/acme/device"));
    EXPECT_FALSE(layout.migrateLegacyLayout());
    EXPECT_FALSE(present(fp(".migrate.lock")));
    EXPECT_FALSE(AppGroupLayout(home / "absent").migrateLegacyLayout());
}

TEST_F(LegacyLayout, FinishesEachInterruptedStage) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // fileprovider-relative path, content
        std::vector<std::string> folders;
        std::vector<std::pair<std::string, std::string>> after;
        std::vector<std::string> gone;
    };
    // Each row is a disk as an interrupted run could leave it. What was moved aside counts as the
    // complete copy: it replaces a "partial" state/me/device, and of two leftovers, A with "a" and
    // B with "b", the result is "b" and both go. For single files it is the other way round: an
    // existing status/me.json stays and the old status.json is deleted.
    const Case cases[] = {
        {"state moved aside, no new state folder",
         {{"state.migrating-A/device", "d"}},
         {},
         {{"state/me/device", "d"}},
         {"state.migrating-A"}},
        {"new state folder made",
         {{"state.migrating-A/device", "d"}},
         {"state"},
         {{"state/me/device", "d"}},
         {"state.migrating-A"}},
        {"an earlier me replaced",
         {{"state.migrating-A/device", "d"}, {"state/me/device", "partial"}},
         {},
         {{"state/me/device", "d"}},
         {"state.migrating-A"}},
        {"two leftovers: the last in order wins",
         {{"state.migrating-B/device", "b"}, {"state.migrating-A/device", "a"}},
         {},
         {{"state/me/device", "b"}},
         {"state.migrating-A", "state.migrating-B"}},
        {"state done, files left",
         {{"state/me/device", "d"}, {"status.json", "s"}, {"ids.json", "i"}},
         {},
         {{"state/me/device", "d"}, {"status/me.json", "s"}, {"ids/me.json", "i"}},
         {"status.json", "ids.json"}},
        {"new files exist: the old ones go",
         {{"status.json", "old"}, {"status/me.json", "new"}},
         {},
         {{"status/me.json", "new"}},
         {"status.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These hide the fixture's members of the same names, so every row starts in an empty home
        // and not on the remains of the row before.
        TempHome home;
        AppGroupLayout layout(home / "data");
        auto fp = [&](const std::string& name) { return layout.fileProvider() / name; };
        for (const auto& [path, content] : c.files) put(fp(path), content);
        for (const auto& folder : c.folders) fs::create_directories(fp(folder));
        EXPECT_TRUE(layout.migrateLegacyLayout());
        for (const auto& [path, content] : c.after) EXPECT_EQ(get(fp(path)), content) << path;
        for (const auto& path : c.gone) EXPECT_FALSE(present(fp(path))) << path;
        // Moving a state folder that already contains me as a whole would nest it one level
        // deeper.
        EXPECT_FALSE(present(fp("state/me/me")));
        // A second run with nothing to do shows that the first one went through all the stages.
        EXPECT_FALSE(layout.migrateLegacyLayout());
    }
}

TEST_F(LegacyLayout, TwoProcessesAtOnce) {
    put(fp("state/device"), "device id");
    put(fp("state/sync/db"), "rows");
    put(fp("ids.json"), "ids");
    auto statuses = forked::runTogether(2, [&](int) { return layout.migrateLegacyLayout() ? 1 : 0; });
    std::sort(statuses.begin(), statuses.end());
    // Exactly one child reports a migration; the one that comes second must find the finished
    // layout and leave it alone.
    EXPECT_EQ(statuses, (std::vector<int>{0, 1}));
    std::vector<std::string> state;
    // The complete tree is compared, so a second migration on top of the first would show up as
    // me/me.
    for (auto& e : fs::recursive_directory_iterator(fp("state"))) state.push_back(fs::relative(e.path(), fp("state")));
    std::sort(state.begin(), state.end());
    EXPECT_EQ(state, (std::vector<std::string>{"me", "me/device", "me/sync", "me/sync/db"}));
    EXPECT_EQ(get(fp("ids/me.json")), "ids");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(LegacyLayout, AFailureIsThrownAndTheNextRunFinishes) {
    put(fp("state/device"), "d");
    put(fp("status.json"), "s");
    // The state is moved before the status file, so the run gets halfway and then fails because
    // the status folder cannot be created.
    put(fp("status"), "a file where the status folder must be");
    EXPECT_THROW(layout.migrateLegacyLayout(), FileError);
    EXPECT_EQ(get(fp("state/me/device")), "d");  // what moved stays moved
    fs::remove(fp("status"));
    // The rerun returns true although the state is in place already, because the status file was
    // still to be moved.
    EXPECT_TRUE(layout.migrateLegacyLayout());
    EXPECT_EQ(get(fp("status/me.json")), "s");
}

// ---- namespaces on disk

class Namespaces : public ::testing::Test {
protected:
    TempHome home;
    AppGroupLayout layout{home / "data"};
    fs::path fp(const std::string& name) const { return layout.fileProvider() / name; }
};

TEST_F(Namespaces, CollectsValidNamesFromTheFiveFolders) {
    fs::create_directories(fp("Acme"));  // a capital: not a namespace
    put(fp("status/acme.json"));
    put(fp("exclusions/state.jsonl"));  // a reserved name
    fs::create_directories(fp("state/me"));
    // "Acme" breaks the character rule and "state" is a folder name of the layout itself, so
    // neither counts, although both lie where a namespace would. The list comes back sorted.
    EXPECT_EQ(layout.namespacesOnDisk(), (std::vector<std::string>{"acme", "me"}));

    // beta, gamma and delta each appear in just one of the folders, which is enough to be listed.
    // The entries after them are near misses: an invalid name, a wrong extension, folders that are
    // not consulted, or a file where a folder is expected and the reverse.
    fs::create_directories(fp("beta"));
    put(fp("ids/gamma.json"));
    put(fp("exclusions/delta.jsonl"));
    put(fp("status/_poll.json"));
    put(fp("status/eps.txt"));
    put(fp("hints/zeta.json"));
    put(fp("evict-requests/eta.jsonl"));
    put(fp("theta"));                               // a file is no mirror
    fs::create_directories(fp("state/iota.json"));  // a folder is no status file
    fs::create_directories(fp("status/kappa.json"));
    fs::create_directories(fp("state.migrating-ABC"));
    fs::create_directories(home / "outside/lambda");
    fs::create_symlink(home / "outside/lambda", fp("lambda"));  // a link is no mirror folder
    fs::create_symlink(home / "outside/lambda", fp("state/mu"));
    fs::create_symlink(home / "outside/lambda", fp("ids/nu.json"));  // but a link is a file
    EXPECT_EQ(layout.namespacesOnDisk(), (std::vector<std::string>{"acme", "beta", "delta", "gamma", "me", "nu"}));
    // Orphans are the names on disk that are not in the given list. "other" is in the list but not
    // on disk, and so has no effect.
    EXPECT_EQ(layout.orphanedNamespaces({"me", "beta", "other"}),
              (std::vector<std::string>{"acme", "delta", "gamma", "nu"}));
    EXPECT_TRUE(AppGroupLayout(home / "absent").namespacesOnDisk().empty());
}

TEST_F(Namespaces, RemoveTakesTheFiveItemsAndLeavesHintsAndRequests) {
    fs::create_directories(fp("acme/sub"));
    put(fp("acme/sub/file"));
    put(fp("state/acme/db"));
    put(fp("status/acme.json"));
    put(fp("ids/acme.json"));
    put(fp("exclusions/acme.jsonl"));
    put(fp("hints/acme.json"));
    put(fp("evict-requests/acme.jsonl"));
    // Begins with the same letters as the removed namespace, so a removal by prefix would take it
    // along.
    put(fp("status/acme-2.json"));
    layout.removeNamespace("acme");
    for (auto gone : {"acme", "state/acme", "status/acme.json", "ids/acme.json", "exclusions/acme.jsonl"}) {
        EXPECT_FALSE(present(fp(gone))) << gone;
    }
    for (auto kept : {"hints/acme.json", "evict-requests/acme.jsonl", "status/acme-2.json"}) {
        EXPECT_TRUE(present(fp(kept))) << kept;
    }

    put(fp("ids/beta.json"));
    // Items that do not exist are passed over without an error; a namespace seldom has all five.
    // The call for gamma goes further, with none of them there.
    layout.removeNamespace("beta");  // only an identity file
    EXPECT_FALSE(present(fp("ids/beta.json")));
    layout.removeNamespace("gamma");  // nothing at all
}

TEST_F(Namespaces, RemoveRefusesWhatIsNoNamespaceAndFollowsNoLinks) {
    put(fp("status/me.json"));
    put(home / "data/x");
    // Used as a path, an empty name would mean the fileprovider folder itself, ".." the data
    // folder and "state" the state of all namespaces. The name has to be refused before anything
    // is deleted.
    for (auto bad : {"", "..", ".", "state", "Acme", "a/b", "../data"}) {
        EXPECT_THROW(layout.removeNamespace(bad), std::invalid_argument) << bad;
    }
    EXPECT_TRUE(present(fp("status/me.json")));
    EXPECT_TRUE(present(home / "data/x"));

    put(home / "outside/keep");
    fs::create_symlink(home / "outside", fp("acme"));
    fs::create_directories(fp("state"));
    fs::create_symlink(home / "outside", fp("state/acme"));
    // Both links must go while the folder they point to keeps its file: following them would
    // delete data outside the layout.
    layout.removeNamespace("acme");
    EXPECT_FALSE(present(fp("acme")));
    EXPECT_FALSE(present(fp("state/acme")));
    EXPECT_TRUE(present(home / "outside/keep"));
}

TEST_F(Namespaces, TheFirstFailedRemovalEndsIt) {
    put(fp("acme/file"));  // owned by this user: nobody cannot remove it
    put(fp("status/acme.json"));
    // The child's exit status tells the outcomes apart: 0 for a FileError with EACCES, 2 for one
    // with another code, 1 when the removal reported no error at all.
    int status = forked::runUnprivileged([&] {
        try {
            layout.removeNamespace("acme");
        } catch (const FileError& e) {
            return e.code() == EACCES ? 0 : 2;
        }
        return 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(present(fp("acme/file")));
    EXPECT_TRUE(present(fp("status/acme.json")));
}

TEST_F(Namespaces, ResetRemovesEverySyncFile) {
    // Resetting when no fileprovider folder exists must not throw.
    layout.resetSyncState();  // nothing there
    put(fp("state/me/db"));
    put(fp("orgs.json"));
    // The runners folder lies beside fileprovider in the data folder, so it marks the limit of
    // what a reset may delete.
    put(home / "data/runners/config.json");
    // A reset that lacks the permission to delete has to throw and not return as if the files were
    // gone. The call after it runs as the owner and succeeds on the same files.
    int status = forked::runUnprivileged([&] {
        try {
            layout.resetSyncState();
        } catch (const FileError&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(status, 0);
    layout.resetSyncState();
    EXPECT_FALSE(present(layout.fileProvider()));
    EXPECT_TRUE(present(home / "data/runners/config.json"));
}

TEST(OrgNamespace, Validity) {
    // 64 bytes is the longest name allowed, and the list below has the same letter 65 times.
    // "evict" passes because only the whole name "evict-requests" is reserved.
    for (const std::string& ok : std::vector<std::string>{"acme", "a", "acme-1", "0", std::string(64, 'z'), "evict"}) {
        EXPECT_TRUE(isValidOrgNamespace(ok)) << ok;
    }
    // "me" is turned down here although namespacesOnDisk lists it: it is a namespace but not an
    // organisation's. The last entry is one accented letter in UTF-8, whose two bytes both lie
    // outside the permitted characters.
    for (const std::string& bad :
         std::vector<std::string>{"", "me", "Acme", "acme_1", "a.b", "a b", "state", "status", "ids", "exclusions",
                                  "hints", "evict-requests", std::string(65, 'z'), "\xc3\xa9"}) {
        EXPECT_FALSE(isValidOrgNamespace(bad)) << bad;
    }
}
