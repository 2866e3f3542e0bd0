#pragma once
// The widgets of the renderer that Qt lacks as such: a label that elides at a line limit, and a check box
// drawn as a switch.

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::ui::qt {

// Plain text, wrapped at word boundaries; with a line limit, the last line shown ends in "…" when the text
// needs more lines at the current width (a limit of one line never wraps). The text is set only when what
// shows changes, so a selection survives an update with the same text.
class TextLabel : public QLabel {
public:
    explicit TextLabel(QWidget* parent = nullptr);
    // lineLimit 0: no limit.
    void setContent(const QString& text, int lineLimit);
    const QString& fullText() const { return full_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refit();
    int margins(Qt::Orientation orientation) const;
    QString full_;
    int limit_ = 0;
};

// A check box drawn as a switch: the title (when any) on the leading side, the switch on the trailing side.
class SwitchBox : public QCheckBox {
public:
    explicit SwitchBox(QWidget* parent = nullptr);
    void setMini(bool mini);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& point) const override { return rect().contains(point); }

private:
    QSize track() const;
    bool mini_ = false;
};

// A container that paints a rounded rectangle behind its content and one around it (either may be absent).
class Box : public QWidget {
public:
    explicit Box(QWidget* parent = nullptr) : QWidget(parent) {}
    // An invalid colour: none.
    void setBackground(const QColor& colour, qreal radius);
    void setBorder(const QColor& colour, qreal width, qreal radius);
    QColor background() const { return background_; }
    QColor border() const { return border_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor background_, border_;
    qreal backgroundRadius_ = 0, borderRadius_ = 0, borderWidth_ = 0;
};

// A circle, capsule or rounded rectangle in its fill and stroke, at a fixed size or the width of its place at
// a fixed height.
class ShapeWidget : public QWidget {
public:
    enum class Form { circle, capsule, roundedRectangle };
    explicit ShapeWidget(QWidget* parent = nullptr);
    // width < 0: the width of the place.
    void setShape(Form form, qreal radius, const QColor& fill, const QColor& stroke, qreal strokeWidth, int width,
                  int height);
    Form form() const { return form_; }
    QColor fill() const { return fill_; }
    QColor stroke() const { return stroke_; }

    QSize sizeHint() const override;
    // Run by a click that is pressed and released on the shape (a tappable shape's action; empty: none).
    std::shared_ptr<std::function<void()>> tap;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    Form form_ = Form::circle;
    qreal radius_ = 0, strokeWidth_ = 0;
    QColor fill_, stroke_;
    int width_ = 0, height_ = 0;
};

// A row of segments of equal width: each a track capsule over its whole width and a fill capsule from its
// leading edge, width × fraction. Without segments it draws nothing.
class SegmentsWidget : public QWidget {
public:
    struct Segment {
        qreal fraction = 0;
        QColor colour;
        bool operator==(const Segment&) const = default;
    };
    explicit SegmentsWidget(QWidget* parent = nullptr);
    void setSegments(std::vector<Segment> segments, int height, int spacing, const QColor& track);
    const std::vector<Segment>& segments() const { return segments_; }
    // Where the segment's fill is drawn, in the widget's coordinates (empty for an empty fill).
    QRectF fillRect(std::size_t index) const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRectF segmentRect(std::size_t index) const;
    std::vector<Segment> segments_;
    QColor track_;
    int height_ = 0, spacing_ = 0;
};

// A push button in a style: bordered-prominent (the accent with white text), bordered (the platform's),
// borderless (flat) or plain (no frame at all); small and mini sizes make its font and margins smaller.
class StyledButton : public QPushButton {
public:
    explicit StyledButton(QWidget* parent = nullptr) : QPushButton(parent) {}
    void setStyle(const std::string& style, const std::string& size);
    const std::string& buttonStyle() const { return style_; }
    // A button whose label is content (a layout of widgets) is sized by that content.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::string style_ = "-", size_;
};

// A grid of equal columns filled row by row: a fixed number of columns, or as many of at least a minimum
// width as its width holds (recomputed when it is resized).
class GridWidget : public QWidget {
public:
    explicit GridWidget(QWidget* parent = nullptr);
    // minimumWidth 0: columns fixed.
    void setColumns(int columns, int minimumWidth, int columnSpacing, int rowSpacing);
    void setItems(std::vector<QWidget*> items);
    int columns() const { return columns_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int wanted(int width) const;
    void place();
    std::vector<QWidget*> items_;
    int fixed_ = 1, minimum_ = 0, columnSpacing_ = 0, columns_ = 0;
};

}  // namespace platform::ui::qt
