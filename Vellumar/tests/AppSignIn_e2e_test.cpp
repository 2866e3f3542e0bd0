/*
 * Exercises signing in and out of the application model against the devserver, with a fake vl tool
 * in the application bundle. A sign-in gets a device code, shows it and polls until the test
 * answers the code through the server's control interface. The credential is then stored, handed
 * to the tool, and used to bring up the Finder domain and the push link. A sign-out takes all of
 * this back, but deletes the sync folder only if the domain was removed and no namespace holds
 * unsynced work. The polls sleep on a virtual clock, so waiting has to go through pump(), which
 * moves that clock on.
 */
#include <sys/stat.h>

#include <cstring>

#include "Platform/tests/Forked.hpp"

#include "Vellumar/UnsyncedWork.hpp"
#include "Vellumar/tests/AppModelE2E.hpp"
#include "VellumarKit/Account/Orgs.hpp"
#include "VellumarKit/Engine/StatusFile.hpp"
#include "VellumarKit/Engine/SyncEngine.hpp"
#include "VellumarKit/Setup/tests/FakeTool.hpp"
#include "state/state.hpp"

namespace {

struct SignInE2E : AppModelE2E {
    // The base is constructed first, so home is already set when this initializer uses it.
    std::filesystem::path toolLog = home / "vl.log";
    std::unique_ptr<app::AppModel> model;

    SignInE2E() {
        // Tests start signed out; launchSignedIn() writes a credential again for those that need
        // one.
        std::filesystem::remove(data() / "credentials.json");
        env.defaultAPIURL = server.url();
        FakeTool{}.write(home / "Vellumar.app" / "Resources" / "cli" / "vl", toolLog);
        server.control("POST", "settings", {{"deviceInterval", 1}});
    }
    // Runs while the base's dispatcher still exists. The sign-in task and the push link are ended
    // and the dispatcher drained first, so that no pending work refers to a model that is gone.
    // The model is null when a test has already reset it.
    ~SignInE2E() override {
        if (model) {
            model->signInTask.cancel();
            model->stopPush();
            dispatcher.runUntilIdle();
        }
    }

    void launch(std::vector<std::string> arguments = {"vellumar"}) {
        // The new model is built before the assignment destroys the old one. Tests that launch in
        // a loop therefore reset the model at the end of each round, so that two models never
        // share the data folder.
        model = std::make_unique<app::AppModel>(env);
        model->start(arguments);
        dispatcher.runUntilIdle();
    }

    // Signed in from the stored credential, the domain applied.
    void launchSignedIn() {
        write(kit::AppGroupLayout(data()).credentials(), nlohmann::json{{"token", account.credential},
                                                                        {"apiUrl", server.url()},
                                                                        {"uid", account.sub},
                                                                        {"email", account.email}}
                                                             .dump());
        launch();
        ASSERT_TRUE(pump([&] { return model->domains.get().size() == 3; })) << model->message.get().value_or("");
    }

    bool logged(const std::string& line) const {
        auto lines = logs->messages("app");
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // The polls' sleeps end as the virtual clock moves on.
    bool pump(const std::function<bool()>& done) { return pumpUntil(done, 20s, 1s); }

    // Starts a sign-in and answers its code with `outcome` once the model waits for it.
    std::string signInWith(const std::string& outcome) {
        model->beginSignIn();
        EXPECT_TRUE(pump([&] { return model->signIn.get().waiting(); })) << model->message.get().value_or("");
        // ASSERT needs a function that returns void, so the failure is recorded by the EXPECT
        // above and this return leaves before the missing code would be read.
        if (!model->signIn.get().waiting()) return "";
        std::string code = model->signIn.get().code->userCode;
        nlohmann::json body{{"userCode", code}, {"outcome", outcome}};
        // Only an approval has to say which account the code is for.
        if (outcome == "approve") body["sub"] = account.sub;
        server.control("POST", "device", body);
        // The wait ends when the code has been answered, not when the account is up. A test that
        // needs the push link or the domain has to pump further.
        EXPECT_TRUE(pump([&] { return !model->signIn.get().waiting(); }));
        return code;
    }
};

}  // namespace

TEST_F(SignInE2E, ASignedOutSignInStoresAndHandsOnTheCredentialAndBringsUpTheAccount) {
    launch();
    std::string code = signInWith("approve");
    // The live push link is awaited first, because the checks that follow look at the credential,
    // the files and the domain without waiting again.
    ASSERT_TRUE(pump([&] { return model->pushState.get() == kit::PushLinkState::live; }))
        << model->message.get().value_or("");
    EXPECT_EQ(model->message.get(), std::nullopt);
    ASSERT_TRUE(model->credentials.get().has_value());
    EXPECT_EQ(model->credentials.get()->apiUrl, server.url());
    // The code the user sees must be the one the server issued, and the single page opened must
    // already carry it.
    EXPECT_EQ(server.control("GET", "device")["codes"][0]["userCode"], code);
    EXPECT_EQ(workspace->opened().size(), 1u);
    EXPECT_NE(workspace->opened()[0].find(code), std::string::npos) << workspace->opened()[0];

    struct stat st{};
    ASSERT_EQ(::stat(kit::AppGroupLayout(data()).credentials().c_str(), &st), 0);
    // The mask leaves out the file type bits that st_mode also holds. Only the owner may read or
    // write the credential.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The tool got the credential on standard input, never in its arguments.
    std::string log = slurp(toolLog);
    EXPECT_NE(log.find("auth import\t"), std::string::npos) << log;
    EXPECT_EQ(log.find(model->credentials.get()->token), std::string::npos);
    EXPECT_NE(slurp(home / ".vl" / "credentials.json").find(model->credentials.get()->token), std::string::npos);

    EXPECT_TRUE(kit::OrgList::load(kit::AppGroupLayout(data()).orgs()).has_value());
    ASSERT_EQ(registry->domains().size(), 1u);
    EXPECT_FALSE(signals.empty());
    EXPECT_TRUE(model->onboardingPrompt.get());
    EXPECT_FALSE(model->signIn.get().waiting());
}

TEST_F(SignInE2E, ASignedInSignInAsksAtTheStoredAddress) {
    write(kit::AppGroupLayout(data()).credentials(),
          nlohmann::json{{"token", account.credential}, {"apiUrl", server.url()}, {"uid", account.sub}, {"email", account.email}}
              .dump());
    // A request to the default address could not succeed, so the code found at the devserver shows
    // that the stored address was used.
    env.defaultAPIURL = "https://127.0.0.1:1";  // nothing listens there
    launch();
    signInWith("approve");
    EXPECT_EQ(server.control("GET", "device")["codes"].size(), 1u);
    EXPECT_TRUE(model->credentials.get().has_value());
}

TEST_F(SignInE2E, AFailedSignInReportsItsReasonAndStoresNothing) {
    const struct {
        std::string outcome, message;
    } cases[] = {{"deny", "Sign-in was denied."}, {"expire", "The sign-in code expired; sign in again."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        launch();
        signInWith(c.outcome);
        // Each way of ending without an approval has its own text, and neither leaves a credential
        // in memory or on disk. The second launch therefore starts signed out as well.
        EXPECT_EQ(model->message.get(), c.message);
        EXPECT_FALSE(model->credentials.get().has_value());
        EXPECT_FALSE(std::filesystem::exists(kit::AppGroupLayout(data()).credentials()));
        model.reset();
    }
}

TEST_F(SignInE2E, CancelWhileWaitingShowsNothing) {
    launch();
    model->beginSignIn();
    ASSERT_TRUE(pump([&] { return model->signIn.get().waiting(); }));
    // A cancel has two halves: ending the task and clearing the state that shows the code. The
    // task finishes only when it is resumed, hence the pump below before the message is checked.
    model->signInTask.cancel();
    model->signIn = app::AppModel::SignIn{};
    ASSERT_TRUE(pump([&] { return model->signInTask.isFinished(); }));
    // A cancellation is the user's own choice and must not be reported like a denied or expired
    // code.
    EXPECT_EQ(model->message.get(), std::nullopt);
    EXPECT_FALSE(model->signIn.get().waiting());
    EXPECT_FALSE(model->credentials.get().has_value());
}

TEST_F(SignInE2E, AnAddressThatIsNotAURLStartsNoSignIn) {
    env.defaultAPIURL = "not a url";
    launch();
    model->beginSignIn();
    // The message is there before the dispatcher runs: the address is checked at once, and no task
    // is needed to find the mistake.
    EXPECT_EQ(model->message.get(), "Sign-in failed: the server address is not a URL: not a url");
    dispatcher.runUntilIdle();
    EXPECT_TRUE(server.control("GET", "device")["codes"].empty());
}

TEST_F(SignInE2E, ARefusedToolHandOffLeavesTheUserSignedIn) {
    FakeTool tool;
    tool.failOn = "auth";
    tool.failStderr = "disk full";
    // Replaces the tool the constructor wrote with one whose auth command fails and prints "disk
    // full".
    tool.write(home / "Vellumar.app" / "Resources" / "cli" / "vl", toolLog);
    launch({"vellumar", "--disable-finder"});
    signInWith("approve");
    // The hand-off comes after the sign-in itself, so its failure is a message to the user and not
    // a reason to drop the credential.
    ASSERT_TRUE(model->credentials.get().has_value());
    const std::string shown = model->message.get().value_or("");
    EXPECT_TRUE(shown.starts_with("Signed in, but vl could not save the CLI credential in ~/.vl: ")) << shown;
    // The tool's own error output is part of the message, so the user can see the cause.
    EXPECT_NE(shown.find("disk full"), std::string::npos) << shown;
    EXPECT_TRUE(model->onboardingPrompt.get());
    // With the Finder off: no organisation list, no signal, no push link.
    EXPECT_FALSE(std::filesystem::exists(kit::AppGroupLayout(data()).orgs()));
    EXPECT_TRUE(signals.empty());
    EXPECT_EQ(model->push(), nullptr);
}

TEST_F(SignInE2E, SignOutLeavesWhatASignedOutLaunchHas) {
    launch();
    signInWith("approve");
    ASSERT_TRUE(pump([&] { return model->pushState.get() == kit::PushLinkState::live; }));
    kit::AppGroupLayout layout(data());
    // Leaves something in the sync folder for the sign-out to remove: an empty report for a
    // namespace without unsynced files.
    kit::StatusFile(dispatcher.now(), kit::EngineReport{}).save(layout.status("me"));
    // Set both in the stored defaults and in the running model, because the sign-out has to reset
    // the two of them.
    env.defaults->set("onboardingComplete", true);
    model->onboardingComplete = true;

    model->signOut();
    // The sign-out works in the background; the sync folder's disappearance is taken as the sign
    // that it got through.
    ASSERT_TRUE(pump([&] { return !std::filesystem::exists(layout.fileProvider()); })) << model->message.get().value_or("");
    EXPECT_EQ(model->message.get(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(layout.credentials()));
    EXPECT_FALSE(std::filesystem::exists(layout.accessToken()));
    EXPECT_EQ(model->push(), nullptr);
    // The sockets close on their own time after push() is already null, so this needs another
    // wait.
    EXPECT_TRUE(pump([&] { return sockets().empty(); }));
    EXPECT_TRUE(registry->domains().empty());
    EXPECT_FALSE(model->credentials.get().has_value());
    EXPECT_FALSE(model->onboardingComplete.get());
    EXPECT_FALSE(env.defaults->boolean("onboardingComplete"));
    EXPECT_EQ(model->onboardingResults.get(), app::AppModel::pendingSteps());
}

TEST_F(SignInE2E, SignOutKeepsTheSyncStateOfUnsyncedWork) {
    kit::AppGroupLayout layout(data());
    // Each case leaves one kind of evidence that "draft 2" is not on the server. Whatever the
    // evidence, the sign-out must name the namespace and keep the file.
    const struct {
        std::string name;
        std::function<void()> leave;
        std::filesystem::path kept;
    } cases[] = {
        {"a mirror file the database does not record, copied in with old times after the last report",
         [&] {
             // A report dated an hour ahead makes the file look older than the last report, so
             // comparing times would miss it. The database has to be asked.
             kit::StatusFile(std::chrono::system_clock::now() + 1h, kit::EngineReport{}).save(layout.status("me"));
             write(layout.mirror("me") / "notes.txt", "draft 2");
             // Moves the file's time a day back, as a copy that keeps its times would. A recent
             // modification time is therefore no condition for counting as unsynced.
             std::filesystem::last_write_time(layout.mirror("me") / "notes.txt",
                                              std::filesystem::file_time_type::clock::now() - 24h);
         },
         layout.mirror("me") / "notes.txt"},
        {"a recorded file changed since it was in sync",
         [&] {
             write(layout.mirror("me") / "notes.txt", "draft 2");
             auto state = state::State::open(layout.state("me") / "sync" / "me.sqlite");
             ASSERT_TRUE(state.ok());
             state::FileRecord record;
             record.path = "notes.txt";
             record.file_id = "f_notes";
             // The file on disk has 7 bytes and a current time, so it differs from this record in
             // both size and time.
             record.base_size = 3;  // "old"
             record.base_mtime = 1;
             ASSERT_TRUE(state->put_file(record).ok());
         },
         layout.mirror("me") / "notes.txt"},
        {"a record never committed",
         [&] {
             kit::StatusFile(std::chrono::system_clock::now() + 1h, kit::EngineReport{}).save(layout.status("me"));
             write(layout.mirror("me") / "notes.txt", "draft 2");
             auto state = state::State::open(layout.state("me") / "sync" / "me.sqlite");
             ASSERT_TRUE(state.ok());
             // A record with nothing but its path has no file id and no base, so it does not prove
             // that the server ever had the file.
             state::FileRecord record;
             record.path = "notes.txt";
             ASSERT_TRUE(state->put_file(record).ok());
         },
         layout.mirror("me") / "notes.txt"},
        {"an upload still in flight",
         [&] {
             kit::StatusFile(std::chrono::system_clock::now() + 1h, kit::EngineReport{}).save(layout.status("me"));
             write(layout.mirror("me") / "notes.txt", "draft 2");
             auto state = state::State::open(layout.state("me") / "sync" / "me.sqlite");
             ASSERT_TRUE(state.ok());
             // Here the database holds no file record at all, just the entry for the upload that
             // has not finished.
             ASSERT_TRUE(state->put_in_flight(state::InFlight{"notes.txt", "h", 7, 0, std::nullopt}).ok());
         },
         layout.mirror("me") / "notes.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case kept, so that each case is judged by its own evidence.
        std::filesystem::remove_all(layout.fileProvider());
        launch();
        c.leave();
        model->signOut();
        // Any message ends the wait, and the next line then checks that it is the right one.
        ASSERT_TRUE(pump([&] { return model->message.get().has_value(); }));
        EXPECT_EQ(model->message.get(), "Can't remove the old sync state: unsynced changes in me stay on this computer");
        EXPECT_EQ(slurp(c.kept), "draft 2");
        model.reset();
    }
    // Once the database records the file as it is on disk, the namespace is synced; files the sync rules
    // ignore never count.
    std::filesystem::remove_all(layout.state("me"));
    {
        // The last case's notes.txt is still there because the sign-out kept it. Its real size and
        // time go into the new record.
        struct stat info{};
        ASSERT_EQ(::stat((layout.mirror("me") / "notes.txt").c_str(), &info), 0);
        // The state object lives only in this block, so it is gone before the namespaces are
        // examined below.
        auto state = state::State::open(layout.state("me") / "sync" / "me.sqlite");
        ASSERT_TRUE(state.ok());
        state::FileRecord record;
        record.path = "notes.txt";
        record.file_id = "f_notes";
        record.base_size = static_cast<std::uint64_t>(info.st_size);
        // The base time is in nanoseconds: 2 s and 5 ns give 2000000005. Dropping the nanoseconds
        // would make an unchanged file look modified.
        record.base_mtime = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        ASSERT_TRUE(state->put_file(record).ok());
    }
    write(layout.mirror("me") / ".DS_Store", "junk");
    EXPECT_TRUE(app::namespacesWithUnsyncedWork(layout).empty());
    // The database knows nothing of this file and no rule ignores it, so the namespace counts as
    // unsynced again.
    write(layout.mirror("me") / "later.txt", "new");
    EXPECT_EQ(app::namespacesWithUnsyncedWork(layout), std::vector<std::string>{"me"});
}

TEST_F(SignInE2E, SignOutWithAFailedDomainRemovalShowsItsErrorAndKeepsTheSyncState) {
    launchSignedIn();
    kit::AppGroupLayout layout(data());
    // No database record covers this file, so a check for unsynced work would find it. This lets
    // the test notice if that check ran in spite of the failed removal.
    write(layout.mirror("me") / "notes.txt", "reported\n");
    kit::StatusFile(std::chrono::system_clock::now() + 1h, kit::EngineReport{}).save(layout.status("me"));
    registry->failNextRemoval(platform::fileprovider::ProviderError::fileProvider(
        platform::fileprovider::ProviderError::providerNotFound, "the extension host is busy"));

    model->signOut();
    // The removal's own failure is what the user sees; the domain's host may still use the databases, so the
    // folder stays, and no namespace is blamed for unsynced changes.
    const std::string failed = "Can't remove the Finder location: VL-Vellumar: the extension host is busy "
                               "(NSFileProviderErrorDomain -2001)";
    ASSERT_TRUE(pump([&] { return model->message.get() == failed; })) << model->message.get().value_or("");
    // Lets the remaining work finish, so that a later message replacing the first one would be
    // noticed by the repeated check.
    settle();
    EXPECT_EQ(model->message.get(), failed);
    for (const auto& line : logs->messages("app")) EXPECT_EQ(line.find("unsynced changes"), std::string::npos) << line;
    EXPECT_EQ(slurp(layout.mirror("me") / "notes.txt"), "reported\n");
    EXPECT_EQ(registry->domains().size(), 1u);
    // The failed removal does not hold up the rest: the user is signed out while the domain and
    // its folder remain.
    EXPECT_FALSE(model->credentials.get().has_value());
    EXPECT_FALSE(std::filesystem::exists(layout.credentials()));
}

TEST_F(SignInE2E, SignOutKeepsAFileWhoseCommitsFailed) {
    launchSignedIn();
    kit::AppGroupLayout layout(data());
    const std::string bytes = "draft 3, not on the server\n";
    write(layout.mirror("me") / "draft.txt", bytes);
    // The fault is set to last for 1000 requests, so that repeated attempts at the commit meet it
    // too.
    server.control("POST", "faults", {{"path", "/v1/sync/me/commits"}, {"status", 503}, {"times", 1000}});
    {
        // Run directly on the same mirror and state folders the sign-out will examine, so that the
        // database is left as a real failed commit leaves it.
        auto engine = kit::SyncEngine::open(server.url(), account.credential, layout.mirror("me"), layout.state("me"),
                                            "me", "Tester", "this", false, std::nullopt);
        bool failed = false;
        // The engine may report the failure in its result or throw it; both count, as long as the
        // commit did not go through.
        try {
            failed = engine->runOnce().error.has_value();
        } catch (const std::exception&) {
            failed = true;
        }
        ASSERT_TRUE(failed) << "the commit went through";
    }
    // The server works again before the sign-out, so the kept file is due to the state database
    // and not to a server that refuses.
    server.control("DELETE", "faults");
    // A report after the write: only the state database tells that the file never reached the server.
    kit::StatusFile(std::chrono::system_clock::now() + 1h, kit::EngineReport{}).save(layout.status("me"));

    model->signOut();
    ASSERT_TRUE(pump([&] { return model->message.get().has_value(); }));
    EXPECT_EQ(model->message.get(), "Can't remove the old sync state: unsynced changes in me stay on this computer");
    EXPECT_EQ(slurp(layout.mirror("me") / "draft.txt"), bytes);
    // Unlike after a failed removal, the domain is gone here; just the folder with the unsynced
    // file stays.
    EXPECT_TRUE(registry->domains().empty());
}

TEST_F(SignInE2E, AnUnwritableSecretsFolderLeavesTheUserSignedOut) {
    launch({"vellumar", "--disable-finder"});
    const std::filesystem::path secrets = model->layout()->secrets();
    // Read and enter, but no write: the folder exists and can be looked into, while a new
    // credential file cannot be created.
    ASSERT_EQ(::chmod(secrets.c_str(), 0500), 0);
    const kit::Credentials credential{account.credential, server.url(), account.sub, account.email};
    // As root the child drops to nobody, who may not write there either.
    const int status = forked::runUnprivileged([&] {
        // Starts at the step after the device code with a credential made by the test, so no
        // server answer is needed inside the child.
        auto done = platform::dispatch::spawn(dispatcher.main(), model->completeSignIn(credential));
        dispatcher.runUntilIdle();
        if (!done.isFinished()) return 1;
        if (model->credentials.get()) return 2;
        const std::string shown = model->message.get().value_or("");
        // The text must contain the system's reason for the refused write, which shows that this
        // error was the one reported.
        if (shown.find(std::strerror(EACCES)) == std::string::npos) return 3;
        if (model->onboardingPrompt.get()) return 4;
        return 0;
    });
    ::chmod(secrets.c_str(), 0700);
    EXPECT_EQ(status, 0) << "1: unfinished, 2: signed in, 3: not the write's error, 4: onboarding asked";
    // The file system is shared with the child, so the parent can check this itself.
    EXPECT_FALSE(std::filesystem::exists(secrets / "credentials.json"));
}

TEST_F(SignInE2E, WithoutADataFolderTheSignInStaysInMemory) {
    // data() ends in a slash, so parent_path() just strips the slash and names the same folder. A
    // plain file can then be written under that name.
    const std::filesystem::path folder = data().parent_path();  // without the final "/"
    std::filesystem::remove_all(folder);
    write(folder, "not a folder");
    launch();
    // Everything below depends on this: without a layout there is no place to store a credential.
    ASSERT_EQ(model->layout(), std::nullopt);
    signInWith("approve");
    ASSERT_TRUE(model->credentials.get().has_value()) << model->message.get().value_or("");
    // The credential lives in the model alone, and onboarding still goes ahead with it.
    EXPECT_EQ(model->credentials.get()->email, account.email);
    EXPECT_TRUE(model->onboardingPrompt.get());
    EXPECT_EQ(slurp(toolLog).find("auth import"), std::string::npos) << "the credential went to the tool";
    EXPECT_FALSE(std::filesystem::exists(home / ".vl" / "credentials.json"));
    // The file in the folder's place must be left as it was, not removed to make room.
    EXPECT_EQ(slurp(folder), "not a folder");
    EXPECT_EQ(model->push(), nullptr);
}
