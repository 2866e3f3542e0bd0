/*
 * Forwards clipboard, activation and quit requests to Qt's application-wide objects, so a
 * QApplication must exist first.
 */
#include "Platform/UI/Qt/QtApplication.hpp"

#include <QApplication>
#include <QClipboard>

namespace platform::ui::qt {

QtApplication::QtApplication(std::function<std::vector<QWidget*>()> windows) : windows_(std::move(windows)) {}

void QtApplication::clearPasteboard() { QGuiApplication::clipboard()->clear(); }

void QtApplication::setPasteboardString(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

void QtApplication::activate() {
    std::vector<QWidget*> windows;
    // Calling an empty std::function would throw, so without one the list comes from Qt.
    if (windows_) {
        windows = windows_();
    } else {
        for (auto* widget : QApplication::topLevelWidgets())
            if (widget->isWindow()) windows.push_back(widget);
    }
    for (auto* window : windows) {
        // Given A, hidden B and C, A then C are raised, leaving C the last activated.
        if (!window || !window->isVisible()) continue;
        window->raise();
        window->activateWindow();
    }
}

void QtApplication::terminate() { QCoreApplication::quit(); }

}  // namespace platform::ui::qt
