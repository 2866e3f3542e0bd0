#include "Platform/UI/Qt/testing/DisplaySuite.hpp"

#include <cstdlib>
#include <memory>

#include <QFont>
#include <QLayout>
#include <QTest>

#include "Platform/UI/Qt/testing/Xvfb.hpp"

namespace platform::ui::qt::testing {

namespace {
std::unique_ptr<Xvfb> server;
std::unique_ptr<QApplication> application;
int argc = 1;
char name[] = "vellumar-test";
char* argv[] = {name, nullptr};
}  // namespace

DisplayStart startDisplay() {
    if (!Xvfb::available()) return {true, {}};
    try {
        server = std::make_unique<Xvfb>();
    } catch (const std::exception& error) {
        return {false, error.what()};
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    application = std::make_unique<QApplication>(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 11));
    return {};
}

void stopDisplay() {
    application.reset();
    server.reset();
}

void requireDisplay(const DisplayStart& started) {
    if (!started.failure.empty()) FAIL() << started.failure;
    if (started.missing) GTEST_SKIP() << "Xvfb is not installed";
}

bool showWindow(QWidget* widget, QPoint at) {
    if (widget->layout()) widget->layout()->setSizeConstraint(QLayout::SetFixedSize);
    widget->move(at);
    widget->show();
    if (!QTest::qWaitForWindowExposed(widget)) return false;
    QCoreApplication::processEvents();
    return true;
}

}  // namespace platform::ui::qt::testing

// Under LeakSanitizer: an allocation libdbus keeps for the life of the process (Qt's platform plugin asks the
// session bus once and libdbus never frees that global). A leak is suppressed when any frame lies in libdbus;
// nothing of ours allocates through it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
