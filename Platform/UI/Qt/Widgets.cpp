/*
 * Measures and paints the widgets that stock Qt ones do not cover: eliding labels, switches,
 * boxes, shapes, segmented bars, buttons with a layout inside and a grid that reflows. Setters
 * compare new values with the stored ones, so repeating a call with the same values causes no new
 * layout or repaint. On a change they store the values first and then ask Qt for a repaint, a new
 * layout or both, and the paint and size methods read the stored state. Labels, buttons and grids
 * also react to their own resizing, and there a check for a real change keeps layout and resize
 * from driving each other in a loop.
 */
#include "Platform/UI/Qt/Widgets.hpp"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QGridLayout>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QPainter>
#include <QTextLayout>

namespace platform::ui::qt {

namespace {

// The lines the text takes at the width, wrapped at word boundaries as QLabel wraps.
QStringList wrappedLines(const QString& text, const QFont& font, int width) {
    // Each paragraph is laid out by itself, so a line break in the text always starts a new line:
    // "a", a blank line and "b" give three entries.
    QStringList lines;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font);
        QTextOption option;
        // A word wider than the line is broken inside instead of running past the edge.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        bool any = false;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The caller subtracts margins, so the width can arrive as zero or less.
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

// Plain text keeps markup in a title from being interpreted; it shows as typed.
TextLabel::TextLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

// A limit of 1 gives a single elided line, a larger one wraps and elides the last line, and zero
// or less means no limit. full_ keeps the whole text, while QLabel's text() holds what is shown
// and may be shorter.
void TextLabel::setContent(const QString& text, int lineLimit) {
    if (text == full_ && lineLimit == limit_) return;
    full_ = text;
    limit_ = lineLimit;
    setWordWrap(limit_ != 1);
    // Asked for explicitly, because refit may find the shown text unchanged although the new limit
    // alters the size hints.
    updateGeometry();
    refit();
}

// Sums what surrounds the text in one direction: the contents margins, plus QLabel's own margin on
// both sides.
int TextLabel::margins(Qt::Orientation orientation) const {
    QMargins m = contentsMargins();
    return orientation == Qt::Horizontal ? m.left() + m.right() + 2 * margin() : m.top() + m.bottom() + 2 * margin();
}

// Works from full_ and not from the shown text, so a label that grows gets its cut words back.
void TextLabel::refit() {
    QString shown = full_;
    int width = contentsRect().width() - 2 * margin();
    // Before the label has a width nothing can be elided; the whole text is set and the next
    // resize fits it.
    if (limit_ > 0 && width > 0) {
        QFontMetrics metrics(font());
        if (limit_ == 1) {
            QString line = full_;
            line.replace(QLatin1Char('\n'), QLatin1Char(' '));
            shown = metrics.elidedText(line, Qt::ElideRight, width);
        } else {
            QStringList lines = wrappedLines(full_, font(), width);
            if (lines.size() > limit_) {
                // With limit 3 and five wrapped lines, the first two are kept and the remaining
                // three are joined into one, which is then elided to the width. Joining with line
                // breaks makes QLabel break at the same places.
                QStringList kept = lines.mid(0, limit_ - 1);
                for (auto& line : kept) line = line.trimmed();
                QString rest = lines.mid(limit_ - 1).join(QLatin1Char(' ')).simplified();
                kept << metrics.elidedText(rest, Qt::ElideRight, width);
                shown = kept.join(QLatin1Char('\n'));
            }
        }
    }
    // Setting the text invalidates the layout, which can resize the label and lead back here; the
    // comparison ends that circle.
    if (shown != text()) setText(shown);
}

// Measures full_, so eliding does not shrink the hint and trap the label at its short width.
QSize TextLabel::sizeHint() const {
    // Wide enough for the whole text on one line (up to about 80 characters): a text wraps only where the
    // room is short.
    QFontMetrics metrics(font());
    // Measured as QLabel measures, so the text fits the width on one line.
    int longest = metrics.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::TextWordWrap, full_).width() + 1;
    if (limit_ == 1) {
        QString line = full_;
        line.replace(QLatin1Char('\n'), QLatin1Char(' '));
        // Rounded up, and one more, so that eliding at this width keeps the whole line.
        const int advance = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(line))) + 1;
        return {advance + margins(Qt::Horizontal), metrics.height() + margins(Qt::Vertical)};
    }
    int width = std::min(longest, 80 * metrics.averageCharWidth()) + margins(Qt::Horizontal);
    return {width, heightForWidth(width)};
}

// A single line may shrink down to its ellipsis, so a long title does not force its window wide.
QSize TextLabel::minimumSizeHint() const {
    if (limit_ != 1) return QLabel::minimumSizeHint();
    QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(QStringLiteral("…")) + margins(Qt::Horizontal),
            metrics.height() + margins(Qt::Vertical)};
}

// With a limit above 1 the full text is wrapped anew, since QLabel would measure the text already
// cut. One leading is taken off because none follows the last line: three lines at spacing 18 and
// leading 2 need 52 pixels, plus margins.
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
    // Another font changes the text widths, so the place of the cut has to be found again.
    if (event->type() == QEvent::FontChange) refit();
}

SwitchBox::SwitchBox(QWidget* parent) : QCheckBox(parent) {}

void SwitchBox::setMini(bool mini) {
    if (mini == mini_) return;
    mini_ = mini;
    updateGeometry();
    update();
}

// The size hint and the painting both take the track from here, so they agree on its size.
QSize SwitchBox::track() const { return mini_ ? QSize(26, 15) : QSize(38, 22); }

// A full-sized switch without text asks for 42 by 26; text adds its own width and a gap of 8.
QSize SwitchBox::sizeHint() const {
    QSize size = track() + QSize(4, 4);  // room for the focus ring
    if (!text().isEmpty()) {
        QFontMetrics metrics(font());
        size.rwidth() += metrics.horizontalAdvance(text()) + 8;
        size.rheight() = std::max(size.height(), metrics.height());
    }
    return size;
}

// Replaces the check box's own painting entirely: text at the left, switch at the right edge. The
// opacity set for a disabled switch applies to everything drawn after it.
void SwitchBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(0.45);
    QSize size = track();
    // In a widget 100 wide the full-sized track starts at 60, and the text is left the first 52
    // pixels.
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
    // The knob keeps 2 pixels from the track all round: 18 across in a track 22 high, so it
    // travels 16 pixels between off and on.
    const qreal knob = bar.height() - 4;
    qreal x = isChecked() ? bar.right() - 2 - knob : bar.left() + 2;
    painter.setBrush(Qt::white);
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    painter.drawEllipse(QRectF(x, bar.top() + 2, knob, knob));
}

// An invalid colour means no background. Only a repaint is needed, as the fill has no influence on
// the size.
void Box::setBackground(const QColor& colour, qreal radius) {
    if (colour == background_ && radius == backgroundRadius_) return;
    background_ = colour;
    backgroundRadius_ = radius;
    update();
}

// The border is painted inside the widget's rectangle and reserves no room, so the content's
// margins must leave space for it.
void Box::setBorder(const QColor& colour, qreal width, qreal radius) {
    if (colour == border_ && width == borderWidth_ && radius == borderRadius_) return;
    border_ = colour;
    borderWidth_ = width;
    borderRadius_ = radius;
    update();
}

void Box::paintEvent(QPaintEvent*) {
    if (!background_.isValid() && !border_.isValid()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (background_.isValid()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(background_);
        painter.drawRoundedRect(QRectF(rect()), backgroundRadius_, backgroundRadius_);
    }
    if (border_.isValid() && borderWidth_ > 0) {
        painter.setPen(QPen(border_, borderWidth_));
        painter.setBrush(Qt::NoBrush);
        // A pen is centred on its path, so half its width is taken in to keep the stroke inside
        // the widget. The border comes after the background and lies over it.
        const qreal half = borderWidth_ / 2;
        painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), borderRadius_, borderRadius_);
    }
}

ShapeWidget::ShapeWidget(QWidget* parent) : QWidget(parent) {}

// A width of zero or more fixes both dimensions; a negative one fixes only the height and lets the
// shape stretch across the room it gets.
void ShapeWidget::setShape(Form form, qreal radius, const QColor& fill, const QColor& stroke, qreal strokeWidth,
                           int width, int height) {
    if (form == form_ && radius == radius_ && fill == fill_ && stroke == stroke_ && strokeWidth == strokeWidth_ &&
        width == width_ && height == height_)
        return;
    form_ = form;
    radius_ = radius;
    fill_ = fill;
    stroke_ = stroke;
    strokeWidth_ = strokeWidth;
    width_ = width;
    height_ = height;
    if (width >= 0) {
        setFixedSize(width, height);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    } else {
        // An earlier fixed size set both minimum and maximum width, so both must be released
        // before the shape can stretch.
        setMinimumWidth(0);
        setMaximumWidth(QWIDGETSIZE_MAX);
        setFixedHeight(height);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    updateGeometry();
    update();
}

QSize ShapeWidget::sizeHint() const { return {std::max(width_, 0), height_}; }

// Accepting the press makes this widget receive the matching release. Without an action the event
// goes to QWidget, which passes it on to the parent.
void ShapeWidget::mousePressEvent(QMouseEvent* event) {
    if (tap && *tap && event->button() == Qt::LeftButton) {
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void ShapeWidget::mouseReleaseEvent(QMouseEvent* event) {
    // Letting go outside the shape cancels the tap.
    if (tap && *tap && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        auto run = *tap;  // the tap may rebuild the tree and replace the action
        run();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void ShapeWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half the stroke is taken in on each side so that the outline is not clipped at the widget's
    // edge.
    const qreal inset = stroke_.isValid() ? strokeWidth_ / 2 : 0;
    QRectF area = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    painter.setPen(stroke_.isValid() && strokeWidth_ > 0 ? QPen(stroke_, strokeWidth_) : QPen(Qt::NoPen));
    painter.setBrush(fill_.isValid() ? QBrush(fill_) : QBrush(Qt::NoBrush));
    switch (form_) {
    case Form::circle: {
        // The largest circle that fits, centred: an area of 40 by 20 gets a circle 20 across,
        // starting 10 from the left.
        qreal side = std::min(area.width(), area.height());
        painter.drawEllipse(QRectF(area.center().x() - side / 2, area.center().y() - side / 2, side, side));
        break;
    }
    case Form::capsule: {
        qreal r = std::min(area.width(), area.height()) / 2;
        painter.drawRoundedRect(area, r, r);
        break;
    }
    case Form::roundedRectangle: painter.drawRoundedRect(area, radius_, radius_); break;
    }
}

SegmentsWidget::SegmentsWidget(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SegmentsWidget::setSegments(std::vector<Segment> segments, int height, int spacing, const QColor& track) {
    if (segments == segments_ && height == height_ && spacing == spacing_ && track == track_) return;
    segments_ = std::move(segments);
    height_ = height;
    spacing_ = spacing;
    track_ = track;
    // Without segments the bar collapses to no height and leaves no empty strip.
    setFixedHeight(segments_.empty() ? 0 : height_);
    updateGeometry();
    update();
}

QSize SegmentsWidget::sizeHint() const { return {0, segments_.empty() ? 0 : height_}; }

// Shares the width equally after taking off the gaps: 100 wide with four segments and spacing 4
// gives 22 each, and the third starts at 52. There must be at least one segment, since their
// number is the divisor; fillRect and paintEvent check that first.
QRectF SegmentsWidget::segmentRect(std::size_t index) const {
    const qreal n = qreal(segments_.size());
    const qreal each = std::max<qreal>(0, (width() - spacing_ * (n - 1)) / n);
    return {index * (each + spacing_), (height() - height_) / 2.0, each, qreal(height_)};
}

// The filled part grows from the left, with the fraction held between 0 and 1. An index past the
// end gives an empty rectangle.
QRectF SegmentsWidget::fillRect(std::size_t index) const {
    if (index >= segments_.size()) return {};
    QRectF whole = segmentRect(index);
    whole.setWidth(std::max<qreal>(0, whole.width() * std::clamp<qreal>(segments_[index].fraction, 0, 1)));
    return whole;
}

void SegmentsWidget::paintEvent(QPaintEvent*) {
    if (segments_.empty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        QRectF whole = segmentRect(i);
        qreal r = whole.height() / 2;
        painter.setBrush(track_);
        painter.drawRoundedRect(whole, r, r);
        QRectF filled = fillRect(i);
        if (filled.width() <= 0) continue;
        painter.setBrush(segments_[i].colour);
        // A fill narrower than the bar is high gets a smaller horizontal radius: 4 wide in a bar 8
        // high is rounded by 2 across and 4 down.
        painter.drawRoundedRect(filled, std::min(r, filled.width() / 2), r);
    }
}

// A button with content in a layout is measured by that layout, one without by QPushButton; the
// other size methods choose the same way.
QSize StyledButton::sizeHint() const {
    if (!layout() || !layout()->count()) return QPushButton::sizeHint();
    // Content that wraps is as tall as it gets at the width the button was given.
    QSize hint = layout()->sizeHint();
    if (layout()->hasHeightForWidth() && width() > 0)
        hint.setHeight(std::max(hint.height(), layout()->totalHeightForWidth(width())));
    return hint;
}

void StyledButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    // The hint depends on the width, so a new width makes it stale. A change of height alone is
    // ignored, because it may be the answer to this very request.
    if (layout() && layout()->count() && layout()->hasHeightForWidth() && event->oldSize().width() != width())
        updateGeometry();
}

QSize StyledButton::minimumSizeHint() const {
    return layout() && layout()->count() ? layout()->minimumSize() : QPushButton::minimumSizeHint();
}

bool StyledButton::hasHeightForWidth() const {
    return layout() && layout()->count() ? layout()->hasHeightForWidth() : QPushButton::hasHeightForWidth();
}

int StyledButton::heightForWidth(int width) const {
    return layout() && layout()->count() ? layout()->totalHeightForWidth(width) : QPushButton::heightForWidth(width);
}

// Sizes other than mini and small get the regular padding, and styles not named below fall back to
// the native look. The size shows only in the prominent and borderless styles, as the others do
// not use the padding.
void StyledButton::setStyle(const std::string& style, const std::string& size) {
    if (style == style_ && size == size_) return;
    style_ = style;
    size_ = size;
    const QString padding = size == "mini" ? QStringLiteral("1px 6px") : size == "small" ? QStringLiteral("2px 8px")
                                                                                        : QStringLiteral("3px 10px");
    setFlat(style == "borderless" || style == "plain");
    if (style == "borderedProminent") {
        const QColor accent = palette().color(QPalette::Highlight);
        setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 5px; "
                                     "padding: %2; } QPushButton:pressed { background: %3; } "
                                     "QPushButton:disabled { background: %4; }")
                          .arg(accent.name(), padding, accent.darker(120).name(), accent.lighter(140).name()));
    } else if (style == "plain") {
        setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; }"));
    } else if (style == "borderless") {
        setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: %1; }").arg(padding));
    } else {
        // Clears the sheet left by an earlier style, which would otherwise stay in force.
        setStyleSheet(QString());
    }
}

GridWidget::GridWidget(QWidget* parent) : QWidget(parent) {
    // The layout is installed here and cast back to QGridLayout in setColumns and place, so it
    // must not be swapped for another kind.
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
}

// A positive minimum width lets the number of columns follow the grid's width; otherwise the given
// number holds, at least one. Spacing changes are left to the layout, and items are placed again
// only when the number of columns changes.
void GridWidget::setColumns(int columns, int minimumWidth, int columnSpacing, int rowSpacing) {
    auto* grid = static_cast<QGridLayout*>(layout());
    fixed_ = std::max(1, columns);
    minimum_ = minimumWidth;
    columnSpacing_ = columnSpacing;
    if (grid->horizontalSpacing() != columnSpacing) grid->setHorizontalSpacing(columnSpacing);
    if (grid->verticalSpacing() != rowSpacing) grid->setVerticalSpacing(rowSpacing);
    if (wanted(width()) != columns_) place();
}

// Adding one spacing to the width pays for the gap that the last column lacks. With minimum 100
// and spacing 10, a width of 320 gives 330 / 110 = 3 columns and 300 gives 2.
int GridWidget::wanted(int width) const {
    if (minimum_ <= 0) return fixed_;
    return std::max(1, (width + columnSpacing_) / (minimum_ + columnSpacing_));
}

// The order counts in the comparison. The pointers are kept and used again by place on later
// resizes, so a widget must be dropped from the items before it is deleted.
void GridWidget::setItems(std::vector<QWidget*> items) {
    if (items == items_) return;
    items_ = std::move(items);
    place();
}

void GridWidget::place() {
    auto* grid = static_cast<QGridLayout*>(layout());
    // Runs while columns_ still holds the old number. The layout remembers stretches, so going
    // from four columns to two would otherwise leave two empty ones taking their share of the
    // width.
    for (int c = 0; c < columns_; ++c) grid->setColumnStretch(c, 0);
    while (grid->count() > 0) delete grid->takeAt(0);  // the widgets stay, only their places go
    columns_ = wanted(width());
    for (std::size_t i = 0; i < items_.size(); ++i) {
        QWidget* w = items_[i];
        // With the width hint ignored, the equal stretches alone decide, whatever the content of a
        // column.
        w->setSizePolicy(QSizePolicy::Ignored, w->sizePolicy().verticalPolicy());  // equal columns
        // Fills row by row: with three columns, item 4 lands in row 1, column 1.
        grid->addWidget(w, int(i) / columns_, int(i) % columns_);
    }
    for (int c = 0; c < columns_; ++c) grid->setColumnStretch(c, 1);
}

void GridWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Placing again only when the number of columns changes leaves ordinary resizing to the
    // layout.
    if (wanted(width()) != columns_) place();
}

}  // namespace platform::ui::qt
