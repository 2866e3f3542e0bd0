#pragma once
// The application's delegate: starts crash reporting when configured, makes the three models of the process
// (the app-wide model, the updater, the pool model) and runs launch and termination in their fixed order. A
// launch from a bundle still under its former name moves it, reopens it and quits. Main queue only.

#include <chrono>
#include <string>
#include <vector>

#include "Platform/CrashReport/CrashReporter.hpp"
#include "Vellumar/AppEnvironment.hpp"
#include "Vellumar/AppModel.hpp"
#include "Vellumar/Updater.hpp"
#include "VellumarKit/Account/CrashReporting.hpp"
#include "VellumarKit/Pools/PoolStore.hpp"

namespace vellumar::app {

class AppDelegate {
public:
    // arguments: the process's launch arguments, the executable first. pasteboard: how the pool store copies
    // a link (none: it copies nothing).
    AppDelegate(AppEnvironment& environment, std::vector<std::string> arguments,
                kit::PoolStore::PasteboardWriter pasteboard = {});

    AppModel& model() { return model_; }
    Updater& updater() { return updater_; }
    kit::PoolStore& poolStore() { return poolStore_; }

    void applicationDidFinishLaunching();
    // stopWait: how long the model's stop waits for the runners.
    void applicationWillTerminate(std::chrono::duration<double> stopWait = AppModel::defaultStopWait);

    // True when the bundle was moved and the process is about to quit.
    bool renameBundleIfNeeded();

    // The reporter's options for a configuration.
    static void configureCrashReporter(const kit::CrashReporting::Config& config, platform::crashreport::Options& options);
    // Removes credentials and the home path from every text of the event; never drops it.
    static platform::crashreport::Event scrubEvent(platform::crashreport::Event event);

private:
    static bool startCrashReporter(AppEnvironment& environment);

    AppEnvironment& env_;
    std::vector<std::string> arguments_;
    bool reporterStarted_;
    AppModel model_;
    Updater updater_;
    kit::PoolStore poolStore_;
};

}  // namespace vellumar::app
