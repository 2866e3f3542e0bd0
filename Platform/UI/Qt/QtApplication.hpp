#pragma once
// The application object on Qt: the clipboard, bringing windows to the front, and quitting the event loop.

#include <functional>
#include <vector>

#include <QWidget>

#include "Platform/UI/Actions.hpp"

namespace platform::ui::qt {

class QtApplication final : public Application {
public:
    // windows: the windows activate() raises, shown ones only; by default every visible top-level window.
    explicit QtApplication(std::function<std::vector<QWidget*>()> windows = {});

    void clearPasteboard() override;
    void setPasteboardString(const std::string& text) override;
    // Raises the windows and gives the last one the keyboard focus.
    void activate() override;
    // Ends the event loop (QCoreApplication::quit).
    void terminate() override;

private:
    std::function<std::vector<QWidget*>()> windows_;
};

}  // namespace platform::ui::qt
