#pragma once
// The application's scenes on Qt Widgets. The menu-bar extra is a tray icon (tool tip "Vellumar"); activating
// it toggles a frameless popup holding the menu panel next to the icon, or at the pointer when the tray gives
// no geometry. Where no system tray exists the panel is an ordinary window titled "Vellumar", shown at start;
// closing it hides it. Each window scene is one window, made when first opened at its default size and shown
// again by later requests; the settings scene is one window too. Showing the panel or a window scene runs its
// on-appear actions.
// The tray's title and icon are set once and never change. Main (GUI) thread only.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QSystemTrayIcon>
#include <QWidget>

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/UI/Host.hpp"
#include "Platform/UI/Qt/Renderer.hpp"
#include "Vellumar/VLApp.hpp"

namespace vellumar::app {

class SceneWindows {
public:
    static constexpr const char* settingsTitle = "Vellumar Settings";

    // tray: whether to use the system tray (by default: when the desktop has one).
    SceneWindows(std::vector<Scene> scenes, platform::dispatch::QueuePtr main,
                 bool tray = QSystemTrayIcon::isSystemTrayAvailable());
    ~SceneWindows();
    SceneWindows(const SceneWindows&) = delete;
    SceneWindows& operator=(const SceneWindows&) = delete;

    // Shows the panel, raises and focuses it, and runs its on-appear actions.
    void showPanel();
    // What the tray icon's activation does: toggles the popup.
    void activated(QSystemTrayIcon::ActivationReason reason);
    // Opens the window scene with this identifier (one window, made when first asked for) and runs its
    // on-appear actions when it was not on screen; unknown ones are ignored.
    void openWindow(const std::string& identifier);
    void openSettings();

    QWidget* panel() const;
    QSystemTrayIcon* tray() const { return tray_.get(); }  // null without a tray
    QWidget* window(const std::string& identifier) const;  // null until first opened
    QWidget* settingsWindow() const;                        // null until first opened
    // The shown windows, the one brought up last at the end: what activating the application raises, so the
    // window the user just opened keeps the focus.
    std::vector<QWidget*> shownWindows() const;

private:
    // Destroyed in reverse: the view before the host it follows, both before their window.
    struct Shown {
        std::unique_ptr<QWidget> window;
        std::unique_ptr<platform::ui::Host> host;
        std::unique_ptr<platform::ui::qt::RenderedView> view;
    };
    Shown make(const Scene& scene, const std::string& title, Qt::WindowFlags flags);
    const Scene* scene(platform::ui::Kind kind, const std::string& identifier = {}) const;
    void placePopup();
    void raise(QWidget* window);

    std::vector<Scene> scenes_;
    platform::dispatch::QueuePtr main_;
    Shown panel_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::map<std::string, Shown> windows_;
    Shown settings_;
    std::chrono::steady_clock::time_point popupHidden_{};
    std::vector<QWidget*> raised_;  // least recently raised first
};

}  // namespace vellumar::app
