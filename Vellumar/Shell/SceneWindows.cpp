/*
 * Turns the application's scenes into Qt windows and decides when each is built, shown and brought
 * forward. The constructor builds only the panel; window and settings scenes are built by make on
 * first request and then kept, hidden or shown. Showing goes through raise, which also keeps the
 * order that shownWindows reports. Each host gets callbacks that lead back to openWindow and
 * openSettings, so content in one window can open another.
 */
#include "Vellumar/Shell/SceneWindows.hpp"

#include <algorithm>

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "Platform/UI/Qt/Symbols.hpp"

namespace vellumar::app {

using platform::ui::Kind;

namespace {

// Notes when the popup hides itself (a click outside it), so that the same click on the tray icon does not
// open it again at once.
class HideWatch final : public QObject {
public:
    HideWatch(QObject* parent, std::chrono::steady_clock::time_point& hidden) : QObject(parent), hidden_(hidden) {}
    bool eventFilter(QObject*, QEvent* event) override {
        // Hide also arrives when activated hides the popup itself, which is why that method clears
        // the time again.
        if (event->type() == QEvent::Hide) hidden_ = std::chrono::steady_clock::now();
        return false;
    }

private:
    std::chrono::steady_clock::time_point& hidden_;
};

// With a popup hidden at 0 ms, a tray activation at 40 ms is ignored and one at 300 ms opens it.
constexpr auto reopenGuard = std::chrono::milliseconds(250);

}  // namespace

SceneWindows::SceneWindows(std::vector<Scene> scenes, platform::dispatch::QueuePtr main, bool tray)
    : scenes_(std::move(scenes)), main_(std::move(main)) {
    // Closing a window only hides it; the application ends through "Quit".
    QApplication::setQuitOnLastWindowClosed(false);
    const Scene* extra = scene(Kind::menuBarExtra);
    if (!extra) return;
    if (tray) {
        panel_ = make(*extra, extra->title, Qt::Popup | Qt::FramelessWindowHint);
        // The popup owns the filter as its QObject parent, so it is deleted with the window.
        panel_.window->installEventFilter(new HideWatch(panel_.window.get(), popupHidden_));
        tray_ = std::make_unique<QSystemTrayIcon>(platform::ui::qt::trayIcon());
        tray_->setToolTip(QString::fromStdString(extra->title));
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated,
                         [this](QSystemTrayIcon::ActivationReason reason) { activated(reason); });
        tray_->show();
    } else {
        panel_ = make(*extra, extra->title, Qt::Window);
        showPanel();
    }
}

SceneWindows::~SceneWindows() = default;

// The identifier must match too, so a lookup with the default empty one finds only a scene whose
// own identifier is empty. The result points into scenes_, which must not change while it is in
// use.
const Scene* SceneWindows::scene(Kind kind, const std::string& identifier) const {
    for (const auto& scene : scenes_)
        if (scene.kind == kind && scene.identifier == identifier) return &scene;
    return nullptr;
}

SceneWindows::Shown SceneWindows::make(const Scene& scene, const std::string& title, Qt::WindowFlags flags) {
    Shown shown;
    shown.window = std::make_unique<QWidget>(nullptr, flags);
    shown.window->setWindowTitle(QString::fromStdString(title));
    platform::ui::Environment environment;
    environment.openSettings = [this] { openSettings(); };
    environment.openWindow = [this](const std::string& identifier) { openWindow(identifier); };
    shown.host = std::make_unique<platform::ui::Host>(main_, scene.observed, std::move(environment), scene.content);
    // Host and window are held by pointer, so what the view was given stays at the same address
    // when Shown is moved into a member or the map.
    shown.view = std::make_unique<platform::ui::qt::RenderedView>(*shown.host, shown.window.get());
    auto* layout = new QVBoxLayout(shown.window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(shown.view->widget());
    if (scene.kind == Kind::window) {
        // The stretch takes the spare height, so the content stays at the top of a window larger
        // than it needs.
        layout->addStretch();
        shown.window->resize(scene.width, scene.height);
    } else {
        // The panel and the settings take their content's size.
        layout->setSizeConstraint(QLayout::SetFixedSize);
    }
    return shown;
}

QWidget* SceneWindows::panel() const { return panel_.window.get(); }

QWidget* SceneWindows::window(const std::string& identifier) const {
    auto it = windows_.find(identifier);
    return it == windows_.end() ? nullptr : it->second.window.get();
}

QWidget* SceneWindows::settingsWindow() const { return settings_.window.get(); }

std::vector<QWidget*> SceneWindows::shownWindows() const {
    std::vector<QWidget*> shown;
    // Closed windows stay in raised_ and are skipped here; the raw pointers hold because no window
    // is destroyed before this object.
    for (QWidget* window : raised_)
        if (window->isVisible()) shown.push_back(window);
    return shown;
}

void SceneWindows::raise(QWidget* window) {
    // Erasing first keeps each window in the list once: raising the panel in {panel, settings}
    // gives {settings, panel}.
    std::erase(raised_, window);
    raised_.push_back(window);
    window->show();
    window->raise();
    window->activateWindow();
}

void SceneWindows::showPanel() {
    if (!panel_.window) return;
    // Placed before it is shown, and left where it is when already visible.
    if (tray_ && !panel_.window->isVisible()) placePopup();
    raise(panel_.window.get());
    panel_.host->appear();
}

void SceneWindows::activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick &&
        reason != QSystemTrayIcon::Unknown)
        return;
    if (!panel_.window) return;
    if (panel_.window->isVisible()) {
        panel_.window->hide();
        // hide() delivers the Hide event before it returns, so the filter has just stamped the
        // time; clearing it any earlier would let the guard swallow a quick next click.
        popupHidden_ = {};  // hidden by this click, not by one outside
        return;
    }
    if (std::chrono::steady_clock::now() - popupHidden_ < reopenGuard) return;  // the click that closed it
    showPanel();
}

void SceneWindows::placePopup() {
    QWidget* popup = panel_.window.get();
    popup->adjustSize();
    const QSize size = popup->sizeHint().expandedTo(popup->size());
    const QRect icon = tray_ ? tray_->geometry() : QRect();
    const QPoint anchor = icon.isValid() && !icon.isEmpty() ? icon.center() : QCursor::pos();
    // The anchor can lie on no screen, so the primary one stands in; with none at all the popup's
    // own size serves as the area.
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), size);
    // Below an icon in the upper half of the screen, above one in the lower half; centred on it.
    int x = anchor.x() - size.width() / 2;
    // bottom() is the icon's last row, so an icon on rows 0 to 23 puts the popup at 24; for one
    // with its top at 1056, a popup 400 high starts at 656.
    int y = icon.isValid() && !icon.isEmpty()
                ? (anchor.y() < area.center().y() ? icon.bottom() + 1 : icon.top() - size.height())
                : anchor.y();
    // right() is one less than the edge, hence the + 1: on columns 0 to 1919 a popup 300 wide goes
    // no further than 1620. The inner max keeps the upper bound from falling below the lower one,
    // which std::clamp forbids, when the popup is larger than the area.
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width()));
    y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
    popup->move(x, y);
}

void SceneWindows::openWindow(const std::string& identifier) {
    auto it = windows_.find(identifier);
    if (it == windows_.end()) {
        const Scene* found = scene(Kind::window, identifier);
        if (!found) return;
        it = windows_.emplace(identifier, make(*found, found->title, Qt::Window)).first;
    }
    // Coming on screen (first, or again after it was closed) runs its on-appear actions; a request while it
    // is shown only raises it.
    bool appearing = !it->second.window->isVisible();
    // raise makes the window visible, so visibility has to be read before it.
    raise(it->second.window.get());
    if (appearing) it->second.host->appear();
}

void SceneWindows::openSettings() {
    if (!settings_.window) {
        const Scene* found = scene(Kind::settings);
        if (!found) return;
        settings_ = make(*found, settingsTitle, Qt::Window);
    }
    raise(settings_.window.get());
    // Runs on every request, even when the window is already on screen, unlike in openWindow.
    settings_.host->appear();
}

}  // namespace vellumar::app
