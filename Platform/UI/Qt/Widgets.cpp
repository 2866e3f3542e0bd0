#include "Platform/UI/Qt/Widgets.hpp"

#include <algorithm>

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

namespace platform::ui::qt {

namespace {

// The lines the text takes at the width, wrapped at word boundaries as QLabel wraps.
QStringList wrappedLines(const QString& text, const QFont& font, int width) {
    QStringList lines;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        bool any = false;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(std::max(1, width));
            lines << paragraph.mid(line.textStart(), line.textLength());
            any = true;
        }
        layout.endLayout();
        if (!any) lines << QString();
    }
    return lines;
}

}  // namespace

TextLabel::TextLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

void TextLabel::setContent(const QString& text, int lineLimit) {
    if (text == full_ && lineLimit == limit_) return;
    full_ = text;
    limit_ = lineLimit;
    setWordWrap(limit_ != 1);
    updateGeometry();
    refit();
}

int TextLabel::margins(Qt::Orientation orientation) const {
    QMargins m = contentsMargins();
    return orientation == Qt::Horizontal ? m.left() + m.right() + 2 * margin() : m.top() + m.bottom() + 2 * margin();
}

void TextLabel::refit() {
    QString shown = full_;
    int width = contentsRect().width() - 2 * margin();
    if (limit_ > 0 && width > 0) {
        QFontMetrics metrics(font());
        if (limit_ == 1) {
            QString line = full_;
            line.replace(QLatin1Char('\n'), QLatin1Char(' '));
            shown = metrics.elidedText(line, Qt::ElideRight, width);
        } else {
            QStringList lines = wrappedLines(full_, font(), width);
            if (lines.size() > limit_) {
                QStringList kept = lines.mid(0, limit_ - 1);
                for (auto& line : kept) line = line.trimmed();
                QString rest = lines.mid(limit_ - 1).join(QLatin1Char(' ')).simplified();
                kept << metrics.elidedText(rest, Qt::ElideRight, width);
                shown = kept.join(QLatin1Char('\n'));
            }
        }
    }
    if (shown != text()) setText(shown);
}

QSize TextLabel::sizeHint() const {
    // Wide enough for the whole text on one line (up to about 80 characters): a text wraps only where the
    // room is short.
    QFontMetrics metrics(font());
    // Measured as QLabel measures, so the text fits the width on one line.
    int longest = metrics.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::TextWordWrap, full_).width() + 1;
    if (limit_ == 1) {
        QString line = full_;
        line.replace(QLatin1Char('\n'), QLatin1Char(' '));
        return {metrics.horizontalAdvance(line) + margins(Qt::Horizontal), metrics.height() + margins(Qt::Vertical)};
    }
    int width = std::min(longest, 80 * metrics.averageCharWidth()) + margins(Qt::Horizontal);
    return {width, heightForWidth(width)};
}

QSize TextLabel::minimumSizeHint() const {
    if (limit_ != 1) return QLabel::minimumSizeHint();
    QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(QStringLiteral("…")) + margins(Qt::Horizontal),
            metrics.height() + margins(Qt::Vertical)};
}

int TextLabel::heightForWidth(int width) const {
    if (limit_ <= 1) return QLabel::heightForWidth(width);
    QFontMetrics metrics(font());
    int lines = std::min<int>(limit_, wrappedLines(full_, font(), width - margins(Qt::Horizontal)).size());
    return lines * metrics.lineSpacing() - metrics.leading() + margins(Qt::Vertical);
}

void TextLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refit();
}

void TextLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) refit();
}

SwitchBox::SwitchBox(QWidget* parent) : QCheckBox(parent) {}

void SwitchBox::setMini(bool mini) {
    if (mini == mini_) return;
    mini_ = mini;
    updateGeometry();
    update();
}

QSize SwitchBox::track() const { return mini_ ? QSize(26, 15) : QSize(38, 22); }

QSize SwitchBox::sizeHint() const {
    QSize size = track() + QSize(4, 4);  // room for the focus ring
    if (!text().isEmpty()) {
        QFontMetrics metrics(font());
        size.rwidth() += metrics.horizontalAdvance(text()) + 8;
        size.rheight() = std::max(size.height(), metrics.height());
    }
    return size;
}

void SwitchBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(0.45);
    QSize size = track();
    QRectF bar(width() - size.width() - 2, (height() - size.height()) / 2.0, size.width(), size.height());
    if (!text().isEmpty()) {
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(QRect(0, 0, int(bar.left()) - 8, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
    const qreal radius = bar.height() / 2;
    if (hasFocus()) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(bar.adjusted(-1.5, -1.5, 1.5, 1.5), radius + 1.5, radius + 1.5);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? QColor(0x00, 0x7a, 0xff) : QColor(0xc8, 0xc8, 0xcc));
    painter.drawRoundedRect(bar, radius, radius);
    const qreal knob = bar.height() - 4;
    qreal x = isChecked() ? bar.right() - 2 - knob : bar.left() + 2;
    painter.setBrush(Qt::white);
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    painter.drawEllipse(QRectF(x, bar.top() + 2, knob, knob));
}

}  // namespace platform::ui::qt
