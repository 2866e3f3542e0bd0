#pragma once
// The application's one model: what the menu and settings show (sign-in, the Finder locations and their
// status lines, notices, the login item, the push state, the runner settings and state) and the long-lived
// machinery of the process (push link, runner coordinator, pool spawn server, eviction-request watcher,
// network path monitor, six repeating timers). Main queue only.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/Task.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/UI/Observable.hpp"
#include "Vellumar/AppEnvironment.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Account/Credentials.hpp"
#include "VellumarKit/Account/DeviceFlow.hpp"
#include "VellumarKit/Setup/CLIOnboardingActions.hpp"
#include "VellumarKit/Setup/FinderOnboarding.hpp"
#include "VellumarKit/Setup/Onboarding.hpp"
#include "VellumarKit/Mirror/EvictionRequestWatcher.hpp"
#include "VellumarKit/Push/PushLink.hpp"
#include "VellumarKit/Runners/GitHubRunnerConfig.hpp"
#include "VellumarKit/Runners/GitHubRunnersState.hpp"
#include "Vellumar/DefaultsLoginStore.hpp"
#include "VellumarKit/Setup/Domains.hpp"
#include "VellumarKit/Setup/LoginItem.hpp"

namespace vellumar::app {

class AppModel {
public:
    struct DomainLine {
        std::string ns;
        std::string name;
        std::string line;
        bool operator==(const DomainLine&) const = default;
    };

    // Idle, or waiting for the user to confirm `code` in the browser.
    struct SignIn {
        std::optional<kit::DeviceCode> code;
        bool waiting() const { return code.has_value(); }
        bool operator==(const SignIn&) const = default;
    };

    // How long stop() waits for the runner coordinator.
    static constexpr std::chrono::duration<double> defaultStopWait{8.0};

    // Reads the stored state and schedules the timers; starts no network, tool or File Provider work.
    explicit AppModel(AppEnvironment& environment);
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    platform::ui::Observable observable;
    platform::ui::Published<std::optional<kit::Credentials>> credentials{observable, std::nullopt};
    platform::ui::Published<bool> needsUserApproval{observable, false};
    platform::ui::Published<std::vector<DomainLine>> domains{observable, {}};
    platform::ui::Published<std::optional<std::string>> message{observable, std::nullopt};
    platform::ui::Published<std::vector<std::string>> notices{observable, {}};
    platform::ui::Published<std::optional<std::string>> cliPath{observable, std::nullopt};
    platform::ui::Published<bool> onboardingPrompt{observable, false};
    platform::ui::Published<bool> onboardingComplete{observable, false};
    platform::ui::Published<bool> onboardingRunning{observable, false};
    platform::ui::Published<kit::OnboardingResults> onboardingResults{
        observable, pendingSteps()};
    platform::ui::Published<SignIn> signIn{observable, SignIn{}};
    // The running sign-in; the menu's "Cancel" cancels it and sets `signIn` idle.
    platform::dispatch::TaskHandle<void> signInTask;
    platform::dispatch::TaskHandle<void> onboardingTask;
    std::shared_ptr<kit::OnboardingWorkflow> onboardingWorkflow;
    std::uint64_t onboardingGeneration = 0;
    platform::ui::Published<kit::PushLinkState> pushState{observable, kit::PushLinkState::stopped};
    platform::ui::Published<std::string> loginLine{observable, ""};
    platform::ui::Published<std::string> loginToggleTitle{observable, ""};
    platform::ui::Published<bool> loginNeedsApproval{observable, false};
    platform::ui::Published<kit::GitHubRunnerConfig> runnerConfig;
    platform::ui::Published<kit::GitHubRunnersState> runnersState{observable, kit::GitHubRunnersState::stopped()};
    // The result line of the last runner action ("…" texts while one runs).
    platform::ui::Published<std::optional<std::string>> runnerActionMessage{observable, std::nullopt};
    // True while a sync, unregistration, image rebuild or cache prune runs.
    platform::ui::Published<bool> runnerActionInFlight{observable, false};

    std::vector<std::string> recoveryNotices;

    const kit::HostResources& hostResources() const { return hostResources_; }
    const std::optional<kit::AppGroupLayout>& layout() const { return layout_; }
    const std::vector<kit::DomainSpec>& existing() const { return existing_; }
    kit::LoginItem& loginItem() { return loginItem_; }
    kit::Domains::Generation& generation() { return generation_; }
    const std::shared_ptr<kit::PushLink>& push() const { return push_; }
    bool finderOff() const { return finderOff_; }
    bool pushOff() const { return pushOff_; }
    bool hasPathMonitor() const { return pathMonitor_ != nullptr; }
    const std::shared_ptr<kit::EvictionRequestWatcher>& evictionRequestWatcher() const { return watcher_; }
    bool hasPoolSpawnServer() const { return poolSpawnServer_ != nullptr; }
    const std::shared_ptr<kit::RunnerCoordinating>& runnerCoordinator() const { return runnerCoordinator_; }

    // The launch: arguments as the process got them (the executable first).
    void start(const std::vector<std::string>& arguments);
    void loadCredentials();
    // The device-code sign-in, started from the menu.
    void beginSignIn();
    platform::dispatch::Task<void> completeSignIn(kit::Credentials credential);
    void signOut();
    void stopPush();
    // The four set-up steps; a run after a failed step resumes the same workflow.
    void runOnboarding();
    // Asks the tool to refresh its root template; blocks until the child exits (a detached task's thread).
    static void refreshCLIRootTemplate(const std::string& tool, const std::optional<std::string>& dataDirectory,
                                       const platform::process::Environment& environment,
                                       const std::filesystem::path& home, const platform::log::Logger& log);
    void refreshLoginItem();
    // Logs the text and shows it as the menu's one-line message.
    void report(const std::string& text);
    // Runs main-queue work of the model; what it throws is reported, it never ends the process.
    void guard(const std::function<void()>& work);
    // Stops the spawn server and waits at most `wait` for the runner coordinator to stop its runners.
    void stop(std::chrono::duration<double> wait = defaultStopWait);

    void refreshDomainLines();
    platform::dispatch::Task<void> refreshDomains();
    platform::dispatch::Task<void> refreshOrgList();
    void signalAppliedDomains();

    // On: lists, applies the plan through the organisation list, lists again and signals. Off: stops the
    // push link and removes every domain of the application.
    platform::dispatch::Task<void> switchFinder(bool on);
    // After the plan was applied: ~/vl at the domain's folder, items of removed locations moved back, one
    // notice per folder that still holds something.
    platform::dispatch::Task<void> repointLinks(std::vector<std::pair<kit::DomainSpec, std::filesystem::path>> preserved,
                                                kit::AppGroupLayout layout);
    void startRunners();

    // The runner actions of the settings pane and the menu. Each does nothing at all unless the signed-in
    // account passes the runner gate.
    // Clamps to this host, publishes and saves the settings, then applies them (or builds the coordinator).
    void applyRunnerSettings(kit::GitHubRunnerConfig config, bool forceRestart);
    // The broker's status for the repository (the configured one when none is given).
    void refreshRunnerState(std::optional<std::string> repo = std::nullopt);
    void syncRunnerRepos();
    // Turns the runners off (also in the file) and removes their registrations.
    void unregisterAllRunners();
    // Both restart the runners afterwards when the Linux runner is configured on.
    void rebuildLinuxRunnerImage();
    void pruneLinuxRunnerCaches();
    // Drops and stops the coordinator and shows both platforms stopped; not gated.
    void publishRunnerLines();

    // The AI-account pools the user installed are started and the Claude accounts set up when its router does
    // not answer (always when `force`, the tool having just been updated). Logs only; never throws.
    platform::dispatch::Task<void> startInstalledPools(bool force, std::string tool);

    void startPush();
    void startSystemObservers();
    void setEvictionWatcher(bool on);

    static kit::OnboardingResults pendingSteps();

private:
    platform::dispatch::Task<void> signInRun(kit::DeviceFlow flow);
    platform::dispatch::Task<void> onboardingRun(std::shared_ptr<kit::CLIOnboardingActions> actions,
                                                 std::shared_ptr<kit::OnboardingWorkflow> workflow,
                                                 kit::Credentials credential, std::uint64_t generation);
    kit::FinderOnboarding finderOperations();
    platform::dispatch::Task<void> signOutRun(std::optional<kit::AppGroupLayout> layout);
    platform::dispatch::Task<void> finishStart(std::vector<std::string> arguments);
    std::optional<kit::Credentials> readCredentialsFile() const;
    void spawnOnMain(platform::dispatch::Task<void> task);
    bool runnersAllowed() const;
    platform::dispatch::Task<void> syncRun(std::shared_ptr<kit::RunnerCoordinating> coordinator);
    platform::dispatch::Task<void> unregisterRun(std::shared_ptr<kit::RunnerCoordinating> coordinator);
    enum class LinuxWork { rebuild, prune };
    void linuxRunnerAction(LinuxWork work);
    platform::dispatch::Task<void> linuxRun(LinuxWork work, std::shared_ptr<kit::LinuxRunnerControl> engine,
                                            std::shared_ptr<kit::RunnerCoordinating> coordinator,
                                            kit::GitHubRunnerConfig config, bool wasOn);
    void scheduleTimers();
    // Sends one working-set signal of the domain; a failure is logged at debug level and nothing else.
    std::function<void()> signalAction(const std::string& identifier) const;

    AppEnvironment& env_;
    platform::dispatch::QueuePtr main_;
    platform::log::Logger log_;
    kit::HostResources hostResources_;
    std::optional<kit::AppGroupLayout> layout_;
    std::optional<std::filesystem::path> legacy_;
    std::vector<kit::DomainSpec> existing_;
    bool finderOff_ = false;
    bool pushOff_ = false;
    kit::Domains::Generation generation_;
    DefaultsLoginStore loginStore_;
    kit::LoginItem loginItem_;
    std::shared_ptr<kit::PushLink> push_;
    std::unique_ptr<platform::network::PathMonitor> pathMonitor_;
    std::unique_ptr<platform::workspace::Observation> wakeObservation_;
    std::shared_ptr<kit::EvictionRequestWatcher> watcher_;
    std::unique_ptr<kit::PoolSpawnServing> poolSpawnServer_;
    std::shared_ptr<kit::RunnerCoordinating> runnerCoordinator_;
    std::shared_ptr<kit::LinuxRunnerControl> linuxRunnerEngine_;
    std::vector<platform::dispatch::Cancellable> timers_;
    std::shared_ptr<AppModel*> self_ = std::make_shared<AppModel*>(this);  // what timers and handlers hold weakly
};

}  // namespace vellumar::app
