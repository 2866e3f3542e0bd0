#pragma once
// Everything the application model and delegate reach outside the process: the folders, the bundle, the user
// defaults, the environment, the queues, the File Provider domains, the desktop workspace, the login item,
// updates, crash reporting, the network path, the runner and pool services, and user notifications. The application fills it from
// the real system; tests fill it with a temporary home and fakes.

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/CrashReport/CrashReporter.hpp"
#include "Platform/Defaults/UserDefaults.hpp"
#include "Platform/Dispatch/Queue.hpp"
#include "Platform/FileProvider/DomainManaging.hpp"
#include "Platform/Network/PathMonitor.hpp"
#include "Platform/Notify/Notify.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/Workspace/Workspace.hpp"
#include "Vellumar/Updater.hpp"
#include "VellumarKit/Account/AppGroup.hpp"
#include "VellumarKit/Host/EnumeratorSignalCoalescer.hpp"
#include "VellumarKit/Pools/InstalledPools.hpp"
#include "VellumarKit/Pools/PoolSpawnServing.hpp"
#include "VellumarKit/Runners/GitHubRunnerGate.hpp"
#include "VellumarKit/Runners/RunnerCoordinating.hpp"
#include "VellumarKit/Setup/LoginItem.hpp"

namespace vellumar::app {

struct AppEnvironment {
    std::filesystem::path home;        // the user's real home folder
    std::string xdgDataHome;           // XDG_DATA_HOME as the environment gives it (may be empty)
    std::filesystem::path configHome;  // the XDG config home (user defaults, autostart entries)
    platform::bundle::Bundle bundle{{}, nlohmann::json::object()};
    std::shared_ptr<platform::defaults::UserDefaults> defaults;
    platform::process::Environment environment;
    platform::dispatch::Dispatcher* dispatcher = nullptr;
    std::shared_ptr<platform::fileprovider::DomainManaging> domainManager;
    // Signals the working-set enumerator of the File Provider domain with that identifier; empty: no signal.
    std::function<void(const std::string& domainIdentifier)> signalWorkingSet;
    // Coalesces those signals per domain.
    std::shared_ptr<kit::EnumeratorSignalCoalescer> signalCoalescer = kit::EnumeratorSignalCoalescer::shared();
    std::shared_ptr<platform::workspace::Workspace> workspace;
    std::shared_ptr<kit::LoginItemService> loginService;
    Updater::MakeController makeUpdateController;  // empty: no update controller
    std::shared_ptr<platform::crashreport::CrashReporter> crashReporter;
    std::function<std::unique_ptr<platform::network::PathMonitor>()> makePathMonitor;
    kit::RunnerFactory runnerFactory;  // empty: no runners in this build
    // This computer's cores, memory and architecture, taken once by the model.
    std::function<kit::HostResources()> hostResources = kit::HostResources::current;
    // The accounts for which the runner feature exists (lower-case e-mail addresses).
    std::set<std::string> runnerAllowedEmails = kit::GitHubRunnerGate::allowedEmails();
    // Where a signed-out sign-in asks for its code.
    std::string defaultAPIURL = kit::AppGroup::defaultAPIURL;
    // Makes the spawn server over the pools folder; empty: no spawn server.
    std::function<std::unique_ptr<kit::PoolSpawnServing>(const std::filesystem::path& pools)> makePoolSpawnServer;
    // The tool's AI-account pools; none: the launch does not start installed pools.
    std::shared_ptr<kit::InstalledPools> installedPools;
    // Where the pool notifications go; none: they are not posted.
    std::shared_ptr<platform::notify::NotificationCenter> notifications;

    // Asks the application to quit (its run loop ends and termination runs).
    std::function<void()> requestTerminate;
    // The running executable's file name inside the bundle folder.
    std::string executableName = "vellumar";

    // The data folder's path for the home and XDG data home.
    std::filesystem::path dataDirectory() const;
};

}  // namespace vellumar::app
