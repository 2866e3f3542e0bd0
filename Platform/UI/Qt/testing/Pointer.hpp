#pragma once
// Real pointer and keyboard input through the X server (xdotool, XTEST): a click lands wherever the server says the window
// is, and keys go to the focused window, through the whole event path a user's input takes.

#include <chrono>
#include <functional>
#include <string>

class QWidget;

namespace platform::ui::qt::testing {

// Whether xdotool is on PATH.
bool pointerAvailable();
// Moves the pointer to the widget's centre and clicks the first button. Throws std::runtime_error on failure.
void clickAt(QWidget* widget);
void clickAtScreen(int x, int y);
// Presses the keys (xdotool's names, e.g. "ctrl+q") in the window that has the keyboard focus.
void pressKeys(const std::string& keys);
// Types the text, character by character, into the window that has the keyboard focus.
void typeText(const std::string& text);

// Processes Qt events until done() holds or the limit passes; returns done().
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

}  // namespace platform::ui::qt::testing
