#pragma once
// The declarative view tree: a view function returns a Node built from the functions below, with modifiers
// chained on it (Text("Quit").font(Font::headline)). A node keeps its properties in the order they were set,
// which is also the order of the text dump. Symbols keep their system names; the renderer maps them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::ui {

enum class Kind {
    vstack, hstack, text, label, image, button, toggle, progress, divider, spacer, form, section, tabView,
    tab, list, group, menuBarExtra, window, settings,
    shape, segments, segment,
    grid, sheet,
    textField, stepper, picker, disclosureGroup, scrollView,
};
const char* kindName(Kind kind);

enum class Alignment { leading, center, trailing, top, bottom };
enum class Font { headline, title3, caption, caption2, body, callout, title2, largeTitle, system, monospaced };
enum class Color { secondary, red, blue, green, orange, accent, purple, pink, cyan, primary, white, quaternary, tertiary };
enum class Weight { medium, semibold };
enum class Edges { horizontal, vertical };
enum class ButtonStyle { borderedProminent, bordered, borderless, plain };
enum class ControlSize { small, mini };

// One part of a segments bar: filled to fraction (0…1) of its width in colour.
struct SegmentFill {
    std::string id;
    double fraction = 0;
    Color color = Color::accent;
};

using Action = std::function<void()>;

struct Node {
    Kind kind = Kind::group;
    std::string title;     // a text's content, a button's or toggle's title, a label's text, a scene's title
    std::string symbol;    // a label's, image's, tab's or menu-bar extra's symbol name
    std::string identity;  // a list item's key, a window's identifier
    std::vector<std::pair<std::string, std::string>> properties;
    bool disabled = false;  // set on a container, it holds for everything inside it
    bool isOn = false;      // a toggle's value
    Action action;                      // a button's
    std::function<void(bool)> onChange;  // a toggle's
    std::vector<Action> onAppear;
    std::vector<Node> children;
    // Modal sheets hung on this node (kind sheet: identity, one content child, its dismissal as action), and
    // what runs when this node, as a sheet's content, goes away with its sheet.
    std::vector<Node> sheets;
    std::vector<Action> onDisappear;
    // Form controls: a text field's text or a picker's selected tag; a stepper's value and what a step does.
    std::string value;
    std::int64_t number = 0;
    std::function<void(const std::string&)> onText;  // a text field's, a picker's
    std::function<void(std::int64_t)> onStep;        // a stepper's
    // Values watched across builds: after a build in which one differs from the last build's, its action runs
    // once on the main queue (the host compares them).
    struct Watch {
        std::string key;
        std::string value;
        Action action;
    };
    std::vector<Watch> watches;

    // Sets or replaces a property.
    Node& set(const std::string& name, std::string value) &;
    Node&& set(const std::string& name, std::string value) && { return std::move(set(name, std::move(value))); }
    const std::string* property(const std::string& name) const;

    Node&& font(Font font) &&;
    Node&& bold() && { return std::move(*this).set("bold", "true"); }
    Node&& foreground(Color color) &&;
    Node&& lineLimit(int lines) && { return std::move(*this).set("lineLimit", std::to_string(lines)); }
    Node&& wrapping() && { return std::move(*this).set("wrapping", "true"); }
    Node&& selectable() && { return std::move(*this).set("selectable", "true"); }
    Node&& width(int points) && { return std::move(*this).set("width", std::to_string(points)); }
    Node&& padding(int points) && { return std::move(*this).set("padding", std::to_string(points)); }
    Node&& shortcut(std::string keys) && { return std::move(*this).set("shortcut", std::move(keys)); }
    Node&& id(std::string identity) &&;
    Node&& disabledIf(bool disabled) &&;
    Node&& switchStyle() && { return std::move(*this).set("style", "switch"); }
    Node&& mini() && { return std::move(*this).set("size", "mini"); }
    Node&& labelHidden() && { return std::move(*this).set("labelHidden", "true"); }
    Node&& whenAppearing(Action action) &&;

    // Text and control styles.
    Node&& weight(Weight weight) &&;
    Node&& monospacedDigits() && { return std::move(*this).set("monospacedDigits", "true"); }
    Node&& fontSize(int points) && { return std::move(*this).set("fontSize", std::to_string(points)); }
    Node&& opacity(double value) &&;
    Node&& help(std::string text) &&;  // the tool tip
    Node&& buttonStyle(ButtonStyle style) &&;
    Node&& controlSize(ControlSize size) &&;
    // A rounded rectangle behind the node, and one drawn around it.
    Node&& background(Color color, double opacity, int cornerRadius) &&;
    Node&& border(Color color, double opacity, double width, int cornerRadius) &&;
    Node&& padding(Edges edges, int points) &&;
    // Stretched to the width of its column or row; its content stays at the leading edge.
    Node&& fillWidth() && { return std::move(*this).set("fillWidth", "true"); }
    // A row whose children share its width equally.
    Node&& equalWidths() && { return std::move(*this).set("equalWidths", "true"); }
    // Shapes: the fill, the outline and the size (fullWidthFrame: the width of the place, at the height).
    Node&& fill(Color color, double opacity = 1) &&;
    Node&& stroke(Color color, double width) &&;
    Node&& frame(int width, int height) &&;
    Node&& fullWidthFrame(int height) &&;
    // Determinate bars: the bar's colour and a vertical scale about its centre.
    Node&& tint(Color color) &&;
    Node&& scaleY(double factor) &&;
    // Presents content as a modal sheet while a build includes it; identity tells one presentation from the
    // next. onDismiss runs when the user dismisses it (Escape, the close button).
    Node&& sheet(std::string identity, Node content, Action onDismiss) &&;
    Node&& whenDisappearing(Action action) &&;
    // Texts: every line centred.
    Node&& centeredLines() && { return std::move(*this).set("textAlignment", "center"); }
    // An indeterminate indicator of the regular size.
    Node&& regularSize() && { return std::move(*this).set("size", "regular"); }
    // A shape that runs action when tapped (clicked).
    Node&& onTap(Action action) &&;
    // A text field that shows its title as the placeholder inside it, with no title before it.
    Node&& placeholder() && { return std::move(*this).set("placeholder", "true"); }
    // A font style at a size in points (Font::system, Font::monospaced).
    Node&& font(Font font, int points) &&;
    Node&& medium() && { return std::move(*this).set("weight", "medium"); }
    Node&& height(int points) && { return std::move(*this).set("height", std::to_string(points)); }
    Node&& maxHeight(int points) && { return std::move(*this).set("maxHeight", std::to_string(points)); }
    Node&& paddingLeading(int points) && { return std::move(*this).set("paddingLeading", std::to_string(points)); }
    Node&& paddingTop(int points) && { return std::move(*this).set("paddingTop", std::to_string(points)); }
    Node&& paddingVertical(int points) && { return std::move(*this).set("paddingVertical", std::to_string(points)); }
    Node&& bordered() && { return std::move(*this).set("style", "roundedBorder"); }
    Node&& grouped() && { return std::move(*this).set("style", "grouped"); }
    Node&& small() && { return std::move(*this).set("size", "small"); }
    Node&& destructive() && { return std::move(*this).set("role", "destructive"); }
    Node&& showsIndicators() && { return std::move(*this).set("indicators", "true"); }
    // The system text background, clipped to a rectangle with continuous corners of the radius.
    Node&& textBackground(int cornerRadius) &&;
    // Runs action once after a build in which value differs from the last build's value under key.
    Node&& onChangeOf(std::string key, std::string value, Action action) &&;
};

Node VStack(Alignment alignment, int spacing, std::vector<Node> children);
Node HStack(Alignment alignment, int spacing, std::vector<Node> children);
Node Text(std::string text);
Node Label(std::string text, std::string symbol);
Node Image(std::string symbol);
Node Button(std::string title, Action action);
Node Toggle(std::string title, bool isOn, std::function<void(bool)> onChange);
Node ProgressView();  // small and indeterminate
Node Divider();
Node Spacer();
Node Form(std::vector<Node> sections);
Node Section(std::string header, std::vector<Node> children);
Node TabView(std::vector<Node> tabs);
Node Tab(std::string label, std::string symbol, Node content);
// Nothing, where a condition leaves a view out; the dump and the queries skip empty groups.
Node Group(std::vector<Node> children = {});

// One child per item, keyed by key(item), so the renderer keeps an item's widget across rebuilds.
template <class Items, class Key, class Make>
Node ForEach(const Items& items, Key key, Make make) {
    Node list;
    list.kind = Kind::list;
    for (const auto& item : items) list.children.push_back(make(item).id(key(item)));
    return list;
}

// A button whose label is content (found by the texts of its content).
Node Button(Node content, Action action);
// Equal flexible columns, the children filling them row by row.
Node Grid(int columns, int rowSpacing, std::vector<Node> children);
// As many columns of at least minimumWidth as the width holds: max(1, (width + spacing) / (minimum + spacing)).
Node AdaptiveGrid(int minimumWidth, int columnSpacing, int rowSpacing, std::vector<Node> children);

// Shapes, drawn in their fill and stroke at their frame.
Node Circle();
Node Capsule();
Node RoundedRectangle(int cornerRadius);
// A determinate bar at value of total; a value outside 0…total is drawn clamped.
Node ProgressBar(double value, double total);
// One painted bar of segments of equal width, spacing apart, each a track with its fill from the leading edge;
// fractions are clamped to 0…1. Without segments it shows nothing.
Node Segments(int height, int spacing, std::vector<SegmentFill> segments);
// A text field titled title (its prompt) showing text; onText gets every edit.
Node TextField(std::string title, std::string text, std::function<void(const std::string&)> onText);
// A stepper titled title over lower ... upper by step, shown with its label (a row of nodes); onStep gets the
// stepped value (see steppedValue).
Node Stepper(std::string title, Node label, std::int64_t value, std::int64_t lower, std::int64_t upper,
             std::int64_t step, std::function<void(std::int64_t)> onStep);
// The value one step up or down moves to: value ± step, then kept inside the range, so a value outside it
// (shown as it is) enters it at the first step. None where no step is possible that way.
std::optional<std::int64_t> steppedValue(const Node& stepper, bool up);
// A picker titled title over (tag, title) options, showing the option tagged selection.
Node Picker(std::string title, std::string selection, std::vector<std::pair<std::string, std::string>> options,
            std::function<void(const std::string&)> onSelect);
// A group titled title whose content is there only while expanded; onExpand gets each flip.
Node DisclosureGroup(std::string title, bool expanded, std::function<void(bool)> onExpand, Node content);
// A vertical scroll view; its height follows the content unless height or maxHeight says otherwise.
Node ScrollView(Node content);

Node MenuBarExtra(std::string title, std::string symbol, Node content);  // window style
Node Window(std::string title, std::string identifier, int width, int height, Node content);
Node Settings(Node content);

// Nothing to show: a group of nothing, or a segments bar without segments.
bool isEmpty(const Node& node);
const char* colorName(Color color);
// A number as the dump writes it: at most two decimals, no trailing zeros.
std::string decimal(double value);

// One node a line, indented two spaces a level: the kind, the title quoted, then the properties.
std::string dump(const Node& root);

}  // namespace platform::ui
