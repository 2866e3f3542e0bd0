// vellumar: the menu-bar application. One copy runs per user: a second launch asks the first to show its
// panel and ends with status 0. SIGTERM and SIGINT quit as the menu's "Quit" does, running the termination.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QSocketNotifier>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Instance/SingleInstance.hpp"
#include "Platform/UI/Qt/MainQueue.hpp"
#include "Platform/UI/Qt/QtApplication.hpp"
#include "Vellumar/GitHubRunnerSettingsView.hpp"
#include "Vellumar/Shell/SceneWindows.hpp"
#include "Vellumar/SystemEnvironment.hpp"
#include "Vellumar/VLApp.hpp"

namespace {

int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
    const char byte = 's';
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
}

}  // namespace

#ifdef __SANITIZE_ADDRESS__
// Under LeakSanitizer: what libdbus and fontconfig keep for the life of the process (Qt opens the session bus
// and the font configuration once and never frees their globals); nothing of ours allocates through them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n"
           "leak:libfontconfig.so\n";
}
#endif

int main(int argc, char** argv) {
    using namespace vellumar::app;
    std::vector<std::string> arguments(argv, argv + argc);
    auto& dispatcher = platform::dispatch::SystemDispatcher::shared();
    AppEnvironment environment = systemEnvironment(dispatcher, [] { QCoreApplication::quit(); });
    const std::string identifier = environment.bundle.identifier();

    SceneWindows* scenes = nullptr;  // set before the main queue first runs
    std::unique_ptr<platform::instance::SingleInstance> instance;
    try {
        instance = platform::instance::SingleInstance::claim(
            platform::instance::SingleInstance::folder(environment.dataDirectory()), dispatcher.main(),
            [&scenes] {
                if (scenes) scenes->showPanel();
            },
            identifier);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vellumar: %s\n", error.what());
        return 1;
    }
    if (!instance) return 0;  // the running copy shows its panel

    QApplication qt(argc, argv);
    QApplication::setApplicationName(QString::fromStdString(std::string(VLApp::title)));
    platform::ui::qt::MainQueueDriver driver(dispatcher);

    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction action{};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    }
    QSocketNotifier stop(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });

    platform::ui::qt::QtApplication application(
        [&scenes] { return scenes ? scenes->shownWindows() : std::vector<QWidget*>(); });
    {
        SceneSlots sceneSlots;
        sceneSlots.settings.runnerPane = GitHubRunnerSettingsView;
        VLApp app(environment, arguments, application, std::move(sceneSlots));
        SceneWindows windows(app.body(), dispatcher.main());
        scenes = &windows;
        dispatcher.main()->async([&app] { app.delegate().applicationDidFinishLaunching(); });
        QApplication::exec();
        app.delegate().applicationWillTerminate();
        scenes = nullptr;
    }
    instance.reset();
    return 0;
}
