/*
 * Builds the application's environment from the process's variables, home folder and bundle. Plain
 * values come first, because the later services are constructed from them. Objects needed in
 * several places are held by shared pointers, and things wanted later are stored as maker
 * functions. The lambdas here copy what they need instead of referring to the environment, which
 * is returned by value; the dispatcher alone is held by reference.
 */
#include "Vellumar/SystemEnvironment.hpp"

#include <cstdlib>

#include "Platform/FileProvider/DomainManager.hpp"
#include "Platform/Network/PathMonitor.hpp"
#include "Platform/Update/UpdateController.hpp"
#include "Vellumar/MainAppLoginService.hpp"
#include "Vellumar/RunnerFactory.hpp"
#include "VellumarKit/Account/HomeFolder.hpp"
#include "VellumarKit/Pools/PoolSpawnServer.hpp"
#include "VellumarKit/Pools/SystemInstalledPools.hpp"

namespace vellumar::app {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;

AppEnvironment systemEnvironment(platform::dispatch::Dispatcher& dispatcher, std::function<void()> requestTerminate) {
    AppEnvironment env;
    env.home = kit::homeDirectory();
    const char* xdgData = std::getenv("XDG_DATA_HOME");
    // getenv gives null for an unset variable, and making a string from null is undefined, so
    // unset becomes empty.
    env.xdgDataHome = xdgData ? xdgData : "";
    const char* xdgConfig = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute value counts: /srv/conf is used as it is, while conf, an empty value or an
    // unset variable gives .config in the home folder. The defaults, the autostart folder and the
    // login service all build on this result.
    env.configHome = xdgConfig && xdgConfig[0] == '/' ? fs::path(xdgConfig) : env.home / ".config";
    env.bundle = platform::bundle::Bundle::main();
    const std::string identifier = env.bundle.identifier();
    env.defaults = std::make_shared<platform::defaults::UserDefaults>(
        platform::defaults::UserDefaults::standardPath(env.configHome, env.home));
    env.environment = platform::process::currentEnvironment();
    env.dispatcher = &dispatcher;
    env.installedPools = std::make_shared<kit::SystemInstalledPools>(env.environment, env.home.string());
    // The maker copies the defaults pointer here, so env.defaults has to be set already; a null
    // copy would be dereferenced when a server is made.
    env.makePoolSpawnServer = poolSpawnServerMaker(dispatcher, identifier, env.defaults);
    env.notifications = std::make_shared<platform::notify::DesktopNotificationCenter>(identifier, dispatcher.main());

    // The registry lives where the extension host looks for it: in the shared folder of the application group.
    const auto layout =
        kit::AppGroup::layout(env.home, kit::AppGroup::groupContainer(env.home, env.xdgDataHome), env.xdgDataHome);
    fp::DomainManager::Options options;
    options.data = layout ? layout->container() : env.dataDirectory();
    options.home = env.home;
    auto manager = std::make_shared<fp::DomainManager>(std::move(options));
    env.domainManager = manager;
    // Holding the shared pointer by value keeps the manager alive as long as this function exists,
    // even after the environment is gone.
    env.signalWorkingSet = [manager](const std::string& domain) {
        manager->signalEnumerator(domain, fp::workingSetContainer);
    };

    env.workspace = std::make_shared<platform::workspace::SystemWorkspace>(identifier, env.configHome / "autostart");
    env.loginService = std::make_shared<MainAppLoginService>(env.configHome, identifier);
    env.requestTerminate = requestTerminate;
    // Bundle and executable name are copied now, so a later change to the environment's fields
    // does not reach the controllers made here.
    env.makeUpdateController = [&dispatcher, bundle = env.bundle, executable = env.executableName,
                                requestTerminate](platform::update::UpdaterDelegate& delegate) {
        platform::update::ControllerSettings settings;
        settings.bundle = bundle.bundlePath();
        settings.info = bundle.infoDictionary();
        settings.executableName = executable;
        settings.logSubsystem = bundle.identifier();
        // Copied, not moved, so that a further call of the maker still has a callback to hand
        // over.
        settings.terminate = requestTerminate;
        return std::unique_ptr<platform::update::UpdateControlling>(
            std::make_unique<platform::update::StandardUpdateController>(std::move(settings), delegate, dispatcher));
    };
    env.crashReporter = std::make_shared<platform::crashreport::UnavailableCrashReporter>(identifier);
    env.runnerFactory = productionRunnerFactory(dispatcher, identifier, env.bundle);
    env.makePathMonitor = [identifier] {
        return std::unique_ptr<platform::network::PathMonitor>(
            std::make_unique<platform::network::NetlinkPathMonitor>(identifier));
    };
    return env;
}

decltype(AppEnvironment::makePoolSpawnServer) poolSpawnServerMaker(
    platform::dispatch::Dispatcher& dispatcher, std::string identifier,
    std::shared_ptr<platform::defaults::UserDefaults> defaults) {
    return [&dispatcher, identifier = std::move(identifier), defaults = std::move(defaults)](const fs::path& pools) {
        return std::unique_ptr<kit::PoolSpawnServing>(kit::PoolSpawnServer::standard(dispatcher, identifier, pools, *defaults));
    };
}

}  // namespace vellumar::app
