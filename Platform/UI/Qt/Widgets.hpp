#pragma once
// The widgets of the renderer that Qt lacks as such: a label that elides at a line limit, and a check box
// drawn as a switch.

#include <QCheckBox>
#include <QLabel>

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

}  // namespace platform::ui::qt
