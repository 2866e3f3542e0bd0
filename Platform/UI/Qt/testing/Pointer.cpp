/*
 * Sends real input by running one xdotool process per action, and pumps Qt events while a test
 * waits for the result. Each input function returns when xdotool has ended, which may be before
 * this process has handled the X events it caused. A test therefore follows input with
 * processEventsUntil and checks its effect only once the condition holds.
 */
#include "Platform/UI/Qt/testing/Pointer.hpp"

#include <stdexcept>
#include <thread>

#include <QCoreApplication>
#include <QWidget>

#include "Platform/Process/Process.hpp"
#include "Platform/UI/Qt/testing/Programs.hpp"

namespace platform::ui::qt::testing {

bool pointerAvailable() {
    return !findProgram("xdotool").empty();
}

void clickAt(QWidget* widget) {
    QPoint centre = widget->mapToGlobal(widget->rect().center());
    clickAtScreen(centre.x(), centre.y());
}

namespace {
void xdotool(std::vector<std::string> arguments) {
    process::Options options;
    options.executable = "xdotool";
    options.arguments = std::move(arguments);
    options.timeLimit = process::Seconds(10);
    auto result = process::run(options);
    if (!result.succeeded()) throw std::runtime_error("xdotool failed: " + result.standardError);
}
}  // namespace

void clickAtScreen(int x, int y) {
    // No --sync: it never returns when the pointer is already there.
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

void pressKeys(const std::string& keys) { xdotool({"key", "--clearmodifiers", keys}); }
void typeText(const std::string& text) { xdotool({"type", "--clearmodifiers", text}); }

// done() is asked before the clock, so a condition that already holds succeeds even with a zero
// limit, and it is asked once more after the last round of events.
bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace platform::ui::qt::testing
