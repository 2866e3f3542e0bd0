/*
 * Ties process launch and quit to the three models and cleans crash events before they are sent.
 * Crash reporting starts while the delegate is being built, ahead of the models. At launch the
 * rename check comes first, because a successful move hands over to a new process; otherwise the
 * model, the pool store and the updater start in that order. At quit the pool polling stops, then
 * the model, and the updater has its turn last.
 */
#include "Vellumar/AppDelegate.hpp"

#include <unistd.h>

#include <map>

#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Account/AppRename.hpp"
#include "VellumarKit/Account/Scrubber.hpp"

namespace vellumar::app {

namespace {

Updater::MakeController controllerMaker(const AppEnvironment& environment) {
    if (environment.makeUpdateController) return environment.makeUpdateController;
    return [](platform::update::UpdaterDelegate&) { return std::unique_ptr<platform::update::UpdateControlling>(); };
}

// Keys are scrubbed too, so two keys that become equal share one entry and the later one in key
// order wins.
std::map<std::string, std::string> scrubbed(const std::map<std::string, std::string>& texts) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : texts) out[kit::Scrubber::scrub(key)] = kit::Scrubber::scrub(value);
    return out;
}

}  // namespace

// Members are built in the order the header declares them, so a crash while the models are made
// can already be reported. The pool store reads cliPath through the callback at each call and sees
// later changes; model_ is declared before it and so outlives it.
AppDelegate::AppDelegate(AppEnvironment& environment, std::vector<std::string> arguments,
                         kit::PoolStore::PasteboardWriter pasteboard)
    : env_(environment),
      arguments_(std::move(arguments)),
      reporterStarted_(startCrashReporter(environment)),
      model_(environment),
      updater_(environment.dispatcher->main(), environment.bundle.infoDictionary(), controllerMaker(environment)),
      poolStore_(*environment.dispatcher, [this] { return model_.cliPath.get(); }, environment.environment,
                 environment.home.string(), environment.configHome, environment.bundle, environment.notifications,
                 std::move(pasteboard)) {}

bool AppDelegate::startCrashReporter(AppEnvironment& environment) {
    std::optional<kit::CrashReporting::Config> config =
        kit::CrashReporting::config(environment.bundle.infoDictionary(), false);
    if (!config || !environment.crashReporter) return false;
    environment.crashReporter->start(
        [config = *config](platform::crashreport::Options& options) { configureCrashReporter(config, options); });
    return true;
}

void AppDelegate::configureCrashReporter(const kit::CrashReporting::Config& config,
                                         platform::crashreport::Options& options) {
    options.dsn = config.dsn;
    options.environment = config.environment;
    options.releaseName = config.release;
    options.sendDefaultPii = false;
    options.enableAppHangTracking = false;
    options.enableAutoPerformanceTracing = false;
    options.tracesSampleRate = 0.0;
    options.beforeSend = [](platform::crashreport::Event event) -> std::optional<platform::crashreport::Event> {
        return scrubEvent(std::move(event));
    };
}

// Optional texts are rewritten only when present, so an absent one does not become an empty
// string. Fields are named one by one: a new text field of the event needs its own line here.
platform::crashreport::Event AppDelegate::scrubEvent(platform::crashreport::Event event) {
    if (event.message) event.message = kit::Scrubber::scrub(*event.message);
    for (auto& exception : event.exceptions) {
        exception.type = kit::Scrubber::scrub(exception.type);
        if (exception.value) exception.value = kit::Scrubber::scrub(*exception.value);
    }
    for (auto& crumb : event.breadcrumbs) {
        if (crumb.message) crumb.message = kit::Scrubber::scrub(*crumb.message);
        crumb.category = kit::Scrubber::scrub(crumb.category);
        crumb.data = scrubbed(crumb.data);
    }
    event.tags = scrubbed(event.tags);
    event.extra = scrubbed(event.extra);
    return event;
}

void AppDelegate::applicationDidFinishLaunching() {
    // After a move another instance is being opened, so starting the models here too would put two
    // processes on the same data folder.
    if (renameBundleIfNeeded()) return;
    // A failure of one start is reported; the others still run and the process goes on.
    model_.guard([&] { model_.start(arguments_); });
    model_.guard([&] { poolStore_.start(); });
    model_.guard([&] { updater_.start(); });
}

void AppDelegate::applicationWillTerminate(std::chrono::duration<double> stopWait) {
    poolStore_.stopPolling();
    model_.stop(stopWait);
    updater_.installOnQuit();
}

bool AppDelegate::renameBundleIfNeeded() {
    static const platform::log::Logger log(env_.bundle.identifier(), "rename");
    const std::filesystem::path bundle = env_.bundle.bundlePath();
    std::optional<std::filesystem::path> target = kit::AppRename::target(bundle);
    if (!target) return false;
    // Pairs with renameFailed below: the login item is told before the move and again if the move
    // throws.
    model_.loginItem().prepareForRename();
    try {
        kit::AppRename::move(bundle, *target);
    } catch (const std::exception& error) {
        log.error("could not rename %{public}s: %{public}s", bundle.string(), error.what());
        model_.loginItem().renameFailed();
        return false;
    }
    log.notice("renamed %{public}s to %{public}s", bundle.string(), target->string());
    std::vector<std::string> rest;
    // Drops the executable, so {"vellumar", "--push-off"} passes on {"--push-off"}. The test is
    // needed because begin() + 1 is undefined on an empty vector.
    if (!arguments_.empty()) rest.assign(arguments_.begin() + 1, arguments_.end());
    const std::filesystem::path executable = *target / env_.executableName;
    kit::AppRename::Command command = kit::AppRename::relaunch(::getpid(), *target, rest, executable.string());
    if (!env_.workspace->launch(command.executable, command.arguments)) {
        log.error("could not reopen %{public}s: %{public}s", target->string(), "the relaunch could not be started");
        // Second attempt: starts the moved executable directly, without the relaunch command.
        env_.workspace->launch(executable, rest);
    }
    if (env_.requestTerminate) env_.requestTerminate();
    return true;
}

}  // namespace vellumar::app
