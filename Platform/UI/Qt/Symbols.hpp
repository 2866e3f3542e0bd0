#pragma once
// Icons for the system symbol names the views use: a fixed table to freedesktop icon names, taken from the
// icon theme when it has them and drawn by the program otherwise; and the tray icon, always drawn.

#include <string>

#include <QIcon>

namespace platform::ui::qt {

// The themed icon for a symbol name, or a drawn one (also for names outside the table).
QIcon symbolIcon(const std::string& name);
// Three dots joined by lines, drawn at the usual tray sizes.
QIcon trayIcon();

}  // namespace platform::ui::qt
