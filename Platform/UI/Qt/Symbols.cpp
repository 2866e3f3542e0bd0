/*
 * Turns a symbol name into an icon through a fixed table that pairs a theme icon name with a shape
 * and a glyph to paint. A lookup paints the fallback icon first and then hands it to the icon
 * theme, so a theme lacking the name still yields a picture. Painting goes one pixmap at a time,
 * and the pixmaps of several sizes are gathered in one icon from which Qt picks the fitting one.
 * The tray icon uses neither table nor theme. Only the table is kept between calls; icons are
 * painted anew each time, and pixmaps need a running GUI application.
 */
#include "Platform/UI/Qt/Symbols.hpp"

#include <map>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace platform::ui::qt {

namespace {

// With none, the glyph stands alone and is drawn larger, as no outline has to fit around it.
enum class Shape { circle, filledCircle, triangle, square, none };

// An empty freedesktop name means that the theme is not asked; it must not be null, since
// symbolIcon reads its first character. An empty glyph leaves the bare shape.
struct Symbol {
    const char* freedesktop;
    Shape shape;     // of the drawn icon
    QString glyph;   // drawn inside the shape
};

// The symbol names of the views, with the nearest names of the freedesktop icon naming set.
const std::map<std::string, Symbol>& table() {
    // Built on the first call and kept until the program ends, so symbolIcon can hold a reference
    // to an entry.
    static const std::map<std::string, Symbol> symbols{
        {"arrow.down.circle.fill", {"go-down", Shape::filledCircle, QStringLiteral("↓")}},
        {"arrow.triangle.2.circlepath", {"view-refresh", Shape::circle, QStringLiteral("↻")}},
        {"arrow.up.right.square", {"go-jump", Shape::square, QStringLiteral("↗")}},
        {"battery.25", {"battery-low", Shape::square, QStringLiteral("▁")}},
        {"battery.50", {"battery-good", Shape::square, QStringLiteral("▄")}},
        {"bolt.circle.fill", {"system-run", Shape::filledCircle, QStringLiteral("ϟ")}},
        {"bolt.fill", {"system-run", Shape::none, QStringLiteral("ϟ")}},
        {"bolt.horizontal.circle", {"network-transmit-receive", Shape::circle, QStringLiteral("⇄")}},
        {"building.2.fill", {"network-workgroup", Shape::square, QStringLiteral("▥")}},
        {"checkmark.circle.fill", {"emblem-default", Shape::filledCircle, QStringLiteral("✓")}},
        {"circle", {"", Shape::circle, {}}},
        {"circle.fill", {"", Shape::filledCircle, {}}},
        {"clock.arrow.circlepath", {"document-open-recent", Shape::circle, QStringLiteral("◷")}},
        {"cpu", {"computer", Shape::square, QStringLiteral("▣")}},
        {"ellipsis.circle", {"view-more", Shape::circle, QStringLiteral("…")}},
        {"exclamationmark.circle.fill", {"dialog-error", Shape::filledCircle, QStringLiteral("!")}},
        {"exclamationmark.triangle", {"dialog-warning", Shape::triangle, QStringLiteral("!")}},
        {"exclamationmark.triangle.fill", {"dialog-warning", Shape::triangle, QStringLiteral("!")}},
        {"gearshape", {"preferences-system", Shape::circle, QStringLiteral("⚙")}},
        {"globe", {"applications-internet", Shape::circle, QStringLiteral("◍")}},
        {"info.circle", {"dialog-information", Shape::circle, QStringLiteral("i")}},
        {"lock.fill", {"emblem-readonly", Shape::square, QStringLiteral("▪")}},
        {"lock.shield", {"security-high", Shape::triangle, QStringLiteral("✓")}},
        {"pause.circle", {"media-playback-pause", Shape::circle, QStringLiteral("‖")}},
        {"sparkles", {"emblem-new", Shape::none, QStringLiteral("✦")}},
        {"star.fill", {"emblem-favorite", Shape::none, QStringLiteral("★")}},
    };
    return symbols;
}

// Paints the shape first and the glyph over it, on a transparent square of the given pixel size.
QPixmap drawn(const Symbol& symbol, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink(0x55, 0x55, 0x55);
    // The line grows with the icon but stays at least a pixel wide: 4 at size 48, about 1.3 at
    // size 16.
    const qreal pen = std::max(1.0, size / 12.0);
    // Inset by a whole pen width because half the stroke falls outside the box. At size 48 the box
    // runs from 4 to 44 and the stroke reaches out to 2, clear of the edge.
    QRectF box(pen, pen, size - 2 * pen, size - 2 * pen);
    painter.setPen(QPen(ink, pen));
    QColor glyphColour = ink;
    switch (symbol.shape) {
    case Shape::circle: painter.drawEllipse(box); break;
    case Shape::filledCircle:
        painter.setBrush(ink);
        painter.drawEllipse(box);
        // The disc is filled with the ink colour, so a glyph in the same ink would vanish on it.
        glyphColour = Qt::white;
        break;
    case Shape::square: painter.drawRoundedRect(box, size / 6.0, size / 6.0); break;
    case Shape::triangle: {
        QPainterPath path;
        path.moveTo(box.center().x(), box.top());
        path.lineTo(box.right(), box.bottom());
        path.lineTo(box.left(), box.bottom());
        path.closeSubpath();
        painter.drawPath(path);
        break;
    }
    case Shape::none: break;
    }
    if (!symbol.glyph.isEmpty()) {
        QFont font = painter.font();
        // Integer arithmetic: size 16 gives 14 pixels for a lone glyph and 9 inside a shape.
        font.setPixelSize(std::max(6, symbol.shape == Shape::none ? size * 9 / 10 : size * 3 / 5));
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(glyphColour);
        QRectF glyphBox = box;
        // Lowers the glyph to where the triangle is wider. At size 48 the top moves from 4 to 14,
        // so the centre drops from 24 to 29.
        if (symbol.shape == Shape::triangle) glyphBox.setTop(box.top() + box.height() / 4);
        painter.drawText(glyphBox, Qt::AlignCenter, symbol.glyph);
    }
    return pixmap;
}

QIcon drawnIcon(const Symbol& symbol) {
    QIcon icon;
    for (int size : {16, 22, 32, 48}) icon.addPixmap(drawn(symbol, size));
    return icon;
}

}  // namespace

QIcon symbolIcon(const std::string& name) {
    if (name == "point.3.connected.trianglepath.dotted") return trayIcon();  // the menu-bar extra's own symbol
    auto found = table().find(name);
    // An unknown name gets a question mark in a circle and skips the theme.
    if (found == table().end()) return drawnIcon({"", Shape::circle, QStringLiteral("?")});
    const Symbol& symbol = found->second;
    QIcon fallback = drawnIcon(symbol);
    // The plain circles have no theme name, so their painted form is the final one.
    if (*symbol.freedesktop == '\0') return fallback;
    return QIcon::fromTheme(QString::fromLatin1(symbol.freedesktop), fallback);
}

QIcon trayIcon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor ink(0x30, 0x30, 0x30);
        // Each dot stays one pixel off the edges it is nearest to: at size 48 the radius is about
        // 6.9 and the lower left centre lies at x 7.9, so the dot begins at x 1.
        const qreal radius = size / 7.0;
        const QPointF dots[] = {{size / 2.0, radius + 1}, {radius + 1, size - radius - 1},
                                {size - radius - 1, size - radius - 1}};
        // Dotted joins between the three points, then the points over them.
        QPen line(ink, std::max(1.0, size / 16.0), Qt::DotLine, Qt::RoundCap);
        painter.setPen(line);
        painter.drawLine(dots[0], dots[1]);
        painter.drawLine(dots[1], dots[2]);
        painter.drawLine(dots[2], dots[0]);
        // Without a pen the dots keep their exact radius, and they cover the ends of the joins
        // drawn before them.
        painter.setPen(Qt::NoPen);
        painter.setBrush(ink);
        for (const auto& dot : dots) painter.drawEllipse(dot, radius, radius);
        // Painting has to be finished before the icon takes its copy of the pixmap.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace platform::ui::qt
