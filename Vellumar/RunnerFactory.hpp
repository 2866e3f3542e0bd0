#pragma once
// The application's runner objects for a signed-in layout: the broker client (credentials read afresh from
// the store on every call, the layout's token hand-off, one shared network agent), the Linux engine over
// <data folder>/runners with the bundle's "RunnerLinux" image folder, the host-native engine over
// <home>/.vl/runners with the pinned runner release for this architecture, and the coordinator over them
// with the system's power source.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Net/Agent.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"
#include "VellumarKit/Runners/RunnerCoordinating.hpp"

namespace vellumar::app {

// The coordinator's timing: the restart back-off's base (seconds), the job claim's long poll (seconds) and
// how long an on-demand runner may wait for its job (seconds).
inline constexpr double runnerBaseRetryDelay = 3.0;
inline constexpr std::int64_t runnerClaimWaitSeconds = 20;
inline constexpr double runnerEphemeralIdleTimeout = 45.0;

// The signed-in account's credentials from the store, read on every call; none on any failure.
std::function<std::optional<kit::Credentials>()> storedCredentials(kit::CredentialsStore store);

// The image folder the Linux engine builds from: the bundle's resource folder "RunnerLinux" when it holds a
// "Dockerfile", else none; asked each time.
std::function<std::optional<std::filesystem::path>()> runnerImageFolder(platform::bundle::Bundle bundle);

// The factory the application runs on. dispatcher must outlive what it builds.
kit::RunnerFactory productionRunnerFactory(platform::dispatch::Dispatcher& dispatcher, std::string identifier,
                                           platform::bundle::Bundle bundle);

}  // namespace vellumar::app
