/*
 * Assembles the runner side of the application. productionRunnerFactory returns a closure; each
 * call to it builds a broker client, a Linux engine, a host-native engine and a coordinator that
 * receives all three, and hands back the coordinator with the Linux image controls. Credentials
 * and the image folder are passed on as functions, so they are looked up when the receiver asks
 * and not when the factory runs. The network agent is made once outside the closure and shared by
 * all its calls.
 */
#include "Vellumar/RunnerFactory.hpp"

#include <system_error>

#include "VellumarKit/Runners/GitHubRunnerBrokerClient.hpp"
#include "VellumarKit/Runners/GitHubRunnerCoordinator.hpp"
#include "VellumarKit/Runners/GitHubRunnerInstaller.hpp"
#include "VellumarKit/Runners/LinuxDockerRunner.hpp"
#include "VellumarKit/Runners/MacOSNativeRunner.hpp"
#include "VellumarKit/Runners/PowerSource.hpp"

namespace vellumar::app {

namespace fs = std::filesystem;

namespace {

// ---- the engines ------------------------------------------------------------------------------------------------

// The Linux engine and its image controls (one object).
struct LinuxEngine {
    // Both pointers share ownership of the one runner, so it lives until the holders of the engine
    // and of the controls have all let go.
    std::shared_ptr<kit::GitHubRunnerEngine> engine;
    std::shared_ptr<kit::LinuxRunnerControl> control;
};

// LinuxDockerRunner over the runners folder, building its image from the folder the provider names, for the
// architecture.
LinuxEngine makeLinuxDockerEngine(const fs::path& runnersDirectory,
                                  std::function<std::optional<fs::path>()> contextDirectory, kit::RunnerArch arch,
                                  platform::dispatch::Dispatcher& dispatcher) {
    auto engine = kit::LinuxDockerRunner::make(runnersDirectory, std::move(contextDirectory), arch, dispatcher);
    return {engine, engine};
}

// The host-native engine (MacOSNativeRunner) over the runners folder of the user's home, installing the pinned
// release with the shared agent.
std::shared_ptr<kit::GitHubRunnerEngine> makeHostNativeEngine(const fs::path& home, kit::PinnedRunnerArtifact artifact,
                                                              std::shared_ptr<platform::net::Agent> agent,
                                                              platform::dispatch::Dispatcher& dispatcher) {
    return kit::MacOSNativeRunner::make(home / ".vl" / "runners", std::move(artifact), std::move(agent), dispatcher,
                                        home.string());
}

}  // namespace

std::function<std::optional<kit::Credentials>()> storedCredentials(kit::CredentialsStore store) {
    return [store = std::move(store)]() -> std::optional<kit::Credentials> {
        try {
            return store.load();
        } catch (...) {
            // An exception from load ends here as an empty result, so code calling the function
            // needs no handler but cannot learn why the read failed.
            return std::nullopt;
        }
    };
}

std::function<std::optional<fs::path>()> runnerImageFolder(platform::bundle::Bundle bundle) {
    return [bundle = std::move(bundle)]() -> std::optional<fs::path> {
        auto folder = bundle.resource("RunnerLinux");
        std::error_code ec;
        // The folder is tested before it is dereferenced, and the error_code overload makes a
        // failing lookup count as no Dockerfile instead of throwing.
        if (!folder || !fs::is_regular_file(*folder / "Dockerfile", ec)) return std::nullopt;
        return folder;
    };
}

kit::RunnerFactory productionRunnerFactory(platform::dispatch::Dispatcher& dispatcher, std::string identifier,
                                           platform::bundle::Bundle bundle) {
    auto agent = std::make_shared<platform::net::Agent>();
    // The factory may be called many times, so the closure owns identifier, bundle and agent and
    // copies from them on each call; the dispatcher is only referenced.
    return [&dispatcher, identifier = std::move(identifier), bundle = std::move(bundle),
            agent](const kit::RunnerFactoryInputs& inputs) {
        auto broker = std::make_shared<kit::GitHubRunnerBrokerClient>(storedCredentials(inputs.store), inputs.handoff,
                                                                      agent);
        LinuxEngine linux = makeLinuxDockerEngine(inputs.layout.container() / "runners", runnerImageFolder(bundle),
                                                  inputs.host.architecture, dispatcher);
        auto native = makeHostNativeEngine(inputs.realHome, kit::PinnedRunnerArtifact::macOS(inputs.host.architecture),
                                           agent, dispatcher);
        // Designated initialisers must keep the order in which Parts declares its members, or this
        // stops compiling.
        kit::GitHubRunnerCoordinator::Parts parts{.config = inputs.config,
                                                  .broker = broker,
                                                  .linux = linux.engine,
                                                  .macos = native,
                                                  .power = std::make_shared<kit::SystemPowerSourceChecker>(),
                                                  .baseRetryDelay = runnerBaseRetryDelay,
                                                  .claimWaitSeconds = runnerClaimWaitSeconds,
                                                  .ephemeralIdleTimeout = runnerEphemeralIdleTimeout,
                                                  .onStateChange = inputs.onStateChange};
        auto coordinator = kit::GitHubRunnerCoordinator::make(dispatcher, identifier, inputs.host, std::move(parts));
        // The controls point at the same object the coordinator got as its Linux engine, so both
        // sides act on one runner's state.
        return kit::RunnerParts{coordinator, linux.control};
    };
}

}  // namespace vellumar::app
