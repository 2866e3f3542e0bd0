/*
 * Walks a tree of nodes and the laid-out widgets side by side and records each difference it finds
 * as a line of text. The entry point flattens the tree into the nodes expected to have a widget,
 * pairs them by position with the widgets under the root, and hands both lists to one Comparison.
 * That object checks a pair, then pairs up the children the same way, so control alternates
 * between its two recursive methods while the path grows and the list of problems is shared. The
 * lookup by kind and title at the end is independent of the comparison.
 */
#include "Platform/UI/Qt/testing/Mirror.hpp"

#include <cmath>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>

#include "Platform/UI/Qt/Renderer.hpp"
#include "Platform/UI/Qt/Widgets.hpp"

namespace platform::ui::qt::testing {

namespace {

// Kinds that get no widget of their own: their children stand in their place among the parent's
// widgets.
bool gathers(Kind kind) {
    return kind == Kind::group || kind == Kind::list || kind == Kind::menuBarExtra || kind == Kind::window ||
           kind == Kind::settings;
}

// Depth first, so the output keeps the order in which widgets are expected. Children A and
// group(B, C) come out as A, B, C. The empty test comes first, so an empty node is dropped
// together with whatever lies below it.
void shownNodes(const Node& node, std::vector<const Node*>& out) {
    if (isEmpty(node)) return;
    if (!gathers(node.kind)) return out.push_back(&node);
    for (const auto& child : node.children) shownNodes(child, out);
}

// Starts from the children, so the node itself is never in the result, even if it is of a
// gathering kind.
std::vector<const Node*> shownChildren(const Node& node) {
    std::vector<const Node*> out;
    for (const auto& child : node.children) shownNodes(child, out);
    return out;
}

// Where a widget's children are laid out: a scroll area's content, a control's "content" part, else the
// widget itself.
QWidget* contentOf(QWidget* widget) {
    if (auto* scroll = qobject_cast<QScrollArea*>(widget)) return scroll->widget();
    // Direct children only: a deeper search could return the content part of a control nested
    // inside this one.
    if (auto* content = widget->findChild<QWidget*>(QStringLiteral("content"), Qt::FindDirectChildrenOnly))
        return content;
    return widget;
}

// Widgets in layout order, which the pairing by index relies on. Items without a widget, such as
// spacers, are skipped, and a container without a layout yields an empty list.
std::vector<QWidget*> laidOut(QWidget* container) {
    container = contentOf(container);
    std::vector<QWidget*> out;
    if (auto* layout = container->layout())
        for (int i = 0; i < layout->count(); ++i)
            if (auto* w = layout->itemAt(i)->widget()) out.push_back(w);
    return out;
}

// The text as shown: whole, or cut and ended with "…".
bool shows(const QString& shown, const std::string& title) {
    // Both sides have runs of white space collapsed, so line breaks and double spaces don't count
    // as differences.
    QString full = QString::fromStdString(title).simplified();
    QString seen = shown.simplified();
    if (seen == full) return true;
    // For the title "Battery level", "Batt…" passes and so does "Battery …", as the space before
    // the mark is trimmed. A lone "…" is refused, because the empty text before it would be a
    // prefix of every title.
    return seen.endsWith(QChar(0x2026)) && seen.size() > 1 && full.startsWith(seen.chopped(1).trimmed());
}

// A button's, group box's or tool button's title without the doubling that shows "&" as it is.
std::string literal(const QString& title) {
    // Works on a copy, as replace changes the string in place. "Save && Quit" becomes "Save &
    // Quit"; a single "&" stays as it is.
    return QString(title).replace(QStringLiteral("&&"), QStringLiteral("&")).toStdString();
}

class Comparison {
public:
    std::vector<std::string> problems;

    // Pairs by index, so differing counts are reported once and the subtree is left: after a
    // missing widget, the later pairs would only produce misleading differences.
    void nodes(const std::vector<const Node*>& nodes, const std::vector<QWidget*>& widgets, const std::string& at) {
        if (widgets.size() != nodes.size()) {
            problems.push_back(at + ": " + std::to_string(nodes.size()) + " nodes but " +
                               std::to_string(widgets.size()) + " widgets");
            return;
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) node(*nodes[i], widgets[i], at);
    }

private:
    // The message is built before the call even when the check holds, so callers guard against
    // null pointers in the message as well as in the condition.
    void check(bool holds, const std::string& at, const std::string& what) {
        if (!holds) problems.push_back(at + ": " + what);
    }

    void node(const Node& node, QWidget* w, const std::string& where) {
        std::string at = where + "/" + kindName(node.kind) + (node.title.empty() ? "" : " \"" + node.title + "\"");
        // The object name carries the kind. The static casts below depend on this match, hence the
        // return.
        if (w->objectName().toStdString() != kindName(node.kind)) {
            problems.push_back(at + ": shown as " + w->objectName().toStdString());
            return;
        }
        // The message names the state found, the opposite of the one the node asks for.
        check(w->isEnabled() == !node.disabled, at, node.disabled ? "enabled" : "disabled");
        if (const std::string* width = node.property("width"))
            check(w->width() == std::stoi(*width), at, "width " + std::to_string(w->width()));
        if (const std::string* padding = node.property("padding")) {
            int p = std::stoi(*padding);
            QWidget* inner = contentOf(w);
            check(inner->layout() && inner->layout()->contentsMargins() == QMargins(p, p, p, p), at, "margins differ");
        }
        const std::string* help = node.property("help");
        check(w->toolTip().toStdString() == (help ? *help : std::string()), at, "tool tip \"" + w->toolTip().toStdString() + "\"");
        switch (node.kind) {
        case Kind::vstack:
        case Kind::hstack: {
            auto* box = dynamic_cast<Box*>(w);
            const std::string* background = node.property("background");
            // Only the part before "/" is the colour; without a "/" find gives npos and substr
            // keeps the whole text. No property means an invalid colour, which is what a Box
            // without a background holds.
            QColor expected = background ? colour(background->substr(0, background->find('/'))) : QColor();
            check(box && box->background() == expected, at, "background differs");
            break;
        }
        case Kind::shape: {
            auto* shape = dynamic_cast<ShapeWidget*>(w);
            const std::string* fill = node.property("fill");
            const std::string* form = node.property("shape");
            check(shape && shape->fill() == (fill ? colour(*fill) : QColor()), at, "fill differs");
            auto expected = *form == "capsule"            ? ShapeWidget::Form::capsule
                            : *form == "roundedRectangle" ? ShapeWidget::Form::roundedRectangle
                                                          : ShapeWidget::Form::circle;
            check(shape && shape->form() == expected, at, "another shape");
            // A frame that starts with "full" has no fixed size to compare. Others are compared as
            // text, width then height, as in "12x8".
            if (const std::string* frame = node.property("frame"); frame && frame->rfind("full", 0) != 0)
                check(std::to_string(w->width()) + "x" + std::to_string(w->height()) == *frame, at,
                      "sized " + std::to_string(w->width()) + "x" + std::to_string(w->height()));
            break;
        }
        case Kind::segments: {
            auto* bar = dynamic_cast<SegmentsWidget*>(w);
            if (!bar || bar->segments().size() != node.children.size()) {
                problems.push_back(at + ": another number of segments");
                break;
            }
            for (std::size_t i = 0; i < node.children.size(); ++i) {
                const Node& segment = node.children[i];
                // Compared as text, so decimal has to write the fraction just as the property
                // does.
                check(decimal(bar->segments()[i].fraction) == *segment.property("fraction"), at,
                      "segment " + std::to_string(i) + " filled " + decimal(bar->segments()[i].fraction));
                check(bar->segments()[i].colour == colour(*segment.property("color")), at,
                      "segment " + std::to_string(i) + " in another colour");
            }
            break;
        }
        case Kind::progress: {
            const std::string* style = node.property("style");
            if (!style || *style != "bar") break;
            auto* bar = static_cast<QProgressBar*>(w);
            check(bar->maximum() == std::stoi(*node.property("total")), at, "total " + std::to_string(bar->maximum()));
            // The bar holds whole numbers, so the node's value is rounded to the nearest: 41.6 is
            // expected as 42.
            check(bar->value() == int(std::lround(std::stod(*node.property("value")))), at,
                  "value " + std::to_string(bar->value()));
            if (const std::string* tint = node.property("tint"))
                check(bar->palette().color(QPalette::Highlight) == colour(*tint), at, "tinted differently");
            break;
        }
        case Kind::text: {
            QString shown = static_cast<QLabel*>(w)->text();
            check(shows(shown, node.title), at, "shows \"" + shown.toStdString() + "\"");
            break;
        }
        case Kind::label: {
            auto* text = w->findChild<QLabel*>(QStringLiteral("labelText"));
            check(text && shows(text->text(), node.title), at,
                  "shows \"" + (text ? text->text().toStdString() : std::string()) + "\"");
            break;
        }
        case Kind::button: {
            QString shown = static_cast<QPushButton*>(w)->text();
            check(literal(shown) == node.title, at, "shows \"" + shown.toStdString() + "\"");
            const std::string* style = node.property("buttonStyle");
            auto* styled = dynamic_cast<StyledButton*>(w);
            // A node without a style expects an empty one. A button still at its initial "-" was
            // never given a style and is reported.
            check(styled && styled->buttonStyle() == (style ? *style : std::string()), at, "in another style");
            break;
        }
        case Kind::toggle: {
            auto* box = static_cast<QCheckBox*>(w);
            check(box->accessibleName().toStdString() == node.title, at, "named " + box->accessibleName().toStdString());
            // The title is expected as the accessible name in either case; this checks that it is
            // also visible unless the node hides it.
            check(box->text().isEmpty() == (node.property("labelHidden") != nullptr), at, "title shown or hidden wrongly");
            check(box->isChecked() == node.isOn, at, box->isChecked() ? "on" : "off");
            break;
        }
        case Kind::section:
            check(literal(static_cast<QGroupBox*>(w)->title()) == node.title, at, "titled differently");
            break;
        case Kind::textField: {
            auto* edit = w->findChild<QLineEdit*>(QStringLiteral("fieldEdit"));
            check(edit && edit->text().toStdString() == node.value, at,
                  "holds \"" + (edit ? edit->text().toStdString() : std::string()) + "\"");
            // The property's presence alone decides whether the title is expected inside the
            // field; its value isn't read.
            const bool inside = node.property("placeholder") != nullptr;
            check(edit && edit->placeholderText().toStdString() == (inside ? node.title : std::string()), at,
                  "placeholder \"" + (edit ? edit->placeholderText().toStdString() : std::string()) + "\"");
            break;
        }
        case Kind::stepper: {
            auto* spin = w->findChild<QSpinBox*>(QStringLiteral("stepperBox"));
            check(spin && spin->value() == node.number, at, "shows " + (spin ? spin->text().toStdString() : std::string()));
            break;
        }
        case Kind::picker: {
            auto* combo = w->findChild<QComboBox*>(QStringLiteral("pickerBox"));
            // Stays empty when no option has the node's value, so the combo box must then show no
            // text. If several match, the last one counts.
            std::string selected;
            for (const auto& option : node.children)
                if (option.identity == node.value) selected = option.title;
            check(combo && combo->count() == int(node.children.size()) && combo->currentText().toStdString() == selected,
                  at, "picks \"" + (combo ? combo->currentText().toStdString() : std::string()) + "\"");
            break;
        }
        case Kind::disclosureGroup: {
            auto* button = w->findChild<QToolButton*>(QStringLiteral("disclosureButton"));
            check(button && literal(button->text()) == node.title && button->isChecked() == node.isOn, at,
                  node.isOn ? "collapsed" : "expanded");
            // Visibility relative to the control itself, so the result holds even while an
            // ancestor is hidden, as on a tab page that isn't current.
            check(contentOf(w)->isVisibleTo(w) == node.isOn, at, "content shown or hidden wrongly");
            break;
        }
        case Kind::tabView: {
            auto* tabs = static_cast<QTabWidget*>(w);
            auto pages = shownChildren(node);
            if (std::size_t(tabs->count()) != pages.size()) {
                problems.push_back(at + ": " + std::to_string(tabs->count()) + " tabs");
                return;
            }
            for (std::size_t i = 0; i < pages.size(); ++i) {
                check(tabs->tabText(int(i)).toStdString() == pages[i]->title, at, "tab " + std::to_string(i) + " titled differently");
                check(pages[i]->symbol.empty() || !tabs->tabIcon(int(i)).isNull(), at, "tab " + std::to_string(i) + " without icon");
                // The pages are compared here, through the tab widget, which is why this case
                // returns instead of reaching the layout walk below. The parameter hides the
                // method's name, hence this->.
                this->node(*pages[i], tabs->widget(int(i)), at);
            }
            return;
        }
        default: break;
        }
        // Kinds whose children are widgets in a layout. The children of a picker or of segments
        // are data of one widget and were compared above; a button counts only when it has
        // content.
        bool container = node.kind == Kind::vstack || node.kind == Kind::hstack || node.kind == Kind::form ||
                         node.kind == Kind::section || node.kind == Kind::tab || node.kind == Kind::grid ||
                         (node.kind == Kind::button && !node.children.empty()) || node.kind == Kind::stepper ||
                         node.kind == Kind::disclosureGroup || node.kind == Kind::scrollView;
        if (container) nodes(shownChildren(node), laidOut(w), at);
    }
};

}  // namespace

::testing::AssertionResult mirrors(const Node& tree, QWidget* root) {
    // A root of a gathering kind may yield several top nodes, or none.
    std::vector<const Node*> top;
    shownNodes(tree, top);
    Comparison comparison;
    comparison.nodes(top, laidOut(root), "");
    if (comparison.problems.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "the widgets differ from the nodes:";
    for (const auto& problem : comparison.problems) failure << "\n  " << problem;
    return failure;
}

// The first match among the descendants, not root itself. Hidden widgets are passed over, so
// nothing is found before the window is shown. The title comes from a property on the widget, not
// from its displayed text, which may be cut.
QWidget* findWidget(QWidget* root, Kind kind, const std::string& title) {
    for (auto* w : root->findChildren<QWidget*>(QString::fromLatin1(kindName(kind))))
        if (w->isVisible() && w->property(titleProperty).toString().toStdString() == title) return w;
    return nullptr;
}

}  // namespace platform::ui::qt::testing
