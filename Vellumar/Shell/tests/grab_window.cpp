// vellumar-test-grab WINDOW FILE: saves what the X window WINDOW (its id, decimal or 0x hex) shows as a PNG.
// The user-run test reads the application's window through it, as a screenshot tool would.

#include <cstdio>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QString>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vellumar-test-grab WINDOW FILE\n");
        return 2;
    }
    QGuiApplication application(argc, argv);
    bool ok = false;
    const WId window = QString::fromLocal8Bit(argv[1]).toULongLong(&ok, 0);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!ok || !screen) return 1;
    const QPixmap shot = screen->grabWindow(window);
    return !shot.isNull() && shot.save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
}
