/*
 * Keeps a tree of Qt widgets in step with a host's tree of nodes. On construction, and again when
 * the host reports a rebuild, RenderedView flattens the tree into items and hands them to
 * Renderer, which pairs them with the widgets of the last build, creates what is missing, applies
 * each node's properties and recurses into its children. Mounted records hold what was applied
 * last, so an unchanged node causes little work and widgets keep focus and selection. Callbacks
 * sit behind shared pointers: signals are connected once, at creation, and later builds only swap
 * the function inside. Signal handlers copy that function before running it, because it may
 * trigger a rebuild. A presented sheet goes through the same renderer into a dialog of its own.
 */
#include "Platform/UI/Qt/Renderer.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QDialog>
#include <QGroupBox>
#include <QKeySequence>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>

#include "Platform/UI/Qt/Symbols.hpp"
#include "Platform/UI/Qt/Widgets.hpp"

namespace platform::ui::qt {

namespace {

// A node in the place of a widget: groups, lists and scenes hand their children to the level above; the
// children of an identified group take identities below its own, so a list of groups keeps its widgets.
struct Item {
    // Borrowed from the tree being rendered, so an Item must not outlive the build; what has to
    // last is copied into Mounted.
    const Node* node;
    std::string identity;
};

bool gathers(Kind kind) {
    return kind == Kind::group || kind == Kind::list || kind == Kind::menuBarExtra || kind == Kind::window ||
           kind == Kind::settings;
}

// Appends the nodes that need a widget, in tree order, looking through gathering nodes at any
// depth. Below a group with identity "a", the child at position 2 with identity "b" gets "a", "2"
// and "b" joined by the separator, so unnamed siblings still differ. Below a group without
// identity a child keeps its own; if that is empty too, match() pairs it by order instead.
void flatten(const Node& node, const std::string& identity, std::vector<Item>& out) {
    if (isEmpty(node)) return;
    if (!gathers(node.kind)) {
        out.push_back({&node, identity});
        return;
    }
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        const Node& child = node.children[i];
        std::string id = identity.empty() ? child.identity
                                          : identity + '\x1f' + std::to_string(i) + '\x1f' + child.identity;
        flatten(child, id, out);
    }
}

std::vector<Item> itemsOf(const std::vector<Node>& children) {
    std::vector<Item> items;
    for (const auto& child : children) flatten(child, child.identity, items);
    return items;
}

// Only the exact text "true" counts; a missing property or any other spelling is false.
bool flag(const Node& node, const char* name) {
    const std::string* value = node.property(name);
    return value && *value == "true";
}

// Reads the leading integer, as std::stoi does: "12" gives 12 and "80x40" gives 80. A missing,
// unreadable or out-of-range value gives the fallback.
int number(const Node& node, const char* name, int otherwise = 0) {
    const std::string* value = node.property(name);
    if (!value) return otherwise;
    try {
        return std::stoi(*value);
    } catch (const std::exception&) {
        return otherwise;
    }
}

std::string text(const Node& node, const char* name) {
    const std::string* value = node.property(name);
    return value ? *value : std::string();
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// A title for the widgets that take "&" as the mark of a keyboard shortcut: every "&" shown as it is.
QString shownLiterally(const std::string& title) { return qs(title).replace(QLatin1Char('&'), QStringLiteral("&&")); }

// The stack a child sits in decides which way dividers and spacers run.
enum class Axis { vertical, horizontal };

// What a child needs to know of the stack around it. The alignment is taken from the node as
// written and may be empty or unknown; placement() and textAlignment() then fall through to the
// left, or to the vertical centre in a row.
struct Parent {
    Axis axis = Axis::vertical;
    std::string alignment = "leading";
    bool equalWidths = false;
};

// The height of a determinate bar before its scale.
constexpr int barHeight = 6;

// What takes the free width of a row.
bool stretches(const Node& node) {
    // children() gives these a stretch of 1 in a row. The rfind calls with position 0 are prefix
    // tests: a frame such as "fullx6" counts, "80x6" does not.
    return flag(node, "fillWidth") || node.kind == Kind::segments ||
           (node.kind == Kind::progress && text(node, "style") == "bar") ||
           (node.kind == Kind::shape && text(node, "frame").rfind("full", 0) == 0) || node.kind == Kind::textField;
}

// What makes a widget reusable for a node: its kind, and for the kinds drawn by different widgets, how.
std::string shapeOf(const Node& node, Axis axis) {
    // The suffixes are a contract with create() and update(), which compare the whole string,
    // "toggle/switch" or "progress/bar" for example, to choose a widget class. A node whose shape
    // changes gets a new widget, so whatever decides the class at creation has to show up here.
    // Dividers and spacers carry the axis because their direction is set once, when they are made.
    std::string shape = kindName(node.kind);
    if (node.kind == Kind::toggle && text(node, "style") == "switch") shape += "/switch";
    if (node.kind == Kind::divider || node.kind == Kind::spacer) shape += axis == Axis::vertical ? "/v" : "/h";
    if (node.kind == Kind::progress && text(node, "style") == "bar") shape += "/bar";
    if (node.kind == Kind::button && !node.children.empty()) shape += "/content";
    if (node.kind == Kind::form && text(node, "style") == "grouped") shape += "/grouped";
    return shape;
}

// A spin box that shows the stepper node's value as it is and leaves each step to the node's action, which
// gets the value steppedValue gives; the value shown changes only with the next build.
class StepperBox final : public QSpinBox {
public:
    explicit StepperBox(QWidget* parent) : QSpinBox(parent) {
        // Typing is shut out so that the arrows and keys, which go through stepBy(), are the only
        // way to ask for another value.
        lineEdit()->setReadOnly(true);
        setObjectName(QStringLiteral("stepperBox"));
    }
    void display(const Node& node) {
        // Keeps the parts of the node that steppedValue() is later asked about, since the node
        // itself belongs to a build that may be gone when the user steps.
        shown_.kind = Kind::stepper;
        shown_.number = node.number;
        shown_.properties = node.properties;
        const std::string* range = node.property("range");
        // The limits start at the value and are only widened by a range, so the spin box never
        // clamps what it shows: value 12 with range "1...10" gives limits 1 to 12. Without a range
        // both limits equal the value, which is why stepEnabled() does not rely on them.
        std::int64_t lower = node.number, upper = node.number;
        if (range && range->find("...") != std::string::npos) {
            lower = std::min<std::int64_t>(lower, std::stoll(range->substr(0, range->find("..."))));
            upper = std::max<std::int64_t>(upper, std::stoll(range->substr(range->find("...") + 3)));
        }
        // Setting the range and the value would otherwise emit value changes as if the user had
        // stepped.
        QSignalBlocker quiet(this);
        // The limits are 64-bit; they are cut to what an int holds before the conversion.
        setRange(int(std::max<std::int64_t>(lower, INT_MIN)), int(std::min<std::int64_t>(upper, INT_MAX)));
        setSingleStep(number(node, "step", 1));
        setValue(int(node.number));
        // Which arrows are enabled depends on the stored node, so a repaint is needed even when
        // the number shown stays the same.
        update();
    }
    // Only the direction counts: a page key that asks for ten steps still gives one. The base
    // class is not called, so the box does not move its own number, and an empty result from
    // steppedValue() means there is nothing to do.
    void stepBy(int steps) override {
        if (steps == 0) return;
        auto next = steppedValue(shown_, steps > 0);
        auto run = change ? *change : nullptr;  // the step may rebuild the tree and replace the action
        if (next && run) run(*next);
    }
    // Null until create() fills it in; update() then replaces the function inside at each build.
    std::shared_ptr<std::function<void(std::int64_t)>> change;

protected:
    // Asks steppedValue() in both directions instead of comparing with the limits, which may have
    // been widened to the value or be equal to it, and would then grey out arrows that should
    // work.
    StepEnabled stepEnabled() const override {
        if (!isEnabled()) return StepNone;
        StepEnabled enabled = StepNone;
        if (steppedValue(shown_, true)) enabled |= StepUpEnabled;
        if (steppedValue(shown_, false)) enabled |= StepDownEnabled;
        return enabled;
    }

private:
    Node shown_;
};

// A scroll area whose corners can be clipped round.
class ScrollBox final : public QScrollArea {
public:
    explicit ScrollBox(QWidget* parent) : QScrollArea(parent) {}
    void setCornerRadius(int radius) {
        if (radius == radius_) return;
        radius_ = radius;
        clip();
    }

protected:
    // The mask is cut for one size, so it has to be made again whenever the size changes.
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        clip();
    }

private:
    void clip() {
        // A radius of 0 removes the mask altogether, which also undoes a radius set by an earlier
        // build.
        if (radius_ <= 0) return clearMask();
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), radius_, radius_);
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    }
    int radius_ = 0;
};

// The renderer's record of one widget and the state last applied to it, forming a tree beside the
// nodes. The widget pointers do not own: Qt parents do, and dropping a Mounted leaves its widget
// alive, so removal goes through discard(), or in tabs() through its own clean-up. Pointers a kind
// does not use stay null, and code tests some of them, such as box and painted parts, to tell what
// it has.
struct Mounted {
    std::string shape;
    std::string identity;
    QWidget* widget = nullptr;
    QBoxLayout* box = nullptr;    // where the children go
    QTabWidget* tabs = nullptr;   // a tab view's
    TextLabel* text = nullptr;    // a text's, a label's
    QLabel* icon = nullptr;       // a label's, an image's
    Box* painted = nullptr;       // a stack's, which may paint a background and a border
    std::vector<std::unique_ptr<Mounted>> children;
    // Shared with the widget's signal handler, which holds the pointer and not the Mounted.
    // update() assigns a new function into it, so no reconnecting is needed and a handler still
    // running after discard() has valid memory.
    std::shared_ptr<Action> action = std::make_shared<Action>();
    std::shared_ptr<std::function<void(bool)>> change = std::make_shared<std::function<void(bool)>>();
    // The form controls' parts and actions.
    QLabel* caption = nullptr;      // a text field's, a picker's title
    QLineEdit* edit = nullptr;      // a text field's
    QComboBox* combo = nullptr;     // a picker's
    StepperBox* spin = nullptr;     // a stepper's
    QToolButton* disclose = nullptr;  // a disclosure group's
    QWidget* content = nullptr;     // where a stepper's label, a disclosure group's or a scroll area's content goes
    ScrollBox* scroll = nullptr;    // a scroll view's, a grouped form's
    std::shared_ptr<std::function<void(const std::string&)>> textChange =
        std::make_shared<std::function<void(const std::string&)>>();
    // What was applied last, so an unchanged node changes nothing.
    std::string fontKey, colourKey, iconKey, shortcut, optionsKey, backgroundKey;
    int width = -1, height = -1;      // -1: none set
    std::optional<QMargins> padding;  // none set
    QMargins margins;                 // the widget's own, for when a padding goes away
    std::string opacityKey, helpKey;
};

// An empty or unknown name gives an invalid colour, which callers test for or pass on as "none".
// The names taken from the palette are looked up at each call, so they give the application's
// colours of that moment.
QColor colourOf(const std::string& name) {
    if (name == "secondary") return QApplication::palette().color(QPalette::PlaceholderText);
    if (name == "red") return QColor(0xff, 0x3b, 0x30);
    if (name == "blue") return QColor(0x00, 0x7a, 0xff);
    if (name == "green") return QColor(0x28, 0xcd, 0x41);
    if (name == "orange") return QColor(0xff, 0x95, 0x00);
    if (name == "purple") return QColor(0xaf, 0x52, 0xde);
    if (name == "pink") return QColor(0xff, 0x2d, 0x55);
    if (name == "cyan") return QColor(0x32, 0xad, 0xe6);
    if (name == "white") return QColor(Qt::white);
    if (name == "accent") return QApplication::palette().color(QPalette::Highlight);
    if (name == "primary") return QApplication::palette().color(QPalette::WindowText);
    if (name == "quaternary") {
        // A fill: the text colour at a low alpha, the same on every widget.
        QColor fill = QApplication::palette().color(QPalette::WindowText);
        fill.setAlphaF(0.1f);
        return fill;
    }
    if (name == "tertiary") {
        QColor faint = QApplication::palette().color(QPalette::PlaceholderText);
        // Scales the alpha the palette colour already has instead of replacing it, so the result
        // is fainter than "secondary" under any theme.
        faint.setAlphaF(faint.alphaF() * 0.6);
        return faint;
    }
    return {};
}

// "name" or "name@opacity".
QColor tintedColour(const std::string& value) {
    auto at = value.find('@');
    QColor c = colourOf(value.substr(0, at));
    if (at != std::string::npos && c.isValid()) {
        try {
            c.setAlphaF(float(c.alphaF() * std::stod(value.substr(at + 1))));
        } catch (const std::exception&) {
        }
    }
    return c;
}

// The parts of a value joined by "/".
std::vector<std::string> parts(const std::string& value) {
    // The result has at least one element, since the text after the last "/" is added even when
    // empty: "red/2" gives "red" and "2", and an empty value gives one empty part. Callers rely on
    // this when they read the first element unchecked.
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; (at = value.find('/', from)) != std::string::npos; from = at + 1)
        out.push_back(value.substr(from, at - from));
    out.push_back(value.substr(from));
    return out;
}

double real(const std::string& value, double otherwise = 0) {
    try {
        return std::stod(value);
    } catch (const std::exception&) {
        return otherwise;
    }
}

// Sizes relative to the system font, in the proportions of the platform the views were written for
// (body 13 points).
// A size in points is taken in the same proportion; a small control is 11 points, a mini one 9.
QFont fontOf(const std::string& style, bool bold, const std::string& weight = {}, int points = 0,
             const std::string& controlSize = {}) {
    QFont font;  // sets only what is named, the rest comes from the parent
    double base = QApplication::font().pointSizeF();
    // A font set in pixels reports a point size of -1, which would make the scaled sizes below
    // negative.
    if (base <= 0) base = 10;
    if (style == "monospaced") {
        font.setFamilies(QFontDatabase::systemFont(QFontDatabase::FixedFont).families());
        font.setStyleHint(QFont::Monospace);
    }
    // A control's size sets its text when no style does.
    if (style.empty() && controlSize == "small") font.setPointSizeF(base * 11 / 13);
    if (style.empty() && controlSize == "mini") font.setPointSizeF(base * 9 / 13);
    if (style == "headline") font.setBold(true);
    if (style == "title3") font.setPointSizeF(base * 15 / 13);
    if (style == "callout") font.setPointSizeF(base * 12 / 13);
    if (style == "caption") font.setPointSizeF(base * 10 / 13);
    if (style == "caption2") font.setPointSizeF(base * 9.5 / 13);
    if (style == "title2") font.setPointSizeF(base * 17 / 13);
    if (style == "largeTitle") font.setPointSizeF(base * 26 / 13);
    if (points > 0) font.setPointSizeF(base * points / 13);
    if (weight == "medium") font.setWeight(QFont::Medium);
    if (weight == "semibold") font.setWeight(QFont::DemiBold);
    if (bold) font.setBold(true);
    return font;
}

// Maps the modifier spellings to Qt's portable names and capitalises the rest: "cmd+shift+s"
// becomes "Ctrl+Shift+S". Both command and control become "Ctrl", which Qt's portable text takes
// as the Command key on macOS.
QKeySequence keysOf(const std::string& keys) {
    QStringList parts;
    for (QString part : qs(keys).split(QLatin1Char('+'), Qt::SkipEmptyParts)) {
        QString lower = part.trimmed().toLower();
        if (lower == "cmd" || lower == "command" || lower == "ctrl" || lower == "control") parts << "Ctrl";
        else if (lower == "shift") parts << "Shift";
        else if (lower == "alt" || lower == "option" || lower == "opt") parts << "Alt";
        else if (lower == "meta" || lower == "super") parts << "Meta";
        else if (!lower.isEmpty()) parts << lower.left(1).toUpper() + lower.mid(1);
    }
    return QKeySequence(parts.join(QLatin1Char('+')), QKeySequence::PortableText);
}

QPixmap iconPixmap(const std::string& symbol, int size, const QColor& tint) {
    QPixmap pixmap = symbolIcon(symbol).pixmap(size, size);
    // SourceIn keeps the icon's alpha and replaces its colour, so only the drawn shape is tinted.
    // Without a valid tint the icon keeps its own colours; a null pixmap is left out because it
    // cannot be painted on.
    if (tint.isValid() && !pixmap.isNull()) {
        QPainter painter(&pixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), tint);
    }
    return pixmap;
}

// Installs the layout on the widget, which then owns it, so the widget must not have a layout yet.
// Margins are always set, since a layout would otherwise take the style's defaults.
QBoxLayout* boxIn(QWidget* widget, Axis axis, int margin = 0) {
    auto* box = new QBoxLayout(axis == Axis::vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, widget);
    box->setContentsMargins(margin, margin, margin, margin);
    return box;
}

// Content in a taller place (a window, a tab page) stays at the top: an expanding item follows the widgets,
// which always stand at the front of the layout. (Aligning the layout instead would lose the height that
// wrapped texts need for their width.)
void roomBelow(QBoxLayout* box) { box->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding)); }

// A spacer or a text field: what makes a row as wide as its column.
bool holdsSpacer(const Node& node) {
    // Looks through groups, because itemsOf() flattens them, but not into nested stacks: a spacer
    // in an inner row does not widen the outer one.
    for (const auto& item : itemsOf(node.children))
        if (item.node->kind == Kind::spacer || item.node->kind == Kind::textField) return true;
    return false;
}

// How a child sits in its stack: in a column, controls, rows without a spacer and anything of a fixed width
// keep their own width at the stack's alignment, the rest fills the width (texts and labels wrap in it, aligned as the stack says); in a row, everything but spacers and dividers sits at the
// stack's vertical alignment.
Qt::Alignment placement(const Node& node, const Parent& parent) {
    // An empty alignment means the child fills its cell; any other makes it keep its own size
    // there.
    if (node.kind == Kind::spacer || node.kind == Kind::divider) return {};
    if (parent.axis == Axis::horizontal) {
        if (parent.alignment == "top") return Qt::AlignTop;
        if (parent.alignment == "bottom") return Qt::AlignBottom;
        return Qt::AlignVCenter;
    }
    if (flag(node, "fillWidth") || flag(node, "equalWidths")) return {};
    if (node.kind == Kind::progress && text(node, "style") == "bar") return {};
    bool keepsWidth = node.kind == Kind::button || node.kind == Kind::toggle || node.kind == Kind::progress ||
                      node.kind == Kind::image ||
                      (node.kind == Kind::shape && text(node, "frame").rfind("full", 0) != 0) ||
                      (node.kind == Kind::hstack && !holdsSpacer(node));
    // A text with a width of 100 in a "trailing" column goes right, while the same text without a
    // width fills the column and is aligned inside by textAlignment(). A button does not need a
    // width for this.
    if (!keepsWidth && !node.property("width")) return {};
    if (parent.alignment == "center") return Qt::AlignHCenter;
    if (parent.alignment == "trailing") return Qt::AlignRight;
    return Qt::AlignLeft;
}

Qt::Alignment textAlignment(const Parent& parent) {
    // Only a column's alignment moves the text sideways. In a row the alignment is vertical and
    // has been dealt with by placement(), so texts there start at the left.
    if (parent.axis == Axis::vertical && parent.alignment == "center") return Qt::AlignHCenter | Qt::AlignVCenter;
    if (parent.axis == Axis::vertical && parent.alignment == "trailing") return Qt::AlignRight | Qt::AlignVCenter;
    return Qt::AlignLeft | Qt::AlignVCenter;
}

// Takes a widget out of the view at once but deletes it later. It has to leave the layout now,
// because children() goes on to compare layout positions with node positions, and it is hidden
// because it exists until the event loop gets to it. The record itself ends here; widgets below go
// with their Qt parent.
void discard(std::unique_ptr<Mounted> mounted) {
    QWidget* widget = mounted->widget;
    if (auto* parent = widget->parentWidget(); parent && parent->layout()) parent->layout()->removeWidget(widget);
    widget->hide();
    widget->deleteLater();  // it may be the button whose click is running
}

// Holds no state of its own; what is remembered lives in the Mounted records. children() and
// update() call each other down the tree: children() picks or creates a widget for each node and
// update() fills it, while create() makes a bare widget only and must be followed by update().
class Renderer {
public:
    void children(Mounted& parent, const std::vector<Item>& items, const Parent& place);

private:
    std::unique_ptr<Mounted> create(const Node& node, const std::string& shape, const Parent& place, QWidget* owner);
    void update(Mounted& mounted, const Node& node, const Parent& place);
    void style(Mounted& mounted, const Node& node);
    void tabs(Mounted& mounted, const Node& node);
};

// A scroll area whose content column takes the children.
void scrolling(Mounted& m, QWidget* owner, int margin) {
    m.scroll = new ScrollBox(owner);
    m.scroll->setWidgetResizable(true);
    // Made without a parent; setWidget() below hands it to the scroll area. The layout is put on
    // it first, as QScrollArea needs the widget's layout in place before it takes the widget.
    m.content = new QWidget;
    m.content->setObjectName(QStringLiteral("content"));
    m.box = boxIn(m.content, Axis::vertical, margin);
    roomBelow(m.box);
    m.scroll->setWidget(m.content);
    m.widget = m.scroll;
}

// Builds the widget, its fixed inner parts and its connections, none of which later builds repeat.
// Values from the node are left to update(); only what the shape string or the parent's axis
// decides is settled here, and shapeOf() sees to it that a change in those leads to a new widget.
std::unique_ptr<Mounted> Renderer::create(const Node& node, const std::string& shape, const Parent& place,
                                          QWidget* owner) {
    auto m = std::make_unique<Mounted>();
    m->shape = shape;
    switch (node.kind) {
    case Kind::vstack:
    case Kind::hstack:
        m->painted = new Box(owner);
        m->widget = m->painted;
        m->box = boxIn(m->widget, node.kind == Kind::hstack ? Axis::horizontal : Axis::vertical);
        break;
    case Kind::tab:
    case Kind::form:
    case Kind::group:
    case Kind::list:
    case Kind::menuBarExtra:
    case Kind::window:
    case Kind::settings:
        m->widget = new QWidget(owner);
        m->box = boxIn(m->widget, node.kind == Kind::hstack ? Axis::horizontal : Axis::vertical);
        break;
    case Kind::section: {
        auto* group = new QGroupBox(owner);
        m->widget = group;
        m->box = boxIn(group, Axis::vertical);
        m->box->setContentsMargins(10, 6, 10, 10);
        break;
    }
    case Kind::text:
        m->text = new TextLabel(owner);
        m->widget = m->text;
        break;
    case Kind::label: {
        m->widget = new QWidget(owner);
        auto* row = boxIn(m->widget, Axis::horizontal);
        row->setSpacing(5);
        m->icon = new QLabel(m->widget);
        m->text = new TextLabel(m->widget);
        m->icon->setObjectName(QStringLiteral("labelIcon"));
        m->text->setObjectName(QStringLiteral("labelText"));
        // Aligned to the top so that the icon stays beside the first line when the text wraps.
        row->addWidget(m->icon, 0, Qt::AlignTop);
        row->addWidget(m->text, 1);
        break;
    }
    case Kind::image:
        m->icon = new QLabel(owner);
        m->widget = m->icon;
        break;
    case Kind::button: {
        auto* button = new StyledButton(owner);
        // Inside a dialog, such as a sheet, push buttons are auto-default and the Enter key would
        // press one of them.
        button->setAutoDefault(false);
        QObject::connect(button, &QPushButton::clicked, button, [action = m->action] {
            Action run = *action;  // the click may rebuild the tree and replace the action
            if (run) run();
        });
        m->widget = button;
        // A clickable frame around its rendered content; the content's widgets let clicks through.
        if (shape == "button/content") m->box = boxIn(button, Axis::vertical);
        break;
    }
    case Kind::grid: m->widget = new GridWidget(owner); break;
    case Kind::sheet: m->widget = new QWidget(owner); break;  // hung on a node, never laid out
    case Kind::toggle: {
        QCheckBox* box = shape == "toggle/switch" ? new SwitchBox(owner) : new QCheckBox(owner);
        // Listens to clicked, which a setChecked() from update() does not emit, so applying a
        // build cannot call back into the program.
        QObject::connect(box, &QCheckBox::clicked, box, [change = m->change](bool on) {
            auto run = *change;
            if (run) run(on);
        });
        m->widget = box;
        break;
    }
    case Kind::progress: {
        auto* bar = new QProgressBar(owner);
        // Equal limits of 0 make Qt show a busy indicator instead of a share done.
        if (shape != "progress/bar") bar->setRange(0, 0);  // busy
        bar->setTextVisible(false);
        m->widget = bar;
        break;
    }
    case Kind::shape: {
        auto* shapeWidget = new ShapeWidget(owner);
        shapeWidget->tap = m->action;
        m->widget = shapeWidget;
        break;
    }
    case Kind::segments: m->widget = new SegmentsWidget(owner); break;
    case Kind::segment: m->widget = new QWidget(owner); break;  // drawn by its bar; never alone
    case Kind::divider: {
        auto* line = new QFrame(owner);
        // The line runs across the stack: horizontal in a column, vertical in a row.
        line->setFrameShape(place.axis == Axis::vertical ? QFrame::HLine : QFrame::VLine);
        line->setFrameShadow(QFrame::Sunken);
        m->widget = line;
        break;
    }
    case Kind::spacer:
        m->widget = new QWidget(owner);
        // Expands only along the parent's axis, so a spacer in a row pushes its neighbours apart
        // without making the row taller.
        m->widget->setSizePolicy(place.axis == Axis::horizontal ? QSizePolicy::Expanding : QSizePolicy::Minimum,
                                 place.axis == Axis::vertical ? QSizePolicy::Expanding : QSizePolicy::Minimum);
        m->widget->setMinimumSize(0, 0);
        break;
    case Kind::tabView:
        m->tabs = new QTabWidget(owner);
        m->widget = m->tabs;
        break;
    case Kind::textField: {
        m->widget = new QWidget(owner);
        auto* row = boxIn(m->widget, Axis::horizontal);
        m->caption = new QLabel(m->widget);
        m->edit = new QLineEdit(m->widget);
        m->edit->setObjectName(QStringLiteral("fieldEdit"));
        row->addWidget(m->caption);
        row->addWidget(m->edit, 1);
        // textEdited reports the user's typing only; setText() from update() does not come back
        // through here.
        QObject::connect(m->edit, &QLineEdit::textEdited, m->edit, [change = m->textChange](const QString& text) {
            auto run = *change;
            if (run) run(text.toStdString());
        });
        break;
    }
    case Kind::stepper: {
        m->widget = new QWidget(owner);
        auto* row = boxIn(m->widget, Axis::horizontal);
        m->content = new QWidget(m->widget);
        m->content->setObjectName(QStringLiteral("content"));
        m->box = boxIn(m->content, Axis::vertical);
        m->spin = new StepperBox(m->widget);
        // The spin box gets a function holder of its own, as its argument is a number and the
        // shared change callback takes a bool.
        m->spin->change = std::make_shared<std::function<void(std::int64_t)>>();
        row->addWidget(m->content, 1);
        row->addWidget(m->spin);
        break;
    }
    case Kind::picker: {
        m->widget = new QWidget(owner);
        auto* row = boxIn(m->widget, Axis::horizontal);
        m->caption = new QLabel(m->widget);
        m->combo = new QComboBox(m->widget);
        m->combo->setObjectName(QStringLiteral("pickerBox"));
        row->addWidget(m->caption);
        row->addStretch(1);
        row->addWidget(m->combo);
        // activated is sent for a choice by the user and not when update() sets the index. The
        // callback gets the item's data, which is the option's identity, not the title on show.
        QObject::connect(m->combo, &QComboBox::activated, m->combo,
                         [combo = m->combo, change = m->textChange](int index) {
                             auto run = *change;
                             if (run) run(combo->itemData(index).toString().toStdString());
                         });
        break;
    }
    case Kind::disclosureGroup: {
        m->widget = new QWidget(owner);
        auto* column = boxIn(m->widget, Axis::vertical);
        column->setSpacing(4);
        m->disclose = new QToolButton(m->widget);
        m->disclose->setObjectName(QStringLiteral("disclosureButton"));
        m->disclose->setCheckable(true);
        m->disclose->setAutoRaise(true);
        m->disclose->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        m->content = new QWidget(m->widget);
        m->content->setObjectName(QStringLiteral("content"));
        m->box = boxIn(m->content, Axis::vertical);
        column->addWidget(m->disclose, 0, Qt::AlignLeft);
        column->addWidget(m->content);
        QObject::connect(m->disclose, &QToolButton::clicked, m->disclose, [change = m->change](bool on) {
            auto run = *change;
            if (run) run(on);
        });
        break;
    }
    case Kind::scrollView:
        scrolling(*m, owner, 0);
        m->scroll->setFrameShape(QFrame::NoFrame);
        break;
    }
    // A grouped form scrolls within its fixed size.
    if (shape == "form/grouped") {
        // The switch above has already made a plain form widget. Deleting it takes its layout
        // along, and scrolling() then overwrites both the widget and the box pointer, so neither
        // is left pointing at freed memory.
        delete m->widget;
        scrolling(*m, owner, 12);
    }
    // Has to follow the replacement of a grouped form's widget, or the name would be lost with the
    // old one.
    m->widget->setObjectName(QLatin1String(kindName(node.kind)));
    return m;
}

// Applies the properties shared by the kinds of node: font, text colour, size, padding, opacity
// and tooltip. Most are compared with the value remembered in the Mounted first, because setting a
// font, palette or size again makes Qt lay out and repaint. Defaults are put back when a property
// goes away, as the widget may have served a node that had it.
void Renderer::style(Mounted& m, const Node& node) {
    std::string font = text(node, "font");
    bool bold = flag(node, "bold");
    std::string weight = text(node, "weight"), controlSize = text(node, "controlSize");
    // A small button (size "small") is a small control.
    if (controlSize.empty() && node.kind == Kind::button && text(node, "size") == "small") controlSize = "small";
    int points = number(node, "fontSize");
    // Joins the parts that decide the font: a bold "caption" gives "caption+bold". An empty key
    // stands for no font properties, and an empty QFont then lets the parent's font through again.
    std::string fontKey = font + (bold ? "+bold" : "") + (weight.empty() ? "" : "+" + weight) +
                          (points ? "+" + std::to_string(points) : "") + (controlSize.empty() ? "" : "+" + controlSize);
    if (fontKey != m.fontKey) {
        m.fontKey = fontKey;
        m.widget->setFont(fontKey.empty() ? QFont() : fontOf(font, bold, weight, points, controlSize));
    }
    std::string colour = text(node, "foreground");
    if (colour.empty() && text(node, "role") == "destructive") colour = "red";
    if (colour != m.colourKey) {
        m.colourKey = colour;
        QPalette palette;  // sets only the text roles, the rest comes from the parent
        if (QColor c = colourOf(colour); c.isValid()) {
            // The disabled group is left out, so a disabled widget still takes its greyed text
            // from the parent's palette.
            for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
                palette.setColor(QPalette::Active, role, c);
                palette.setColor(QPalette::Inactive, role, c);
            }
        }
        m.widget->setPalette(palette);
    }
    // Padding before a width or height lies inside it; padding after it adds to it. Edge paddings replace the
    // edges they name.
    int width = -1, height = -1;
    std::optional<QMargins> padding;
    // The margins the widget had before any padding. While a padding is in force the live margins
    // already contain it, so the saved ones are used; otherwise going from a padding of 8 to a top
    // padding alone would leave 8 on the other edges.
    const QMargins own = m.padding ? m.margins : m.box ? m.box->contentsMargins() : m.widget->contentsMargins();
    // The order of the properties carries meaning. Width 100 followed by padding 8 gives a fixed
    // width of 116, leaving 100 for the content; padding 8 followed by width 100 stays at 100,
    // with 84 left inside.
    for (const auto& [name, value] : node.properties) {
        if (name == "width") width = number(node, "width", -1);
        if (name == "height") height = number(node, "height", -1);
        if (name == "padding" || name == "paddingHorizontal" || name == "paddingVertical" || name == "paddingLeading" ||
            name == "paddingTop") {
            int p = number(node, name.c_str());
            QMargins set = padding.value_or(name == "padding" ? QMargins() : own);
            if (name == "padding" || name == "paddingHorizontal") set.setLeft(p), set.setRight(p);
            if (name == "padding" || name == "paddingVertical") set.setTop(p), set.setBottom(p);
            if (name == "paddingLeading") set.setLeft(p);
            if (name == "paddingTop") set.setTop(p);
            padding = set;
            if (width >= 0 && (name == "padding" || name == "paddingHorizontal")) width += 2 * p;
            if (height >= 0 && name == "padding") height += 2 * p;
        }
    }
    // The remembered height is also read by the scroll view case of update(), which picks a height
    // itself when this is negative. Going back to -1 lifts the fixed height, and the scroll view
    // then sets its own again, so style() has to run first.
    if (height != m.height) {
        m.height = height;
        if (height >= 0) {
            m.widget->setFixedHeight(height);
        } else {
            m.widget->setMinimumHeight(0);
            m.widget->setMaximumHeight(QWIDGETSIZE_MAX);
        }
    }
    if (width != m.width) {
        m.width = width;
        if (width >= 0) {
            m.widget->setFixedWidth(width);
        } else {
            m.widget->setMinimumWidth(0);
            m.widget->setMaximumWidth(QWIDGETSIZE_MAX);
        }
    }
    if (padding != m.padding) {
        // Saved only on the step from no padding to some, the last moment at which the widget
        // still shows its own margins.
        if (!m.padding) m.margins = m.box ? m.box->contentsMargins() : m.widget->contentsMargins();
        m.padding = padding;
        QMargins margins = padding.value_or(m.margins);
        if (m.box) m.box->setContentsMargins(margins);
        else m.widget->setContentsMargins(margins);
    }
    std::string opacity = text(node, "opacity");
    if (opacity != m.opacityKey) {
        m.opacityKey = opacity;
        if (opacity.empty()) {
            // The widget owns its effect: setting null or a new one deletes the one before.
            m.widget->setGraphicsEffect(nullptr);
        } else {
            auto* effect = new QGraphicsOpacityEffect(m.widget);
            effect->setOpacity(real(opacity, 1));
            m.widget->setGraphicsEffect(effect);
        }
    }
    std::string help = text(node, "help");
    if (help != m.helpKey) {
        m.helpKey = help;
        m.widget->setToolTip(qs(help));
    }
    if (flag(node, "fillWidth") && m.widget->sizePolicy().horizontalPolicy() != QSizePolicy::Expanding)
        m.widget->setSizePolicy(QSizePolicy::Expanding, m.widget->sizePolicy().verticalPolicy());
}

// Brings one widget up to date with its node, whether just created or reused. The node must have
// the shape the widget was made for, since the casts and the part pointers below depend on it.
void Renderer::update(Mounted& m, const Node& node, const Parent& place) {
    QWidget* w = m.widget;
    // The title is kept on the widget as a property because the next build reads it back in
    // children() to find nodes that did not change.
    if (w->property(titleProperty).toString() != qs(node.title)) w->setProperty(titleProperty, qs(node.title));
    // Comes before the switch: the icon size below is measured from the font set here, and the
    // icon's key contains the colour remembered here.
    style(m, node);
    // The two flags have opposite senses, so being equal means they are out of step.
    if (w->isEnabled() == node.disabled) w->setEnabled(!node.disabled);
    QColor tint = colourOf(text(node, "foreground"));
    switch (node.kind) {
    case Kind::vstack:
    case Kind::hstack: {
        auto background = parts(text(node, "background"));
        m.painted->setBackground(tintedColour(background[0]), background.size() > 1 ? real(background[1]) : 0);
        auto border = parts(text(node, "border"));
        m.painted->setBorder(tintedColour(border[0]), border.size() > 1 ? real(border[1]) : 0,
                             border.size() > 2 ? real(border[2]) : 0);
        m.box->setSpacing(number(node, "spacing", 8));
        children(m, itemsOf(node.children),
                 {node.kind == Kind::hstack ? Axis::horizontal : Axis::vertical, text(node, "alignment"),
                  flag(node, "equalWidths")});
        break;
    }
    case Kind::form:
        m.box->setSpacing(12);
        children(m, itemsOf(node.children), {Axis::vertical, "leading"});
        break;
    case Kind::section: {
        auto* group = static_cast<QGroupBox*>(w);
        if (group->title() != shownLiterally(node.title)) group->setTitle(shownLiterally(node.title));
        m.box->setSpacing(8);
        children(m, itemsOf(node.children), {Axis::vertical, "leading"});
        break;
    }
    case Kind::tab:
    case Kind::group:
    case Kind::list:
    case Kind::menuBarExtra:
    case Kind::window:
    case Kind::settings:
        children(m, itemsOf(node.children), {Axis::vertical, "leading"});
        break;
    case Kind::tabView: tabs(m, node); break;
    case Kind::text:
    case Kind::label: {
        int limit = number(node, "lineLimit");
        m.text->setContent(qs(node.title), limit);
        m.text->setAlignment(text(node, "textAlignment") == "center" ? Qt::AlignHCenter | Qt::AlignVCenter
                                                                     : textAlignment(place));
        auto flags = flag(node, "selectable") ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                              : Qt::TextInteractionFlags(Qt::NoTextInteraction);
        if (m.text->textInteractionFlags() != flags) m.text->setTextInteractionFlags(flags);
        if (node.kind == Kind::text) break;
        [[fallthrough]];
    }
    case Kind::image: {
        int size = QFontMetrics(w->font()).height();
        // The key covers all that goes into the pixmap, so a change of font size or colour redraws
        // the icon even when the symbol stays.
        std::string key = node.symbol + "/" + std::to_string(size) + "/" + m.colourKey;
        if (key != m.iconKey) {
            m.iconKey = key;
            m.icon->setPixmap(iconPixmap(node.symbol, size, tint));
        }
        break;
    }
    case Kind::button: {
        auto* button = static_cast<StyledButton*>(w);
        if (button->text() != shownLiterally(node.title)) button->setText(shownLiterally(node.title));
        button->setStyle(text(node, "buttonStyle"), text(node, "controlSize"));
        // Only a button made as "button/content" has a box; a plain one shows its title alone.
        if (m.box) children(m, itemsOf(node.children), {Axis::vertical, "leading"});
        *m.action = node.action;
        std::string keys = text(node, "shortcut");
        if (keys != m.shortcut) {
            m.shortcut = keys;
            button->setShortcut(keys.empty() ? QKeySequence() : keysOf(keys));
        }
        break;
    }
    case Kind::toggle: {
        auto* box = static_cast<QCheckBox*>(w);
        // A hidden label disappears from view only; the title is still given as the accessible
        // name below.
        QString title = flag(node, "labelHidden") ? QString() : qs(node.title);
        if (box->text() != title) box->setText(title);
        if (box->accessibleName() != qs(node.title)) box->setAccessibleName(qs(node.title));
        // The box flips itself when clicked, before the program has agreed. The node's state has
        // the last word: if the rebuilt node still says off, the box goes back to off here.
        if (box->isChecked() != node.isOn) {
            QSignalBlocker quiet(box);
            box->setChecked(node.isOn);
        }
        if (auto* sw = dynamic_cast<SwitchBox*>(box)) sw->setMini(text(node, "size") == "mini");
        *m.change = node.onChange;
        break;
    }
    case Kind::progress: {
        bool small = text(node, "size") == "small";
        if (small) w->setFixedSize(64, 8);
        if (m.shape == "progress/bar") {
            auto* bar = static_cast<QProgressBar*>(w);
            // The total is kept from being negative so that the limits given to clamp are in
            // order. With a total of 10, a value of 7.6 shows as 8 and one of 12 as 10. The range
            // is set before the value because a progress bar ignores a value outside its range.
            int total = std::max(0, int(std::lround(real(text(node, "total")))));
            int value = std::clamp(int(std::lround(real(text(node, "value")))), 0, total);
            if (bar->maximum() != total) bar->setRange(0, total);
            if (bar->value() != value) bar->setValue(value);
            QColor tintColour = colourOf(text(node, "tint"));
            QPalette palette;
            if (tintColour.isValid())
                for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
                    palette.setColor(group, QPalette::Highlight, tintColour);
            // With no tint the fresh palette holds the default highlight, so this comparison also
            // restores the bar after a tint goes away.
            if (bar->palette().color(QPalette::Highlight) != palette.color(QPalette::Highlight)) bar->setPalette(palette);
            // Scaled about its centre: a lower bar, the same width.
            int height = std::max(1, int(std::lround(barHeight * real(text(node, "scaleY"), 1))));
            if (bar->height() != height || bar->minimumHeight() != height) bar->setFixedHeight(height);
        }
        break;
    }
    case Kind::shape: {
        std::string form = text(node, "shape");
        auto frame = text(node, "frame");
        auto x = frame.find('x');
        // A frame is "width x height" without spaces: "80x40" gives 80 and 40, "20" gives width 20
        // and height 0, and "fullx6" gives width -1 and height 6. The last form is also the one
        // stretches() gives the free width of a row.
        int width = frame.rfind("full", 0) == 0 ? -1 : number(node, "frame");
        if (width >= 0 && x != std::string::npos) width = int(real(frame.substr(0, x)));
        int height = x == std::string::npos ? 0 : int(real(frame.substr(x + 1)));
        auto stroke = parts(text(node, "stroke"));
        static_cast<ShapeWidget*>(w)->setShape(
            form == "capsule" ? ShapeWidget::Form::capsule
            : form == "roundedRectangle" ? ShapeWidget::Form::roundedRectangle
                                         : ShapeWidget::Form::circle,
            number(node, "radius"), tintedColour(text(node, "fill")), colourOf(stroke[0]),
            stroke.size() > 1 ? real(stroke[1]) : 0, width, height);
        *m.action = node.action;
        w->setCursor(flag(node, "onTap") ? Qt::PointingHandCursor : Qt::ArrowCursor);
        break;
    }
    case Kind::segments: {
        std::vector<SegmentsWidget::Segment> segments;
        // Segments are drawn by the bar, so they become plain data here and are not mounted as
        // widgets; children of other kinds are passed over.
        for (const auto& child : node.children)
            if (child.kind == Kind::segment)
                segments.push_back({real(text(child, "fraction")), colourOf(text(child, "color"))});
        QColor track = colourOf("secondary");
        track.setAlphaF(0.2f);
        static_cast<SegmentsWidget*>(w)->setSegments(std::move(segments), number(node, "height", 6),
                                                     number(node, "spacing", 4), track);
        break;
    }
    case Kind::segment:
    case Kind::sheet: break;
    case Kind::grid: {
        auto* grid = static_cast<GridWidget*>(w);
        grid->setColumns(number(node, "columns", 1), number(node, "minimumWidth"), number(node, "columnSpacing"),
                         number(node, "rowSpacing"));
        // A grid has no box, so children() creates and updates the cells but places none of them.
        // The list built next passes them on in node order, and it has to come after, since cells
        // may have been replaced.
        children(m, itemsOf(node.children), {Axis::horizontal, "center"});
        std::vector<QWidget*> cells;
        for (const auto& child : m.children) cells.push_back(child->widget);
        grid->setItems(std::move(cells));
        break;
    }
    case Kind::divider:
    case Kind::spacer: break;
    case Kind::textField: {
        // A placeholder field shows its title inside itself instead of before it.
        const bool inside = flag(node, "placeholder");
        const QString caption = inside ? QString() : qs(node.title);
        if (m.caption->text() != caption) m.caption->setText(caption);
        m.caption->setVisible(!inside);
        if (m.edit->placeholderText() != (inside ? qs(node.title) : QString()))
            m.edit->setPlaceholderText(inside ? qs(node.title) : QString());
        // Set only when it differs, because setText() moves the cursor to the end. When the user
        // types and the rebuilt node carries the same text back, the field is left alone and the
        // cursor stays where it was.
        if (m.edit->text() != qs(node.value)) m.edit->setText(qs(node.value));
        if (m.edit->accessibleName() != qs(node.title)) m.edit->setAccessibleName(qs(node.title));
        m.edit->setFrame(text(node, "style") == "roundedBorder");
        *m.textChange = node.onText;
        break;
    }
    case Kind::stepper:
        m.box->setSpacing(0);
        children(m, itemsOf(node.children), {Axis::vertical, "leading"});
        if (m.spin->accessibleName() != qs(node.title)) m.spin->setAccessibleName(qs(node.title));
        *m.spin->change = node.onStep;
        m.spin->display(node);
        break;
    case Kind::picker: {
        if (m.caption->text() != qs(node.title)) m.caption->setText(qs(node.title));
        std::string options;
        // Identity and title of the options in order, with separators, so that a change in either
        // refills the list; otherwise the items stay as they are.
        for (const auto& option : node.children) options += option.identity + '\x1f' + option.title + '\x1e';
        QSignalBlocker quiet(m.combo);
        if (options != m.optionsKey) {
            m.optionsKey = options;
            m.combo->clear();
            for (const auto& option : node.children) m.combo->addItem(qs(option.title), qs(option.identity));
        }
        // Looks the value up among the identities stored as item data. If no option has it the
        // index is -1 and the box shows no selection.
        int at = m.combo->findData(qs(node.value));
        if (m.combo->currentIndex() != at) m.combo->setCurrentIndex(at);
        if (m.combo->accessibleName() != qs(node.title)) m.combo->setAccessibleName(qs(node.title));
        *m.textChange = node.onText;
        break;
    }
    case Kind::disclosureGroup: {
        if (m.disclose->text() != shownLiterally(node.title)) m.disclose->setText(shownLiterally(node.title));
        // The button toggles itself on a click; this puts it back if the node did not follow.
        // setChecked() does not emit clicked, so the callback is not run again.
        if (m.disclose->isChecked() != node.isOn) m.disclose->setChecked(node.isOn);
        m.disclose->setArrowType(node.isOn ? Qt::DownArrow : Qt::RightArrow);
        *m.change = node.onChange;
        children(m, itemsOf(node.children), {Axis::vertical, "leading"});
        // The content is kept up to date while closed and merely hidden, so opening the group does
        // not have to build it.
        m.content->setVisible(node.isOn);
        break;
    }
    case Kind::scrollView: {
        children(m, itemsOf(node.children), {Axis::vertical, "leading"});
        const bool indicators = flag(node, "indicators");
        m.scroll->setVerticalScrollBarPolicy(indicators ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        m.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The key holds at least the "/", so it differs from the empty initial key and the first
        // build always sets the fill of both parts, even for a node without a background.
        std::string background = text(node, "background") + "/" + text(node, "cornerRadius");
        if (background != m.backgroundKey) {
            m.backgroundKey = background;
            const bool filled = text(node, "background") == "textBackground";
            QPalette palette;
            if (filled) palette.setColor(QPalette::Window, QApplication::palette().color(QPalette::Base));
            // The viewport and the content lie over each other, so both need the same fill or the
            // upper one would hide the colour.
            for (QWidget* part : {m.scroll->viewport(), m.content}) {
                part->setAutoFillBackground(filled);
                part->setPalette(palette);
            }
            m.scroll->setCornerRadius(number(node, "cornerRadius"));
        }
        // Without a height of its own it is as tall as its content, up to its cap.
        if (m.height < 0) {
            // Measured after children() above, because the content's size hint depends on what was
            // just put in. Content of 300 with a cap of 200 gives 200; content of 120 gives 120
            // and nothing to scroll.
            int wanted = m.content->sizeHint().height() + 2 * m.scroll->frameWidth();
            int cap = number(node, "maxHeight", -1);
            if (cap >= 0) wanted = std::min(wanted, cap);
            if (m.scroll->minimumHeight() != wanted || m.scroll->maximumHeight() != wanted)
                m.scroll->setFixedHeight(wanted);
        }
        break;
    }
    }
}

// Tab pages have a matching of their own, simpler than children(): a page is reused only if the
// page at the same position had the same identity, and two without identity count as the same. The
// tab widget holds the pages, so tabs are inserted and moved through it and not through a layout.
void Renderer::tabs(Mounted& m, const Node& node) {
    std::vector<Item> items;
    for (const auto& item : itemsOf(node.children))
        if (item.node->kind == Kind::tab) items.push_back(item);
    auto old = std::move(m.children);
    m.children.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Node& tab = *items[i].node;
        std::unique_ptr<Mounted> page;
        if (i < old.size() && old[i] && old[i]->identity == items[i].identity) page = std::move(old[i]);
        if (!page) {
            page = create(tab, "tab", {}, m.tabs);
            // Added while the page is empty; children() inserts widgets by index from 0, so this
            // expanding item stays behind them.
            roomBelow(page->box);
            m.tabs->insertTab(int(i), page->widget, QString());
        }
        page->identity = items[i].identity;
        update(*page, tab, {});
        // A page's content stands 12 points in, but a grouped form alone fills the page: it has margins of its own.
        auto content = itemsOf(tab.children);
        const bool filled = content.size() == 1 && shapeOf(*content.front().node, Axis::vertical) == "form/grouped";
        const QMargins margins = filled ? QMargins() : QMargins(12, 12, 12, 12);
        // Comes after update(), whose style() may have touched the margins, so the page's own
        // inset is what remains.
        if (page->box->contentsMargins() != margins) page->box->setContentsMargins(margins);
        int at = m.tabs->indexOf(page->widget);
        // A new page is inserted before old ones not yet removed, which shifts the pages kept.
        // From A, B to X, B: inserting X gives X, A, B, then B is found at 2 and moved to 1,
        // leaving A at the end for the loop below.
        if (at != int(i)) m.tabs->tabBar()->moveTab(at, int(i));
        if (m.tabs->tabText(int(i)) != qs(tab.title)) m.tabs->setTabText(int(i), qs(tab.title));
        if (page->iconKey != tab.symbol) {
            page->iconKey = tab.symbol;
            m.tabs->setTabIcon(int(i), tab.symbol.empty() ? QIcon() : symbolIcon(tab.symbol));
        }
        m.children.push_back(std::move(page));
    }
    // What is left was not reused. removeTab() takes a page out without deleting it, and the
    // deletion is put off because a widget on that page may be the one whose signal is running.
    for (auto& page : old) {
        if (!page) continue;
        m.tabs->removeTab(m.tabs->indexOf(page->widget));
        page->widget->deleteLater();
    }
}

// What match() compares. Keeping it apart from Mounted and Node lets old widgets and new nodes be
// described alike.
struct Key {
    std::string shape, identity;
    QString title;
};

// Which old widget each new node takes (none: a new one). An identified node takes the widget of its identity
// wherever it was. The others keep their order: first the longest run of nodes whose shape and title are
// unchanged is matched, then each node left takes the first free widget of its shape between its matched
// neighbours. So a line appearing or going away leaves the widgets around it in place, with their focus and
// text selection.
std::vector<std::optional<std::size_t>> match(const std::vector<Key>& old, const std::vector<Key>& now) {
    std::vector<std::optional<std::size_t>> taken(now.size());
    std::vector<bool> used(old.size());
    // Shape must agree as well as identity, since a widget of another shape cannot be reused. With
    // duplicate identities the first free widget is taken, and a widget is given away once only.
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (now[i].identity.empty()) continue;
        for (std::size_t j = 0; j < old.size(); ++j)
            if (!used[j] && old[j].shape == now[i].shape && old[j].identity == now[i].identity) {
                taken[i] = j;
                used[j] = true;
                break;
            }
    }
    auto plain = [](const std::vector<Key>& keys, std::size_t i) { return keys[i].identity.empty(); };
    std::size_t n = now.size(), m = old.size();
    // Each entry is the length of the longest common sequence, gaps allowed, between the new nodes
    // from i on and the old widgets from j on. It is filled from the end, with the extra row and
    // column of zeros as the base. Identified entries never count as the same here. Time and
    // memory grow with the product of the two lengths.
    std::vector<std::vector<unsigned>> common(n + 1, std::vector<unsigned>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;) {
            bool same = plain(now, i) && plain(old, j) && now[i].shape == old[j].shape && now[i].title == old[j].title;
            common[i][j] = same ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
        }
    // Walks the table forward and takes the matches it promises. Old A, B, C and new A, C: A
    // matches A; then C against B finds more by skipping the old one (1 against 0), and C matches
    // C. B stays free and is discarded by the caller.
    for (std::size_t i = 0, j = 0; i < n && j < m;) {
        bool same = plain(now, i) && plain(old, j) && now[i].shape == old[j].shape && now[i].title == old[j].title;
        if (same && common[i][j] == common[i + 1][j + 1] + 1) {
            taken[i] = j;
            used[j] = true;
            ++i, ++j;
        } else if (common[i + 1][j] >= common[i][j + 1]) {
            ++i;
        } else {
            ++j;
        }
    }
    // Handles nodes whose title changed. Old "A", "Count 1", "B" and new "A", "Count 2", "B", all
    // texts: the outer two are matched already, so the search for the middle one runs from 1 up to
    // 2 and takes the old "Count 1", which then only gets a new text.
    std::size_t from = 0;  // just after the old widget of the last plain node matched
    for (std::size_t i = 0; i < n; ++i) {
        if (!plain(now, i)) continue;
        if (taken[i]) {
            from = *taken[i] + 1;
            continue;
        }
        // The next matched plain node sets the bound; without one the search may go to the end.
        // Staying between the neighbours keeps the matches in order, so widgets do not have to
        // change places in the layout.
        std::size_t until = m;
        for (std::size_t k = i + 1; k < n; ++k)
            if (plain(now, k) && taken[k]) {
                until = *taken[k];
                break;
            }
        for (std::size_t j = from; j < until; ++j)
            if (!used[j] && plain(old, j) && old[j].shape == now[i].shape) {
                taken[i] = j;
                used[j] = true;
                from = j + 1;
                break;
            }
    }
    return taken;
}

// Makes the parent's widgets agree with the items in three steps: pair and update, discard what is
// left over, then set the layout. On return the parent's children stand in the order of the items,
// one for each, and the layout's first positions hold their widgets.
void Renderer::children(Mounted& parent, const std::vector<Item>& items, const Parent& place) {
    auto old = std::move(parent.children);
    parent.children.clear();
    std::vector<Key> before, after;
    // The titles come from the property update() stored at the last build, so this has to be read
    // before any widget is updated.
    for (const auto& m : old) before.push_back({m->shape, m->identity, m->widget->property(titleProperty).toString()});
    for (const auto& item : items)
        after.push_back({shapeOf(*item.node, place.axis), item.identity, qs(item.node->title)});
    auto taken = match(before, after);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A new widget is created under the parent's outer widget. Where the box belongs to an
        // inner one, such as a scroll area's content, inserting it into the box gives it the right
        // Qt parent.
        std::unique_ptr<Mounted> m = taken[i] ? std::move(old[*taken[i]]) : create(*items[i].node, after[i].shape, place, parent.widget);
        m->identity = items[i].identity;
        update(*m, *items[i].node, place);
        parent.children.push_back(std::move(m));
    }
    // Before the placing below: discarding takes widgets out of the layout, so those that stay
    // close up and more of them are already at their index.
    for (auto& m : old)
        if (m) discard(std::move(m));
    // The layout in the order of the nodes; a widget already in place is left alone (it keeps its focus). A
    // grid places its cells itself.
    for (std::size_t i = 0; parent.box && i < items.size(); ++i) {
        QWidget* w = parent.children[i]->widget;
        // In a row of equal widths every child takes one share, whatever its own size.
        if (place.equalWidths && w->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored)
            w->setSizePolicy(QSizePolicy::Ignored, w->sizePolicy().verticalPolicy());
        Qt::Alignment alignment = placement(*items[i].node, place);
        int at = parent.box->indexOf(w);
        // Positions before i are already settled, so inserting at i is right for new widgets
        // (index -1) and for ones found further back. It also keeps a trailing expanding item
        // behind the widgets.
        if (at != int(i)) {
            if (at >= 0) parent.box->removeWidget(w);
            parent.box->insertWidget(int(i), w, 0, alignment);
        } else if (parent.box->itemAt(int(i))->alignment() != alignment) {
            parent.box->setAlignment(w, alignment);
        }
        // Only rows share out width by stretch; in a column the value is put back to 0.
        int stretch = place.axis == Axis::horizontal && (place.equalWidths || stretches(*items[i].node)) ? 1 : 0;
        if (parent.box->stretch(int(i)) != stretch) parent.box->setStretch(int(i), stretch);
    }
}

// A presented sheet: a dialog, window-modal to the window of the view, sized to its content. Escape and the
// close button only ask for the dismissal; the next build takes the dialog away.
class SheetDialog final : public QDialog {
public:
    SheetDialog(QWidget* parent, std::shared_ptr<Action> dismiss) : QDialog(parent), dismiss_(std::move(dismiss)) {
        setObjectName(QStringLiteral("sheet"));
        setWindowModality(Qt::WindowModal);
        // Lets the dialog act as a mounted parent, so Renderer::children() can fill it like any
        // stack.
        content.widget = this;
        content.box = boxIn(this, Axis::vertical);
        // The dialog follows its content's size at each build and cannot be resized by the user.
        content.box->setSizeConstraint(QLayout::SetFixedSize);
    }
    // QDialog sends both Escape and the close button here. The base class is not called, so the
    // dialog stays open until the host stops presenting the sheet; the action is copied because
    // running it may replace it.
    void reject() override {
        Action run = *dismiss_;
        if (run) run();
    }
    Mounted content;
    std::string identity;

private:
    std::shared_ptr<Action> dismiss_;
};

}  // namespace

struct RenderedView::Impl {
    Host& host;
    // Becomes null if the Qt parent deletes the widget before the view is gone; render() then does
    // nothing.
    QPointer<QWidget> root;
    bool owned;
    Mounted top;
    Renderer renderer;
    Subscription rebuilt;
    // One holder for whichever sheet is open: the dialog keeps the pointer, and each build puts
    // the presented node's current action into it.
    std::shared_ptr<Action> dismiss = std::make_shared<Action>();
    QPointer<SheetDialog> sheet;  // a child of the view's window, which may go first

    void render() {
        if (!root) return;
        std::vector<Item> items;
        flatten(host.tree(), host.tree().identity, items);
        renderer.children(top, items, {Axis::vertical, "leading"});
        const Node* presented = host.presentedSheet();
        // A sheet with the same identity is kept and updated in place, while another identity or
        // none takes the open dialog away. Clearing the pointer right after makes a replacement
        // count as appearing in this same pass.
        if (!presented || (sheet && sheet->identity != presented->identity)) {
            if (sheet) sheet->deleteLater();  // its button's click may be running
            sheet = nullptr;
        }
        if (!presented) return;
        *dismiss = presented->action;
        bool appearing = !sheet;
        if (appearing) {
            sheet = new SheetDialog(root->window(), dismiss);
            sheet->identity = presented->identity;
        }
        // Filled before it is shown, so that the dialog opens at the size of its content.
        renderer.children(sheet->content, itemsOf(presented->children), {Axis::vertical, "leading"});
        if (appearing) sheet->show();
    }
};

RenderedView::RenderedView(Host& host, QWidget* parent)
    : impl_(std::make_unique<Impl>(Impl{host, new QWidget(parent), parent == nullptr, {}, {}, {}, std::make_shared<Action>(), {}})) {
    // Makes the root a mounted parent by hand, as it has no node of its own; the widget and the
    // box must be set before the first render.
    impl_->top.widget = impl_->root;
    impl_->top.box = boxIn(impl_->root, Axis::vertical);
    impl_->top.box->setSpacing(0);
    roomBelow(impl_->top.box);
    impl_->root->setObjectName(QStringLiteral("root"));
    impl_->render();
    // Subscribes only after the first render. The callback holds a plain pointer to the
    // implementation, so the subscription must end before that does, as the destructor sees to.
    impl_->rebuilt = host.onRebuilt([impl = impl_.get()] { impl->render(); });
}

// The subscription goes first, so no rebuild can reach a view that is being taken down. The dialog
// is a child of the window and not of the root, so it is deleted here; if the window went first
// its pointer is null and the delete does nothing. The root is deleted only when it was made
// without a parent, otherwise it is left to that parent.
RenderedView::~RenderedView() {
    impl_->rebuilt.reset();
    delete impl_->sheet.data();
    if (impl_->owned) delete impl_->root.data();
}

QWidget* RenderedView::widget() const { return impl_->root; }

// Null while no sheet is presented.
QWidget* RenderedView::sheet() const { return impl_->sheet.data(); }

QColor colour(const std::string& value) { return tintedColour(value); }

}  // namespace platform::ui::qt
