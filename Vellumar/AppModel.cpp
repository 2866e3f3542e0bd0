/*
 * Carries the app from launch to quit: it finds or obtains a credential, registers the File
 * Provider domain, keeps the menu lines current, and runs push, runners and installed pools.
 * start() does the quick steps and leaves the slow ones to coroutines, which offload blocking work
 * to worker queues. Callbacks hold self_ weakly, so that they can tell when the model is gone. Two
 * counters drop late results: generation_ for domain updates and onboardingGeneration for the
 * set-up. Failures that a task does not handle itself end in report(), which fills message.
 */
#include "Vellumar/AppModel.hpp"

#include <condition_variable>
#include <mutex>

#include "Platform/Net/Agent.hpp"
#include "Platform/Net/Url.hpp"
#include "Platform/Net/WebSocket.hpp"
#include "Platform/Text/RelativeTime.hpp"
#include "Vellumar/DomainNames.hpp"
#include "Vellumar/RecoveryMoveBack.hpp"
#include "Vellumar/RootLink.hpp"
#include "Vellumar/SystemDomainListingManager.hpp"
#include "Vellumar/UnsyncedWork.hpp"
#include "VellumarKit/Account/AccessToken.hpp"
#include "VellumarKit/Account/AppGroup.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"
#include "VellumarKit/Account/DeviceName.hpp"
#include "VellumarKit/Account/Orgs.hpp"
#include "VellumarKit/Account/PushAuth.hpp"
#include "VellumarKit/Account/TokenHandoff.hpp"
#include "VellumarKit/Engine/StatusFile.hpp"
#include "VellumarKit/Pools/PoolSpawn.hpp"
#include "VellumarKit/Host/EnumeratorSignalCoalescer.hpp"
#include "VellumarKit/Host/Membership.hpp"
#include "VellumarKit/Push/PushHints.hpp"
#include "VellumarKit/Push/PushScheduler.hpp"
#include "VellumarKit/Push/PushSocket.hpp"
#include "VellumarKit/Runners/GitHubRunnerGate.hpp"
#include "VellumarKit/Setup/CLIDetector.hpp"
#include "VellumarKit/Setup/CLIOnboardingActions.hpp"
#include "VellumarKit/Setup/DomainListing.hpp"
#include "VellumarKit/Setup/MenuStatus.hpp"

namespace vellumar::app {

using platform::dispatch::Task;
using namespace std::chrono_literals;

namespace {

// Formats the identifiers for the log: two specs a and b give ["a", "b"], and an empty list gives
// []. Nothing is escaped.
std::string joinedIdentifiers(const std::vector<kit::DomainSpec>& specs) {
    std::string text = "[";
    for (std::size_t i = 0; i < specs.size(); ++i) text += (i ? ", \"" : "\"") + specs[i].identifier + "\"";
    return text + "]";
}

}  // namespace

// The dispatcher, the defaults and the login service are dereferenced here, so the environment
// must hold them before a model is made. Only file work and the timers happen in the constructor;
// domains, push and runners wait for start().
AppModel::AppModel(AppEnvironment& environment)
    : observable(environment.dispatcher->main()),
      onboardingComplete(observable, environment.defaults->boolean("onboardingComplete")),
      runnerConfig(observable, kit::GitHubRunnerConfig::defaults(environment.hostResources(),
                                                                 kit::DeviceName::computerName())),
      env_(environment),
      main_(environment.dispatcher->main()),
      log_(environment.bundle.identifier(), "app"),
      hostResources_(environment.hostResources()),
      loginStore_(*environment.defaults),
      loginItem_(*environment.loginService, loginStore_) {
    const std::string group = kit::AppGroup::identifier(env_.bundle);
    auto layout = kit::AppGroup::layout(env_.home, kit::AppGroup::groupContainer(group, env_.home, env_.xdgDataHome),
                                        env_.xdgDataHome);
    if (layout) {
        // A failed move is logged and the layout is kept all the same, so the app goes on with the
        // secrets that are already in the group container.
        try {
            std::vector<std::string> moved = layout->moveSecrets();
            if (!moved.empty()) {
                std::string names;
                for (const auto& name : moved) names += (names.empty() ? "" : ", ") + name;
                log_.info("moved %{public}s into the group container", names);
            }
        } catch (const std::exception& error) {
            log_.error("could not move the secrets into the group container: %{public}s", error.what());
        }
    }
    layout_ = std::move(layout);
    // An empty layout_ is the lasting sign that there is no data directory. The methods that need
    // the folder test it and skip their file work, so the app still runs and can show this
    // message.
    if (!layout_) {
        message = "Can't create the data directory " + env_.dataDirectory().string() + ".";
    } else {
        // Replaces the defaults from the initialiser list with the saved settings, which can be
        // read only now that the container is known.
        runnerConfig = kit::GitHubRunnerConfigStore(layout_->container() / "runners")
                           .load(hostResources_, kit::DeviceName::computerName());
    }
    scheduleTimers();
}

// Stops the sources of callbacks. A callback that is already queued finds its weak pointer expired
// and does nothing. Runners and the pool spawn server are not stopped here: that is the work of
// stop(), which can wait for them.
AppModel::~AppModel() {
    for (auto& timer : timers_) timer.cancel();
    if (watcher_) watcher_->stop();
    if (push_) push_->stop();
    if (pathMonitor_) pathMonitor_->cancel();
}

namespace {

// A task of the model whose failure, when it does not handle it itself, is logged and shown as the message.
Task<void> guardedTask(Task<void> task, std::weak_ptr<AppModel*> weak) {
    // The exception is carried out of the catch block and reported after it. Cancellation counts
    // as a normal end and shows no message. When the model is gone by then, the failure is
    // dropped, since there is nobody left to show it.
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (const platform::dispatch::CancellationError&) {
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (auto self = weak.lock()) (*self)->report(kit::describeError(failure));
}

}  // namespace

// For tasks nobody needs to cancel. Sign-in and onboarding spawn the guarded task themselves,
// because they keep the handle.
void AppModel::spawnOnMain(Task<void> task) { platform::dispatch::spawn(main_, guardedTask(std::move(task), self_)); }

// The plain-call counterpart of guardedTask, used by timers and system callbacks so that an
// exception does not escape into the queue that called them. Unlike guardedTask it makes no
// exception for cancellation.
void AppModel::guard(const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        report(kit::describeError(std::current_exception()));
    }
}

void AppModel::scheduleTimers() {
    std::weak_ptr<AppModel*> weak = self_;
    // Wraps each tick in a check that the model still exists and in guard(). The weak pointer
    // watches a small cell holding the model's address: locking it keeps the cell alive, not the
    // model, so the check belongs on the main queue.
    auto every = [&](double seconds, std::function<void(AppModel&)> tick) {
        timers_.push_back(main_->every(std::chrono::duration<double>(seconds), [weak, tick] {
            if (auto self = weak.lock()) (*self)->guard([&] { tick(**self); });
        }));
    };
    // Runner ticks need an allowed account and a coordinator. The second test also protects the
    // calls below, which go straight through the pointer.
    auto gated = [](AppModel& m) {
        return kit::GitHubRunnerGate::isEnabled(m.credentials.get(), m.env_.runnerAllowedEmails) && m.runnerCoordinator_ != nullptr;
    };
    // Other parties write the status files, so the lines are rebuilt from disk every 3 seconds
    // instead of waiting for an event.
    every(3, [](AppModel& m) { m.refreshDomainLines(); });
    every(30, [gated](AppModel& m) {
        if (gated(m)) m.spawnOnMain(m.runnerCoordinator_->evaluatePowerSource());
    });
    every(300, [gated](AppModel& m) {
        if (gated(m)) m.spawnOnMain(m.runnerCoordinator_->syncTargetsIfNeeded());
    });
    // A slow reminder, once in 1800 seconds (half an hour), for changes that no push hint
    // announced.
    every(1800, [](AppModel& m) {
        if (!m.finderOff_ && m.credentials.get()) m.signalAppliedDomains();
    });
    // Polls quickly while the user's approval is missing. Once refreshDomains sees the approval it
    // clears needsUserApproval, and these ticks do nothing from then on.
    every(15, [](AppModel& m) {
        if (m.needsUserApproval && !m.finderOff_ && m.credentials.get()) m.spawnOnMain(m.refreshDomains());
    });
    // Every ten minutes the organizations are fetched again. refreshOrgList also applies the
    // domain again, so a location that has gone missing comes back this way.
    every(600, [](AppModel& m) {
        if (!m.finderOff_ && m.credentials.get()) m.spawnOnMain(m.refreshOrgList());
    });
}

// An unreadable file counts as no credential and is not reported here; loadCredentials reads the
// same file and shows the error. Use this where only the presence of a credential matters.
std::optional<kit::Credentials> AppModel::readCredentialsFile() const {
    if (!layout_) return std::nullopt;
    try {
        return kit::CredentialsStore::inDirectory(layout_->secrets()).load();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Start order matters: the flags are read before the steps that test them, the layout is migrated
// before the credentials are loaded, and the credentials are loaded before the runners start. Slow
// work goes to finishStart and the other spawned tasks.
void AppModel::start(const std::vector<std::string>& arguments) {
    if (layout_ && env_.makePoolSpawnServer) {
        poolSpawnServer_ = env_.makePoolSpawnServer(kit::PoolSpawn::poolsDirectory(*layout_));
        if (poolSpawnServer_) poolSpawnServer_->start();
    }
    // The flags are only switched on here, by exact match; other arguments are ignored at this
    // point and still reach finderWanted below.
    for (const auto& argument : arguments) {
        if (argument == "--push-off") pushOff_ = true;
        if (argument == "--disable-finder") finderOff_ = true;
    }
    loginItem_.launched();
    refreshLoginItem();
    startSystemObservers();
    setEvictionWatcher(!finderOff_);
    // A domain server that crashes is started again as soon as it is gone, not at the next listing.
    if (!finderOff_) env_.domainManager->keepServing(true);
    spawnOnMain(finishStart(arguments));
    // Comes before the credentials and the domain work, which should find the per-namespace paths.
    // A failed migration is reported and the launch goes on.
    if (layout_) {
        try {
            if (layout_->migrateLegacyLayout()) log_.info("migrated the data directory to per-namespace paths");
        } catch (const std::exception& error) {
            report(std::string("Can't migrate the sync state: ") + error.what());
        }
    }
    // Must precede startRunners: the gate there looks at the credentials property that this call
    // fills. In the other order a signed-in user would be treated as signed out and the runners
    // taken down.
    loadCredentials();
    startRunners();
    // With Finder off for this launch, domains left registered by an earlier launch are removed
    // and push is not started. The runners, started above, are not affected.
    if (finderOff_) {
        message = std::nullopt;
        setEvictionWatcher(false);
        spawnOnMain(switchFinder(false));
        return;
    }
    // When Finder is wanted, the domain is applied and push begins. Otherwise the domains are just
    // listed; finishStart later removes what is left if it finds no stored credential.
    if (kit::Domains::finderWanted(readCredentialsFile().has_value(), arguments)) {
        message = std::nullopt;
        setEvictionWatcher(true);
        spawnOnMain(switchFinder(true));
        startPush();
    } else {
        spawnOnMain(refreshDomains());
    }
}

namespace {

// What the worker hands back to the main queue. toolUpdated travels on to startInstalledPools as
// its force flag, so a new tool repeats the accounts set-up even when the router answers.
struct Synced {
    bool copied = false;
    std::optional<std::filesystem::path> legacy;
    bool toolUpdated = false;
};

// Copies of what the worker needs, so that it does not read the model's members from another
// queue.
struct SyncInputs {
    std::optional<kit::AppGroupLayout> layout;
    std::string group;
    std::filesystem::path home;
    std::string xdgDataHome;
    std::optional<std::filesystem::path> bundledCLI;
    platform::process::Environment environment;
    platform::log::Logger log;
};

// Off the main queue: the credential copy from the old container and the managed tool's reinstall.
Synced syncManagedCLI(const SyncInputs& in) {
    Synced out;
    // Without a layout the tool is not synced either, since its actions need the container path.
    if (!in.layout) return out;
    bool looked = false;
    std::optional<std::filesystem::path> legacy;
    // Looks for the old container at most once. The looked flag remembers an empty result too, so
    // a search that found nothing is not repeated by the later call.
    auto lookUp = [&] {
        if (!looked) legacy = kit::AppGroup::legacyContainer(in.group, in.home, in.xdgDataHome);
        looked = true;
        return legacy;
    };
    out.copied = in.layout->migrateCredentials(lookUp);
    if (out.copied)
        in.log.info("copied the credential from the group container to %{public}s", in.layout->container().string());
    // migrateCredentials may have had no need for the old container. When no tool is announced for
    // the layout, the container is looked up anyway, so that finishStart can pass it to locate.
    if (!kit::CLIDetector::announced(in.layout, std::nullopt)) lookUp();
    out.legacy = legacy;
    // The failure is caught here so that a tool that cannot be updated does not lose the result of
    // the credential copy above.
    if (in.bundledCLI) {
        try {
            kit::CLIOnboardingActions actions(*in.bundledCLI, in.home, in.layout->container(), in.environment, nullptr);
            if (actions.syncManagedCLI()) {
                in.log.info("updated managed vl CLI from app bundle");
                out.toolUpdated = true;
            }
        } catch (const std::exception& error) {
            in.log.error("could not sync managed vl CLI: %{public}s", error.what());
        }
    }
    return out;
}

SyncInputs startInputs(const AppEnvironment& env, const std::optional<kit::AppGroupLayout>& layout,
                       const platform::log::Logger& log) {
    return SyncInputs{layout, kit::AppGroup::identifier(env.bundle), env.home, env.xdgDataHome, env.bundle.resource("vl", "cli"), env.environment, log};
}

// Made outside the coroutine, so that the captured copy is an ordinary one.
std::function<Synced()> syncWork(SyncInputs inputs) {
    return [inputs = std::move(inputs)] { return syncManagedCLI(inputs); };
}

}  // namespace

// Takes the arguments by value: the coroutine continues after start() has returned, when a
// reference to the caller's vector might no longer be valid.
Task<void> AppModel::finishStart(std::vector<std::string> arguments) {
    // Named locals: temporaries inside a co_await expression are not copied reliably by this compiler.
    std::function<Synced()> work = syncWork(startInputs(env_, layout_, log_));
    platform::dispatch::QueuePtr worker = env_.dispatcher->global(platform::dispatch::QoS::utility);
    Synced synced = co_await platform::dispatch::offload(worker, std::move(work));
    // Stored before the search, and kept because later searches use it too. loadCredentials has
    // already looked for the tool, but the sync may have installed or updated it since.
    legacy_ = synced.legacy;
    cliPath = kit::CLIDetector::locate(layout_, legacy_, kit::CLIDetector::candidatePaths(env_.environment, env_.home));
    // Without a tool there is nothing to start pools with or to refresh the template, so both are
    // skipped.
    if (cliPath.get()) {
        if (env_.installedPools)
            spawnOnMain(startInstalledPools(synced.toolUpdated, *cliPath.get()));
        else
            log_.debug("no pool service in this build: installed pools are not started");
        std::optional<std::string> container;
        if (layout_) container = layout_->container().string();
        // Nobody waits for this job, and it may outlive the model. It therefore captures values
        // and not this; refreshCLIRootTemplate is static for the same reason.
        env_.dispatcher->global(platform::dispatch::QoS::utility)
            ->async([tool = *cliPath.get(), container, environment = env_.environment, home = env_.home, log = log_] {
                refreshCLIRootTemplate(tool, container, environment, home, log);
            });
    }
    // The credential arrived after start() may have looked for it. The steps that depend on it are
    // therefore done again: runners, onboarding prompt, domains, signals and push.
    if (synced.copied) {
        credentials = readCredentialsFile();
        startRunners();
        if (credentials.get() && !env_.defaults->boolean("onboardingComplete")) onboardingPrompt = true;
        co_await refreshDomains();
        if (kit::Domains::finderWanted(credentials.get().has_value(), arguments)) {
            co_await refreshOrgList();
            signalAppliedDomains();
            startPush();
        }
        co_return;
    }
    if (!layout_) co_return;
    std::optional<kit::Credentials> stored;
    try {
        // A read error ends the coroutine instead of counting as signed out. Otherwise a
        // credential file that is unreadable for a moment would lead to the domain being removed
        // below.
        stored = kit::CredentialsStore::inDirectory(layout_->secrets()).load();
    } catch (const std::exception&) {
        co_return;
    }
    // With a credential the domain should stay, and with Finder off start() has already asked for
    // the removal.
    if (stored || finderOff_) co_return;
    // Signed out: a domain may still be registered from an earlier session, so the watcher stops
    // and the domain is removed.
    message = std::nullopt;
    setEvictionWatcher(false);
    spawnOnMain(switchFinder(false));
}

// Both directions end with a fresh listing or a signal based on one, so that existing_ shows what
// the system really has, not what was asked for.
Task<void> AppModel::switchFinder(bool on) {
    if (on) {
        // existing_ is filled first, then refreshOrgList applies the domain. It returns early in
        // some cases without listing, hence the second listing before the signal.
        co_await refreshDomains();
        co_await refreshOrgList();
        co_await refreshDomains();
        signalAppliedDomains();
        co_return;
    }
    // Must come before the removal. An org refresh still waiting for its fetch then finds its
    // ticket stale and does not add the domain again behind this call.
    generation_.invalidate();
    stopPush();
    // An empty list of wanted domains means that the registered ones are removed.
    kit::Domains::Applied applied = co_await kit::Domains::apply({}, *env_.domainManager);
    if (!applied.errors.empty()) report("Disabling failed: " + domainErrorsText(applied.errors));
    co_await refreshDomains();
}

// Brings the state in memory in line with the disk. It runs at launch and again at the end of a
// sign-out, when the files have changed. If the credential file cannot be read, the error is
// reported and the previous value stays.
void AppModel::loadCredentials() {
    refreshLoginItem();
    cliPath = kit::CLIDetector::locate(layout_, legacy_, kit::CLIDetector::candidatePaths(env_.environment, env_.home));
    if (layout_) {
        try {
            credentials = kit::CredentialsStore::inDirectory(layout_->secrets()).load();
            // The prompt depends on the saved flag, so a user who finished the set-up in an
            // earlier launch is not asked again.
            if (credentials.get() && !env_.defaults->boolean("onboardingComplete")) onboardingPrompt = true;
        } catch (const std::exception& error) {
            report(std::string("Can't read the credentials: ") + error.what());
        }
    } else {
        credentials = std::nullopt;
    }
    spawnOnMain(refreshDomains());
}

// Gives each known step an entry, so that results from an earlier run are replaced as a whole.
kit::OnboardingResults AppModel::pendingSteps() {
    kit::OnboardingResults results;
    for (auto step : kit::allOnboardingSteps) results[step] = kit::OnboardingStepStatus::pending();
    return results;
}

void AppModel::beginSignIn() {
    message = std::nullopt;
    // Signing in again stays with the server of the present credential; only a signed-out user
    // gets the default address.
    const std::string api = credentials.get() ? credentials.get()->apiUrl : env_.defaultAPIURL;
    if (!platform::net::Url::parse(api)) {
        report("Sign-in failed: the server address is not a URL: " + api);
        return;
    }
    kit::DeviceFlow flow{api, std::make_shared<platform::net::Agent>(), kit::DeviceFlow::taskSleep()};
    // Spawned directly rather than through spawnOnMain because the handle is kept in signInTask.
    // If the task is cancelled through it, guardedTask ends without a message.
    signInTask = platform::dispatch::spawn(main_, guardedTask(signInRun(std::move(flow)), self_));
}

// Device sign-in: ask the server for a code, show it and open the browser, then poll until the
// user has confirmed. The result is handled after the try block, so that the model's existence is
// checked once for success, failure and cancellation.
Task<void> AppModel::signInRun(kit::DeviceFlow flow) {
    std::weak_ptr<AppModel*> weak = self_;
    std::optional<kit::Credentials> credential;
    std::exception_ptr failure;
    try {
        kit::DeviceCode code = co_await flow.begin(kit::DeviceName::hostName());
        if (weak.expired()) co_return;
        // Published before polling begins, because the user needs the code in order to complete
        // the very step that poll waits for.
        signIn = SignIn{code};
        if (std::optional<std::string> url = code.browserURL()) env_.workspace->open(*url);
        credential = co_await flow.poll(code);
    } catch (const platform::dispatch::CancellationError&) {
    } catch (...) {
        failure = std::current_exception();
    }
    if (weak.expired()) co_return;
    // Cancellation leaves both the credential and the failure empty: nothing is reported and the
    // sign-in state is just cleared.
    if (credential) co_await completeSignIn(*credential);
    else if (failure) report(kit::describeError(failure));
    signIn = SignIn{};
}

namespace {

// The tool's "auth import", made outside the coroutine so that the captured copies are ordinary ones.
std::function<std::optional<std::string>()> importWork(std::filesystem::path tool, std::filesystem::path home,
                                                       std::filesystem::path data, platform::process::Environment environment,
                                                       kit::Credentials credential) {
    // Turns an exception into text and success into an empty optional. Each caller can then put
    // its own words in front: after a sign-in the user stays signed in, while in onboarding the
    // run stops.
    return [=]() -> std::optional<std::string> {
        try {
            kit::CLIOnboardingActions(tool, home, data, environment, nullptr).importCredential(credential);
            return std::nullopt;
        } catch (...) {
            return kit::describeError(std::current_exception());
        }
    };
}

}  // namespace

Task<void> AppModel::completeSignIn(kit::Credentials credential) {
    if (layout_) {
        // Saving comes first. If it fails, the method returns before the credentials property is
        // set, so the app does not appear signed in with a credential that the next launch could
        // not find.
        try {
            kit::CredentialsStore::inDirectory(layout_->secrets()).save(credential);
        } catch (const platform::dispatch::CancellationError&) {
            co_return;
        } catch (...) {
            report(kit::describeError(std::current_exception()));
            co_return;
        }
    }
    credentials = credential;
    // The account may have changed, so the runner gate is asked again now that the new credential
    // is in place.
    startRunners();
    std::optional<std::filesystem::path> tool = env_.bundle.resource("vl", "cli");
    if (layout_ && tool) {
        std::function<std::optional<std::string>()> work =
            importWork(*tool, env_.home, layout_->container(), env_.environment, credential);
        platform::dispatch::QueuePtr worker = env_.dispatcher->global(platform::dispatch::QoS::userInitiated);
        // A refusal is shown but does not undo the sign-in: the app's own credential is already
        // saved, and the remaining steps do not depend on the tool's copy.
        std::optional<std::string> refused = co_await platform::dispatch::offload(worker, std::move(work));
        if (refused) report("Signed in, but vl could not save the CLI credential in ~/.vl: " + *refused);
    }
    // Set without looking at the saved flag, unlike in loadCredentials: a sign-in offers the
    // set-up again even to a user who once completed it.
    onboardingPrompt = true;
    if (!finderOff_) {
        co_await refreshOrgList();
        signalAppliedDomains();
        startPush();
    }
}

// Clears the state in memory at once and leaves the domain removal to signOutRun. Steps that fail
// are reported and the sign-out continues with the next one.
void AppModel::signOut() {
    // Takes the coordinator away first, so that the runner timers and actions find none while the
    // rest of the sign-out runs.
    publishRunnerLines();
    if (layout_) {
        try {
            kit::CredentialsStore::inDirectory(layout_->secrets()).remove();
        } catch (...) {
            report("Can't remove the credentials: " + kit::describeError(std::current_exception()));
        }
    }
    credentials = std::nullopt;
    onboardingPrompt = false;
    onboardingComplete = false;
    // Cancelling does not recall a result that is already on its way. With the number raised,
    // callbacks and the coroutine of the old run see a mismatch and leave the new state alone.
    ++onboardingGeneration;
    onboardingTask.cancel();
    onboardingTask = {};
    // Must be cleared here, because a run whose generation no longer matches returns without
    // touching the flag.
    onboardingRunning = false;
    onboardingWorkflow.reset();
    onboardingResults = pendingSteps();
    env_.defaults->set("onboardingComplete", false);
    stopPush();
    // Makes an org refresh that is still in flight drop its result, so that it cannot register the
    // domain again after the removal.
    generation_.invalidate();
    spawnOnMain(signOutRun(layout_));
}

Task<void> AppModel::signOutRun(std::optional<kit::AppGroupLayout> layout) {
    std::weak_ptr<AppModel*> weak = self_;
    // Needs to finish before the folder is considered: its errors decide whether the sync state
    // may be removed at all.
    kit::Domains::Applied applied = co_await kit::Domains::apply({}, *env_.domainManager);
    if (weak.expired()) co_return;
    if (!applied.errors.empty()) report("Can't remove the Finder location: " + domainErrorsText(applied.errors));
    // Removing the folder drops the mirrors and state databases: never while a domain that could not be
    // removed may still be using them (its failure is what the user sees), nor while they hold work the server
    // lacks.
    if (layout && applied.errors.empty()) {
        // One namespace with unsynced work keeps the whole sync state. With changes in two
        // namespaces a and b the message names "a, b" and nothing is deleted.
        std::vector<std::string> unsynced = namespacesWithUnsyncedWork(*layout);
        if (!unsynced.empty()) {
            std::string names;
            for (const auto& ns : unsynced) names += (names.empty() ? "" : ", ") + ns;
            report("Can't remove the old sync state: unsynced changes in " + names + " stay on this computer");
        } else {
            try {
                layout->resetSyncState();
            } catch (...) {
                report("Can't remove the old sync state: " + kit::describeError(std::current_exception()));
            }
        }
    }
    // Reads the disk again and lists the domains, so the menu shows the outcome of the removal
    // even when parts of it failed.
    loadCredentials();
}

// Starts a set-up run, or runs it again. Results reach the properties by two ways: the workflow's
// callback while steps change, and onboardingRun at the end. Both compare the generation first.
void AppModel::runOnboarding() {
    std::optional<std::filesystem::path> tool = env_.bundle.resource("vl", "cli");
    // The code below dereferences all three, so this test is its precondition.
    if (!credentials.get() || !layout_ || !tool) {
        report("The bundled vl CLI is missing. Reinstall Vellumar.app or contact Vellumar support.");
        return;
    }
    // Shared by the workflow and by onboardingRun, which takes the tool, home and data paths for
    // the credential import from it.
    auto actions = std::make_shared<kit::CLIOnboardingActions>(
        *tool, env_.home, layout_->container(), env_.environment,
        env_.dispatcher->global(platform::dispatch::QoS::userInitiated));
    // Remembers which session the run belongs to. signOut raises the number, and from then on this
    // run may not write results.
    const std::uint64_t generation = onboardingGeneration;
    std::weak_ptr<AppModel*> weak = self_;
    // The earlier workflow is handed in, if there is one, so that a repeated run can build on it.
    onboardingWorkflow = kit::OnboardingWorkflow::forRerun(
        onboardingWorkflow, main_, std::make_unique<kit::SetupActions>(actions, finderOperations()),
        [weak, generation](const kit::OnboardingResults& results) {
            if (auto self = weak.lock())
                if ((*self)->onboardingGeneration == generation) (*self)->onboardingResults = results;
        });
    onboardingPrompt = false;
    onboardingRunning = true;
    onboardingTask = platform::dispatch::spawn(
        main_, guardedTask(onboardingRun(actions, onboardingWorkflow, *credentials.get(), generation), self_));
}

// Imports the credential into the tool first, then runs the steps. If the import is refused, the
// workflow does not run at all.
Task<void> AppModel::onboardingRun(std::shared_ptr<kit::CLIOnboardingActions> actions,
                                   std::shared_ptr<kit::OnboardingWorkflow> workflow, kit::Credentials credential,
                                   std::uint64_t generation) {
    std::weak_ptr<AppModel*> weak = self_;
    std::function<std::optional<std::string>()> work = importWork(
        actions->bundledCLI(), actions->home(), actions->dataDirectory(), env_.environment, credential);
    platform::dispatch::QueuePtr worker = env_.dispatcher->global(platform::dispatch::QoS::userInitiated);
    std::optional<std::string> refused = co_await platform::dispatch::offload(worker, std::move(work));
    // The order of the two tests matters: onboardingGeneration is a member, so it may be read only
    // once the model is known to exist. The same test is repeated after the workflow, since a
    // sign-out can happen during either wait.
    if (weak.expired() || onboardingGeneration != generation) co_return;
    if (refused) {
        report("vl could not save the CLI credential in ~/.vl: " + *refused);
        onboardingRunning = false;
        co_return;
    }
    co_await workflow->run();
    if (weak.expired() || onboardingGeneration != generation) co_return;
    onboardingResults = workflow->results();
    onboardingRunning = false;
    // An incomplete run leaves the flags as they are, so the set-up can be offered again. On
    // completion the property serves the present session and the saved default the next launch.
    if (workflow->isComplete()) {
        onboardingComplete = true;
        env_.defaults->set("onboardingComplete", true);
        // The steps may have installed the tool, so its path is looked up once more.
        cliPath = kit::CLIDetector::locate(layout_, legacy_, kit::CLIDetector::candidatePaths(env_.environment, env_.home));
    }
}

// Gives the onboarding workflow its Finder steps without a strong tie to the model: the callbacks
// hold the weak pointer, so a workflow does not keep the model's cell alive between calls.
kit::FinderOnboarding AppModel::finderOperations() {
    std::weak_ptr<AppModel*> weak = self_;
    kit::FinderOnboarding finder;
    // Refreshing the org list is enough as preparation, because that method also registers the
    // domain.
    finder.prepare = [weak]() -> Task<void> {
        if (auto self = weak.lock()) co_await (*self)->refreshOrgList();
    };
    finder.state = [weak]() -> Task<kit::FinderApproval> {
        auto self = weak.lock();
        if (!self) throw platform::dispatch::CancellationError();
        AppModel* model = *self;
        // With Finder off for this launch the step counts as done, so that it does not hold up the
        // rest of the set-up.
        if (model->finderOff_) co_return kit::FinderApproval::enabled;
        co_await model->refreshDomains();
        if (weak.expired()) throw platform::dispatch::CancellationError();
        // Combines the fresh listing with the approval flag: a registered domain that awaits
        // approval gives off, a registered and approved one gives enabled, and no such domain
        // gives missing.
        for (const auto& spec : model->existing_)
            if (spec.identifier == kit::Domains::single().identifier)
                co_return model->needsUserApproval ? kit::FinderApproval::off : kit::FinderApproval::enabled;
        co_return kit::FinderApproval::missing;
    };
    finder.openSettings = [weak]() -> Task<void> {
        if (auto self = weak.lock()) (*self)->env_.workspace->openLoginItemsSettings();
        co_return;
    };
    return finder;
}

// Blocks until the tool has finished, so call it from a worker queue. It uses its parameters alone
// and touches no model state; a failure is merely logged, as the launch does not depend on it.
void AppModel::refreshCLIRootTemplate(const std::string& tool, const std::optional<std::string>& dataDirectory,
                                      const platform::process::Environment& environment,
                                      const std::filesystem::path& home, const platform::log::Logger& log) {
    platform::process::Options options;
    options.executable = tool;
    options.arguments = {"__refresh-template"};
    // The child gets an adjusted copy of the environment: HOME is the app's idea of the home, an
    // inherited VL_HOME is taken out, and the data directory is named only when there is one. The
    // app's own environment stays unchanged.
    platform::process::Environment child = environment;
    child["HOME"] = home.string();
    child.erase("VL_HOME");
    if (dataDirectory) child["VL_APP_GROUP_DIR"] = *dataDirectory;
    options.environment = std::move(child);
    options.capture = false;
    try {
        platform::process::run(options);
    } catch (const std::exception& error) {
        log.info("Could not refresh root template via %{public}s: %{public}s", tool, error.what());
    }
}

// The pointer must be reset as well as stopped: startPush returns at once while push_ is set, so a
// later sign-in could not connect again.
void AppModel::stopPush() {
    if (push_) push_->stop();
    push_.reset();
    pushState = kit::PushLinkState::stopped;
}

// The login item is copied into the properties, not observed. Call this again after something has
// changed it.
void AppModel::refreshLoginItem() {
    loginLine = loginItem_.menuLine();
    loginToggleTitle = loginItem_.toggleTitle();
    loginNeedsApproval = loginItem_.needsApproval();
}

// message holds a single text, so a later report replaces an earlier one; the log keeps both.
void AppModel::report(const std::string& text) {
    log_.error("%{public}s", text);
    message = text;
}

// Blocks the calling queue until the runners have stopped or the wait is over. The spawn server is
// stopped first. Calling it twice does no harm, since both members are emptied the first time.
void AppModel::stop(std::chrono::duration<double> wait) {
    if (poolSpawnServer_) {
        poolSpawnServer_->stop();
        poolSpawnServer_.reset();
    }
    if (!runnerCoordinator_) return;
    auto coordinator = std::move(runnerCoordinator_);
    // Held by a shared pointer because this method may give up waiting and return. The coroutine
    // can then still lock the mutex and set the flag later.
    struct Done {
        std::mutex mutex;
        std::condition_variable signalled;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    // The lambda captures nothing and gets its objects as parameters: those are stored in the
    // coroutine's frame, whereas captures would die with the lambda object when this method
    // returns.
    auto stopping = [](std::shared_ptr<kit::RunnerCoordinating> coordinator, std::shared_ptr<Done> done) -> Task<void> {
        // Exceptions are swallowed so that done is set in any case. Otherwise a failed stop would
        // cost the full waiting time at quit.
        try {
            co_await coordinator->stopAll(kit::RunnerPhase::stopped());
        } catch (...) {
        }
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->signalled.notify_all();
    };
    // Runs on a global queue, because the thread that called this method is about to block and
    // could not run the task itself.
    platform::dispatch::spawn(env_.dispatcher->global(platform::dispatch::QoS::userInitiated),
                              stopping(coordinator, done));
    std::unique_lock lock(done->mutex);
    // The predicate covers a stop that finished before the wait began, as well as spurious
    // wake-ups.
    done->signalled.wait_for(lock, wait, [&] { return done->done; });
}

// Rebuilds the menu's domain lines and notices from files on disk and the last listing, without
// network access. It runs every 3 seconds and after each listing, so it replaces both lists
// completely instead of changing them.
void AppModel::refreshDomainLines() {
    if (!layout_) return;
    std::optional<kit::OrgList> cached = kit::OrgList::load(layout_->orgs());
    std::vector<kit::Org> orgs;
    if (cached) {
        for (auto& org : kit::Orgs::normalize(cached->orgs))
            if (kit::Domains::isOrgNamespace(org.slug)) orgs.push_back(org);
    }
    std::vector<std::string> namespaces;
    // One domain serves all namespaces. If it is registered, organizations acme and beta give the
    // three lines me, acme and beta; if it is not, there are no lines.
    for (const auto& spec : existing_) {
        if (spec.identifier == kit::Domains::single().identifier) {
            namespaces.push_back("me");
            for (const auto& org : orgs) namespaces.push_back(org.slug);
            break;
        }
    }
    std::vector<DomainLine> lines;
    const auto now = env_.dispatcher->now();
    for (const auto& ns : namespaces) {
        DomainLine line{ns, kit::Domains::menuName(ns, orgs), ""};
        std::optional<kit::StatusFile> status = kit::StatusFile::load(layout_->status(ns));
        std::optional<std::string> text;
        // A namespace without a status file still gets its line: the text stays empty and
        // namespaceLine chooses the words.
        if (status) {
            text = status->report.summary() + " (" + platform::text::relativeTime(status->at, now) + ")";
            if (status->markerIgnored()) *text += " \u00b7 Do-not-sync marker ignored: a stamped folder is being offered for sync";
        }
        line.line = kit::MenuStatus::namespaceLine(needsUserApproval, text);
        lines.push_back(std::move(line));
    }
    domains = std::move(lines);
    std::vector<std::string> texts;
    // Asked only when an org list could be loaded. A missing list is not the same as belonging to
    // no organization and must not produce these notices.
    if (cached) {
        std::vector<std::string> slugs;
        for (const auto& org : orgs) slugs.push_back(org.slug);
        for (const auto& path : kit::Membership::leftBehind(*layout_, slugs))
            texts.push_back(path + " stays on this Mac: you are no longer in that organization, and it was never synced.");
    }
    // Kept in a list of their own and added on each rebuild. Written straight into notices, they
    // would disappear with the next tick.
    texts.insert(texts.end(), recoveryNotices.begin(), recoveryNotices.end());
    notices = std::move(texts);
}

// Asks the system which domains exist and whether the user must still approve them. After a failed
// listing existing_ and needsUserApproval keep their last known values, and the menu lines are
// rebuilt from those.
Task<void> AppModel::refreshDomains() {
    SystemDomainListingManager manager(*env_.domainManager);
    std::optional<kit::DomainListing> listing;
    // Either the listing or the failure is set after the try block, which is why the else branch
    // below may dereference failure.
    std::optional<platform::fileprovider::ProviderError> failure;
    try {
        listing = co_await kit::DomainListingRecovery::list(manager);
    } catch (...) {
        failure = kit::providerError(std::current_exception());
    }
    if (listing) {
        existing_ = listing->domains;
        log_.info("domains: %{public}s", joinedIdentifiers(existing_));
        // Signals only on the change from awaiting approval to approved: true then false signals,
        // false then false does not. Signals sent before the approval may have had no effect.
        bool before = needsUserApproval;
        needsUserApproval = listing->needsUserApproval;
        if (before && !listing->needsUserApproval) signalAppliedDomains();
    } else {
        log_.error("domain listing failed after recovery: %{public}s(%ld): %{public}s", failure->domain(),
                   failure->code(), failure->message());
        report(kit::DomainListingRecovery::message(*failure));
    }
    refreshDomainLines();
}

// Fetches the organizations, then applies the domain and tidies up what depends on it. The fetch
// is the long wait, so the result is checked afterwards against the ticket and the credential. A
// failed fetch does not end the method, because the wanted domain does not depend on the list.
Task<void> AppModel::refreshOrgList() {
    if (!layout_) co_return;
    // The property may not be filled yet early in a launch, so the file is the second source.
    std::optional<kit::Credentials> credential = credentials.get();
    if (!credential) credential = readCredentialsFile();
    if (!credential) co_return;
    const std::int64_t ticket = generation_.begin();
    // A saved address that does not parse is replaced by the default for this request; the stored
    // credential is not changed.
    const std::string api = platform::net::Url::parse(credential->apiUrl) ? credential->apiUrl : env_.defaultAPIURL;
    try {
        std::vector<kit::Org> orgs = co_await kit::Orgs::fetch(api, credential->token, std::make_shared<platform::net::Agent>());
        // Has its own try block, so that a list that cannot be written is told apart from a fetch
        // that failed. Both are only logged, and the previous list stays in use.
        try {
            kit::OrgList{orgs, env_.dispatcher->now()}.save(layout_->orgs());
        } catch (const std::exception& error) {
            log_.error("org list: %{public}s", error.what());
        }
    } catch (...) {
        log_.error("org list: %{public}s", kit::describeError(std::current_exception()));
    }
    // The user may have signed out or signed in as someone else during the fetch. Comparing tokens
    // catches the second case, in which there is a credential but not the one this refresh began
    // with.
    if (!generation_.isCurrent(ticket) || !credentials.get() || credentials.get()->token != credential->token) {
        log_.info("dropping a stale domain update");
        co_return;
    }
    kit::Domains::Applied applied = co_await kit::Domains::apply(kit::Domains::desired(true), *env_.domainManager);
    if (!applied.errors.empty()) report("Can't update the Finder location: " + domainErrorsText(applied.errors));
    // Must come before repointLinks, which looks for the domain in existing_.
    co_await refreshDomains();
    // Also after errors: whatever was applied has its folder, and what removed domains left is moved back.
    std::vector<std::pair<kit::DomainSpec, std::filesystem::path>> preserved = applied.preserved;
    kit::AppGroupLayout layout = *layout_;
    co_await repointLinks(std::move(preserved), std::move(layout));
    signalAppliedDomains();
    // Comes after the new list is saved, because the push link reads its namespaces from the
    // cached list.
    if (push_) push_->membershipChanged();
}

namespace {

// Moves files back out of the folders that removed domains left, and returns one sentence for each
// folder that needs the user's attention. It works on the disk throughout, so it belongs on a
// worker queue.
std::vector<std::string> recoveryNoticesFor(const std::filesystem::path& root, const std::vector<kit::Org>& orgs,
                                            const std::vector<std::pair<kit::DomainSpec, std::filesystem::path>>& preserved,
                                            const kit::AppGroupLayout& layout) {
    std::vector<std::pair<std::string, std::filesystem::path>> removed;
    for (const auto& [spec, folder] : preserved) removed.emplace_back(spec.identifier, folder);
    std::vector<std::string> notices;
    // The inner call starts from the visible root and the organizations; the outer one takes that
    // result together with the folders just reported by the domain removal.
    for (const auto& [folder, kind] : RecoveryMoveBack::folders(RecoveryMoveBack::folders(root, orgs), removed)) {
        const std::string name = folder.filename().string();
        if (kind.kind == RecoveryMoveBack::Folder::Case::unmapped) {
            notices.push_back(name + " was left by a removed Finder location; nothing was moved from it.");
            continue;
        }
        RecoveryMoveBack::Plan plan = RecoveryMoveBack::run(folder, kind.root, root, layout);
        // A folder from which everything could be moved back gives no notice.
        if (plan.leftovers.empty()) continue;
        std::string left;
        // An empty name stands for an item that could not be read. For a folder Old with the
        // leftovers a.txt and an empty name, the notice is "Left in Old: a.txt, (unreadable)."
        for (const auto& item : plan.leftovers) left += (left.empty() ? "" : ", ") + (item.empty() ? std::string("(unreadable)") : item);
        notices.push_back("Left in " + name + ": " + left + ".");
    }
    return notices;
}

std::function<std::vector<std::string>()> noticesWork(std::filesystem::path root, std::vector<kit::Org> orgs,
                                                      std::vector<std::pair<kit::DomainSpec, std::filesystem::path>> preserved,
                                                      kit::AppGroupLayout layout) {
    return [=] { return recoveryNoticesFor(root, orgs, preserved, layout); };
}

}  // namespace

// Points the link in the home folder at the domain's current root, then recovers files from old
// folders. Both need the visible root, so nothing happens when the domain is not registered or
// gives none.
Task<void> AppModel::repointLinks(std::vector<std::pair<kit::DomainSpec, std::filesystem::path>> preserved,
                                  kit::AppGroupLayout layout) {
    const std::string single = kit::Domains::single().identifier;
    auto found = std::find_if(existing_.begin(), existing_.end(), [&](const kit::DomainSpec& s) { return s.identifier == single; });
    if (found == existing_.end()) co_return;
    // The manager gives the folder once the domain is shown there (it may wait for that): off the main queue.
    std::weak_ptr<AppModel*> weak = self_;
    platform::dispatch::QueuePtr worker = env_.dispatcher->global(platform::dispatch::QoS::utility);
    // The domain is copied into the closure before the first wait. existing_ can be replaced by
    // another listing meanwhile, after which the iterator found would no longer be valid.
    std::function<std::optional<std::filesystem::path>()> where = [manager = env_.domainManager, domain = found->domain()] {
        return manager->userVisibleRoot(domain);
    };
    std::optional<std::filesystem::path> root = co_await platform::dispatch::offload(worker, std::move(where));
    if (!root || weak.expired()) co_return;
    const std::filesystem::path link = env_.home / "vl";
    try {
        // Logs only when the link was really changed. A link that cannot be changed does not stop
        // the recovery below, which works on the root itself.
        if (RootLink::repoint(link, *root)) log_.notice("re-pointed %{public}s to %{public}s", link.string(), root->string());
    } catch (const std::exception& error) {
        log_.error("can't re-point %{public}s: %{public}s", link.string(), error.what());
    }
    std::vector<kit::Org> orgs;
    if (auto cached = kit::OrgList::load(layout.orgs())) orgs = cached->orgs;
    std::function<std::vector<std::string>()> work = noticesWork(*root, orgs, std::move(preserved), std::move(layout));
    std::vector<std::string> notices = co_await platform::dispatch::offload(worker, std::move(work));
    if (weak.expired()) co_return;
    // Replaces the notices of the previous run, so a folder that has been emptied since is no
    // longer mentioned. The lines are rebuilt at once instead of at the next tick.
    recoveryNotices = std::move(notices);
    refreshDomainLines();
}

// Goes through the coalescer because timers, the eviction watcher and finished refreshes can all
// ask for the same domain within a short time.
void AppModel::signalAppliedDomains() {
    for (const auto& spec : existing_) {
        std::string identifier = spec.domain().identifier;
        env_.signalCoalescer->signal(identifier, signalAction(identifier));
    }
}

// The closure holds copies and not this, so the coalescer and the push link may run it later, on
// another queue or after the model is gone. An exception from the signal stays inside and is
// logged at debug level.
std::function<void()> AppModel::signalAction(const std::string& identifier) const {
    return [signal = env_.signalWorkingSet, identifier, log = log_] {
        if (!signal) return;
        try {
            signal(identifier);
        } catch (...) {
            // The extension enumerates anyway when it starts or its next signal arrives.
            log.debug("signal: %{public}s", kit::describeError(std::current_exception()));
        }
    };
}

// Takes the runners down. The members are emptied first, so that timers and actions see no
// coordinator, and the stop itself runs as a task. Without a coordinator only the shown state is
// reset.
void AppModel::publishRunnerLines() {
    auto coordinator = std::move(runnerCoordinator_);
    runnerCoordinator_.reset();
    linuxRunnerEngine_.reset();
    runnersState = kit::GitHubRunnersState::stopped();
    runnerActionMessage = std::nullopt;
    if (coordinator) spawnOnMain(coordinator->stopAll(kit::RunnerPhase::stopped()));
}

bool AppModel::runnersAllowed() const {
    return kit::GitHubRunnerGate::isEnabled(credentials.get(), env_.runnerAllowedEmails);
}

namespace {

std::function<void(const std::string&)> buildLineLogger(platform::log::Logger log) {
    return [log = std::move(log)](const std::string& line) { log.debug("runner-linux-build: %{public}s", line); };
}

// The coordinator is a parameter by value, so it stays alive through both waits even if the model
// drops its own pointer. The status is read after the settings have been applied, so that it
// reflects them.
Task<void> applyAndRefresh(std::shared_ptr<kit::RunnerCoordinating> coordinator, kit::GitHubRunnerConfig config,
                           bool forceRestart) {
    co_await coordinator->apply(config, forceRestart);
    co_await coordinator->refreshBrokerStatus(config.repo);
}

}  // namespace

// Limits the settings to what this computer can give, shows them, saves them and applies them. The
// same limited copy is used throughout, so the display, the file and the runners agree.
void AppModel::applyRunnerSettings(kit::GitHubRunnerConfig config, bool forceRestart) {
    if (!runnersAllowed()) return;
    kit::GitHubRunnerConfig normalized = config.clamped(hostResources_);
    runnerConfig = normalized;
    runnerActionMessage = std::nullopt;
    if (layout_) {
        try {
            // If saving fails, the message says so, but a running coordinator still gets the new
            // settings for this session.
            kit::GitHubRunnerConfigStore(layout_->container() / "runners").save(normalized, hostResources_);
        } catch (...) {
            runnerActionMessage = "Could not save runner settings: " + kit::describeError(std::current_exception());
        }
    }
    // Without a coordinator the settings reach the runners through the file: startRunners loads
    // them from there, which is why saving comes first.
    if (runnerCoordinator_)
        spawnOnMain(applyAndRefresh(runnerCoordinator_, std::move(normalized), forceRestart));
    else
        startRunners();
}

void AppModel::refreshRunnerState(std::optional<std::string> repo) {
    if (!runnersAllowed() || !runnerCoordinator_) return;
    spawnOnMain(runnerCoordinator_->refreshBrokerStatus(repo.value_or(runnerConfig.get().repo)));
}

// The flag and the message are set before the task is spawned, so the menu reacts at once; syncRun
// clears the flag when the coordinator has answered.
void AppModel::syncRunnerRepos() {
    if (!runnersAllowed() || !runnerCoordinator_) return;
    runnerActionInFlight = true;
    runnerActionMessage = "Syncing repositories from GitHub App installation\u2026";
    spawnOnMain(syncRun(runnerCoordinator_));
}

Task<void> AppModel::syncRun(std::shared_ptr<kit::RunnerCoordinating> coordinator) {
    std::weak_ptr<AppModel*> weak = self_;
    try {
        co_await coordinator->syncTargetsIfNeeded();
    } catch (...) {
        // The coordinator shows its own failures in the runner state.
        log_.error("runner sync: %{public}s", kit::describeError(std::current_exception()));
    }
    if (weak.expired()) co_return;
    runnerActionInFlight = false;
    // Counts the targets in the latest published runner state: one gives "Synced 1 GitHub
    // target.", three give "Synced 3 GitHub targets."
    const std::size_t n = runnersState.get().activeTargets.size();
    runnerActionMessage = "Synced " + std::to_string(n) + " GitHub " + (n == 1 ? "target" : "targets") + ".";
}

void AppModel::unregisterAllRunners() {
    if (!runnersAllowed() || !runnerCoordinator_) return;
    runnerActionInFlight = true;
    runnerActionMessage = "Unregistering runners from GitHub\u2026";
    // The settings are switched off and saved before GitHub is asked. startRunners applies saved
    // settings only when they are enabled, so a quit halfway does not bring the runners back at
    // the next launch.
    kit::GitHubRunnerConfig off = runnerConfig.get();
    off.enabled = false;
    runnerConfig = off;
    if (layout_) {
        try {
            kit::GitHubRunnerConfigStore(layout_->container() / "runners").save(off, hostResources_);
        } catch (const std::exception& error) {
            log_.error("could not save the runner settings: %{public}s", error.what());
        }
    }
    spawnOnMain(unregisterRun(runnerCoordinator_));
}

Task<void> AppModel::unregisterRun(std::shared_ptr<kit::RunnerCoordinating> coordinator) {
    std::weak_ptr<AppModel*> weak = self_;
    // One optional carries three outcomes: the coordinator's own summary, the failure text, or
    // nothing, which becomes the standard sentence below.
    std::optional<std::string> summary;
    try {
        summary = co_await coordinator->unregisterAll();
    } catch (...) {
        summary = "Could not unregister: " + kit::describeError(std::current_exception());
    }
    if (weak.expired()) co_return;
    runnerActionInFlight = false;
    runnerActionMessage = summary.value_or("Runners unregistered.");
}

void AppModel::rebuildLinuxRunnerImage() { linuxRunnerAction(LinuxWork::rebuild); }

void AppModel::pruneLinuxRunnerCaches() { linuxRunnerAction(LinuxWork::prune); }

// Common start of both image actions. The engine comes from the runner factory together with the
// coordinator, so there is nothing to do before startRunners has got one.
void AppModel::linuxRunnerAction(LinuxWork work) {
    if (!runnersAllowed() || !linuxRunnerEngine_) return;
    runnerActionInFlight = true;
    runnerActionMessage = work == LinuxWork::rebuild ? "Rebuilding Linux runner Docker image\u2026"
                                                     : "Pruning Linux runner cache volumes\u2026";
    const kit::GitHubRunnerConfig config = runnerConfig.get();
    // Taken from the settings when the action begins, not from what is running, and handed to the
    // coroutine with the same copy of the settings.
    const bool wasOn = config.enabled && config.linuxEnabled;
    spawnOnMain(linuxRun(work, linuxRunnerEngine_, runnerCoordinator_, config, wasOn));
}

Task<void> AppModel::linuxRun(LinuxWork work, std::shared_ptr<kit::LinuxRunnerControl> engine,
                              std::shared_ptr<kit::RunnerCoordinating> coordinator, kit::GitHubRunnerConfig config,
                              bool wasOn) {
    std::weak_ptr<AppModel*> weak = self_;
    std::optional<std::string> failure;
    // Named: a temporary inside a co_await expression is not copied reliably by this compiler.
    std::function<void(const std::string&)> onLine = buildLineLogger(log_);
    try {
        if (work == LinuxWork::rebuild) {
            // A rebuild stops the engine first if Linux runners are on, so that the image is not
            // replaced under running ones. Pruning goes straight to the engine.
            if (wasOn) co_await engine->stop();
            co_await engine->rebuildImage(std::move(onLine));
        } else {
            co_await engine->pruneCaches();
        }
    } catch (...) {
        failure = kit::describeError(std::current_exception());
    }
    if (weak.expired()) co_return;
    if (failure) {
        runnerActionMessage = (work == LinuxWork::rebuild ? "Image rebuild failed: " : "Prune failed: ") + *failure;
        runnerActionInFlight = false;
        co_return;
    }
    runnerActionMessage = work == LinuxWork::rebuild ? "Linux runner image rebuilt." : "Linux runner caches cleared.";
    if (wasOn && coordinator) {
        try {
            // The forced restart brings back what was stopped for the rebuild. It uses the
            // settings from the beginning of the action, and a failure is logged without replacing
            // the success message.
            co_await coordinator->apply(config, true);
        } catch (...) {
            log_.error("runner restart: %{public}s", kit::describeError(std::current_exception()));
        }
        if (weak.expired()) co_return;
    }
    // Cleared after the restart, so the action counts as running until the runners have been
    // applied again.
    runnerActionInFlight = false;
}

// Can be called again at any time: at launch, after a sign-in, after a credential copy and after a
// settings change. It makes the coordinator once and later just reloads and applies the settings.
// If runners are not allowed or not possible, it takes down whatever is running.
void AppModel::startRunners() {
    if (!runnersAllowed() || !layout_ || !env_.runnerFactory) {
        publishRunnerLines();
        return;
    }
    runnerConfig = kit::GitHubRunnerConfigStore(layout_->container() / "runners")
                       .load(hostResources_, kit::DeviceName::computerName());
    if (!runnerCoordinator_) {
        std::weak_ptr<AppModel*> weak = self_;
        auto main = main_;
        kit::RunnerParts parts = env_.runnerFactory(kit::RunnerFactoryInputs{
            *layout_, kit::CredentialsStore::inDirectory(layout_->secrets()), kit::TokenHandoff(layout_->secrets()),
            hostResources_, runnerConfig, env_.home, [weak, main](kit::GitHubRunnersState state) {
                // The state may arrive on a queue of the coordinator, while the property belongs
                // to the main queue. The model is looked up there, at the moment of the change.
                main->async([weak, state] {
                    if (auto self = weak.lock()) (*self)->guard([&] { (*self)->runnersState = state; });
                });
            }});
        runnerCoordinator_ = parts.coordinator;
        linuxRunnerEngine_ = parts.linux;
    }
    // A factory may return no coordinator; the settings are loaded but nothing is started.
    if (!runnerCoordinator_) return;
    // Written without captures for the same reason as in stop(): parameters live as long as the
    // coroutine. The broker status is refreshed even when runners are switched off; applying needs
    // them enabled.
    auto refresh = [](std::shared_ptr<kit::RunnerCoordinating> coordinator, kit::GitHubRunnerConfig config) -> Task<void> {
        co_await coordinator->refreshBrokerStatus(config.repo);
        if (config.enabled) co_await coordinator->apply(config, false);
    };
    spawnOnMain(refresh(runnerCoordinator_, runnerConfig.get()));
}

namespace {

// The blocking pool work, made outside the coroutine so that the captured copies are ordinary ones.
std::function<kit::InstalledPools::Located()> locateWork(std::shared_ptr<kit::InstalledPools> pools, std::string tool) {
    return [pools = std::move(pools), tool = std::move(tool)] { return pools->locateStatus(tool); };
}

std::function<void()> startPoolsWork(std::shared_ptr<kit::InstalledPools> pools, std::string tool) {
    return [pools = std::move(pools), tool = std::move(tool)] { pools->runDaemonPools(tool, {"start"}); };
}

// Values for the blocking set-up run. tool is the copy in use, and appCopy the one inside the
// bundle, if there is one.
struct AccountsSetup {
    std::shared_ptr<kit::InstalledPools> pools;
    bool force = false;
    std::string tool;
    std::optional<std::string> appCopy;
    std::filesystem::path home;
    platform::process::Environment environment;
};

// Runs the Claude accounts set-up when the provider was set up once and its router does not answer (or
// always, when forced); its output and failures are dropped.
std::function<void()> accountsWork(AccountsSetup in) {
    return [in = std::move(in)] {
        std::error_code ec;
        // Comes before the test of force, so a forced run ends here too when the provider was not
        // set up before.
        if (!std::filesystem::exists(in.home / ".vl" / "pools" / "claude" / "accounts.json", ec)) return;
        bool healthy = false;
        try {
            // No reply, a reply that is not ok and an exception all count as unhealthy, and each
            // leads to a new set-up.
            std::optional<kit::InstalledPools::Reply> reply =
                in.pools->send(kit::PoolRequest::snapshot(), kit::PoolProvider::claude);
            healthy = reply && reply->ok;
        } catch (const std::exception&) {
        }
        if (healthy && !in.force) return;
        // A copy with the app's home, so that the tool works in the same .vl folder that was
        // checked above.
        platform::process::Environment environment = in.environment;
        environment["HOME"] = in.home.string();
        try {
            in.pools->runAccounts({"--provider", "claude", "--json", "setup"}, in.tool, in.appCopy,
                                  kit::CLIDetector::candidatePaths(in.environment, in.home.string()), environment);
        } catch (...) {
        }
    };
}

}  // namespace

// Starts pools that are installed but not running, then gives the accounts set-up its turn. Both
// talk to processes and may block, so each step goes to the worker and the model is checked again
// before its state is touched.
Task<void> AppModel::startInstalledPools(bool force, std::string tool) {
    std::shared_ptr<kit::InstalledPools> pools = env_.installedPools;
    if (!pools) co_return;
    std::weak_ptr<AppModel*> weak = self_;
    platform::dispatch::QueuePtr worker = env_.dispatcher->global(platform::dispatch::QoS::utility);
    std::optional<kit::InstalledPools::Located> located;
    try {
        std::function<kit::InstalledPools::Located()> locate = locateWork(pools, tool);
        located = co_await platform::dispatch::offload(worker, std::move(locate));
    } catch (...) {
    }
    if (weak.expired()) co_return;
    bool failed = !located;
    if (located) {
        // The search for the status may settle on another copy of the tool than the one passed in,
        // and the rest of the app should use that one.
        cliPath = located->tool;
        const kit::InstalledPools::Status& status = located->status;
        // available is optional, and a missing value counts as not available. Pools that already
        // run are left alone.
        if (status.installed && status.available.value_or(false) && !status.running) {
            try {
                std::function<void()> start = startPoolsWork(pools, located->tool);
                co_await platform::dispatch::offload(worker, std::move(start));
            } catch (...) {
                failed = true;
            }
            if (weak.expired()) co_return;
        }
    }
    // One log line covers a failed search and a failed start. The accounts set-up below still
    // runs, as it has its own check of the router.
    if (failed) log_.error("Could not start installed Claude pools");
    AccountsSetup setup{pools, force, cliPath.get().value_or(tool), std::nullopt, env_.home, env_.environment};
    if (auto copy = env_.bundle.resource("vl", "cli")) setup.appCopy = copy->string();
    std::function<void()> accounts = accountsWork(std::move(setup));
    co_await platform::dispatch::offload(worker, std::move(accounts));
}

// Builds the push link and starts it. It is called from several places, and the first test makes
// the later calls harmless. The link works through callbacks: they write the status files from a
// copy of the layout and go to the main queue only for pushState.
void AppModel::startPush() {
    if (push_ || finderOff_ || !layout_) return;
    kit::CredentialsStore store = kit::CredentialsStore::inDirectory(layout_->secrets());
    std::optional<kit::Credentials> credential = credentials.get();
    // The file is the second source, for a call that comes before the property is filled. Without
    // a credential, or with an address that gives no socket URL, push simply stays off.
    if (!credential) {
        try {
            credential = store.load();
        } catch (const std::exception&) {
            return;
        }
    }
    if (!credential) return;
    std::optional<std::string> url = kit::PushLink::socketURL(credential->apiUrl);
    if (!url) return;
    kit::TokenHandoff handoff(layout_->secrets());
    platform::dispatch::Dispatcher* dispatcher = env_.dispatcher;
    kit::AccessTokenSource token;
    if (pushOff_) {
        // The link is still made, but each request for a token fails with this text, so it cannot
        // sign in and the reason can be shown.
        token = [](kit::AccessTokenCompletion done) {
            done(std::make_exception_ptr(std::runtime_error("push is off for this launch (--push-off)")));
        };
    } else {
        auto agent = std::make_shared<platform::net::Agent>();
        token = kit::PushAuth::tokenSource(store, handoff, [dispatcher] { return dispatcher->now(); },
                                           [agent](std::string api, std::string cliToken) {
                                               return kit::PushAuth::accessToken(std::move(api), std::move(cliToken), agent);
                                           });
    }
    kit::AppGroupLayout layout = *layout_;
    std::weak_ptr<AppModel*> weak = self_;
    auto main = main_;
    kit::PushLink::Events events;
    // Records the link's state for each cached namespace, since a status file belongs to one
    // namespace. Connected is true for the live state and false for the others. The property is
    // set separately, on the main queue.
    events.state = [layout, weak, main](kit::PushLinkState state) {
        for (const auto& ns : cachedNamespaces(layout))
            kit::StatusFile::recordPush(layout.status(ns), [&](kit::StatusFile::Push& push) {
                push.pushConnected = state == kit::PushLinkState::live;
            });
        main->async([weak, state] {
            if (auto self = weak.lock()) (*self)->guard([&] { (*self)->pushState = state; });
        });
    };
    // A hint concerns one namespace, so one file is written. The signal time below goes to all of
    // them, because the single domain covers them together.
    events.hint = [layout](const std::string& ns, std::uint64_t seq) {
        kit::StatusFile::recordPush(layout.status(ns), [&](kit::StatusFile::Push& push) { push.lastHintSeq = seq; });
    };
    events.signalled = [layout](kit::PushDate at) {
        for (const auto& ns : cachedNamespaces(layout))
            kit::StatusFile::recordPush(layout.status(ns), [&](kit::StatusFile::Push& push) { push.lastSignalAt = at; });
    };
    // Shares the coalescer with signalAppliedDomains, so push and timer signals for the same
    // identifier can be merged.
    auto coalescer = env_.signalCoalescer;
    std::string single = kit::Domains::single().identifier;
    std::function<void()> signal = signalAction(single);
    push_ = std::make_shared<kit::PushLink>(
        *url, std::make_shared<kit::URLSessionPushConnector>(std::make_shared<platform::net::WebSocketClient>()),
        std::move(token), [layout] { return cachedNamespaces(layout); }, kit::PushHints(layout),
        [signal, coalescer, single] { coalescer->signal(single, signal); },
        std::make_shared<kit::DispatchPushScheduler>(*dispatcher, env_.bundle.identifier() + ".push"),
        kit::PushLinkOptions{1.0, 60.0, 90.0, 15.0, 0.5, 120.0, 120.0}, std::move(events));
    push_->start();
    log_.info("push: subscribing at %{public}s%{public}s", *url, pushOff_ ? " (off for this launch)" : "");
}

// After a wake or a network return the push connection may be dead without knowing it, so the link
// is nudged instead of waiting for its own timeout.
void AppModel::startSystemObservers() {
    std::weak_ptr<AppModel*> weak = self_;
    auto main = main_;
    wakeObservation_ = env_.workspace->observeDidWake(main_, [weak] {
        auto self = weak.lock();
        if (!self) return;
        AppModel& model = **self;
        model.guard([&] {
            if (model.push_) model.push_->nudge();
            // The computer may have been plugged in or unplugged while asleep, so this does not
            // wait for the 30-second timer.
            if (model.runnerCoordinator_) model.spawnOnMain(model.runnerCoordinator_->evaluatePowerSource());
        });
    });
    if (!env_.makePathMonitor) return;
    pathMonitor_ = env_.makePathMonitor();
    // The first report describes the present state and not a change, so it is passed over. For
    // satisfied, unsatisfied, satisfied only the third nudges the link. The flag is shared so that
    // copies of the callback see one value.
    auto pending = std::make_shared<bool>(true);  // touched only on the path queue
    pathMonitor_->start(env_.dispatcher->serialQueue(env_.bundle.identifier() + ".path"),
                        [weak, main, pending](platform::network::PathStatus status) {
                            if (*pending) {
                                *pending = false;
                                return;
                            }
                            if (!status.satisfied) return;
                            // The monitor reports on its own serial queue, but push_ belongs to
                            // the main queue.
                            main->async([weak] {
                                if (auto self = weak.lock())
                                    (*self)->guard([&] {
                                        if ((*self)->push_) (*self)->push_->nudge();
                                    });
                            });
                        });
}

// Brings the watcher to the wanted state and may be called repeatedly: a second on keeps the
// present watcher. Asking for on without a layout falls through to the stopping part, as there is
// no folder to watch.
void AppModel::setEvictionWatcher(bool on) {
    if (on && layout_) {
        if (watcher_) return;
        std::weak_ptr<AppModel*> weak = self_;
        auto main = main_;
        watcher_ = kit::EvictionRequestWatcher::create(*env_.dispatcher, layout_->evictionRequestsDirectory(), 1.0,
                                                       [weak, main] {
                                                           // The watcher's callback does not touch the model
                                                           // where it is called. It goes to the main queue,
                                                           // where existing_ may be read, and signals the
                                                           // domains there.
                                                           main->async([weak] {
                                                               if (auto self = weak.lock())
                                                                   (*self)->guard([&] { (*self)->signalAppliedDomains(); });
                                                           });
                                                       });
        watcher_->start();
        return;
    }
    if (watcher_) watcher_->stop();
    watcher_.reset();
}

}  // namespace vellumar::app
