#include "Platform/UI/Qt/testing/DisplaySuite.hpp"

#include <cstdlib>

#include <QFont>

namespace platform::ui::qt::testing {

std::unique_ptr<Xvfb> DisplaySuite::server_;
std::unique_ptr<QApplication> DisplaySuite::application_;
std::string DisplaySuite::failure_;

namespace {
int argc = 1;
char name[] = "vellumar-test";
char* argv[] = {name, nullptr};
}  // namespace

void DisplaySuite::SetUpTestSuite() {
    failure_.clear();
    if (!Xvfb::available()) return;
    try {
        server_ = std::make_unique<Xvfb>();
    } catch (const std::exception& error) {
        failure_ = error.what();  // each test fails with it: an installed server that does not start is a fault
        return;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    application_ = std::make_unique<QApplication>(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 11));
}

void DisplaySuite::TearDownTestSuite() {
    application_.reset();
    server_.reset();
}

void DisplaySuite::SetUp() {
    if (!failure_.empty()) FAIL() << failure_;
    if (!server_) GTEST_SKIP() << "Xvfb is not installed";
}

}  // namespace platform::ui::qt::testing

// Under LeakSanitizer: an allocation libdbus keeps for the life of the process (Qt's platform plugin asks the
// session bus once and libdbus never frees that global). A leak is suppressed when any frame lies in libdbus;
// nothing of ours allocates through it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
