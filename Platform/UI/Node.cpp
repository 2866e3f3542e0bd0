/*
 * Builds interface trees out of plain values and prints them as indented text. The factory
 * functions fill in a node's kind, texts, children and handlers; the chained modifiers then add
 * named properties, mostly as strings, and pass the same node on. Nothing is drawn here: the
 * properties keep the order in which they were first set, and dump prints them in that order. Some
 * of these strings are a format that is read again, such as a stepper's range, so writer and
 * reader have to change together.
 */
#include "Platform/UI/Node.hpp"

#include <algorithm>
#include <cstdio>

namespace platform::ui {

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// without a name. "?" is left for a value outside the enum. The other name functions below work
// alike.
const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::vstack: return "vstack";
    case Kind::hstack: return "hstack";
    case Kind::text: return "text";
    case Kind::label: return "label";
    case Kind::image: return "image";
    case Kind::button: return "button";
    case Kind::toggle: return "toggle";
    case Kind::progress: return "progress";
    case Kind::divider: return "divider";
    case Kind::spacer: return "spacer";
    case Kind::form: return "form";
    case Kind::section: return "section";
    case Kind::tabView: return "tabView";
    case Kind::tab: return "tab";
    case Kind::list: return "list";
    case Kind::group: return "group";
    case Kind::menuBarExtra: return "menuBarExtra";
    case Kind::window: return "window";
    case Kind::settings: return "settings";
    case Kind::shape: return "shape";
    case Kind::segments: return "segments";
    case Kind::segment: return "segment";
    case Kind::grid: return "grid";
    case Kind::sheet: return "sheet";
    case Kind::textField: return "textField";
    case Kind::stepper: return "stepper";
    case Kind::picker: return "picker";
    case Kind::disclosureGroup: return "disclosureGroup";
    case Kind::scrollView: return "scrollView";
    }
    return "?";
}

namespace {
const char* alignmentName(Alignment alignment) {
    switch (alignment) {
    case Alignment::leading: return "leading";
    case Alignment::center: return "center";
    case Alignment::trailing: return "trailing";
    case Alignment::top: return "top";
    case Alignment::bottom: return "bottom";
    }
    return "?";
}

const char* fontName(Font font) {
    switch (font) {
    case Font::headline: return "headline";
    case Font::title3: return "title3";
    case Font::caption: return "caption";
    case Font::caption2: return "caption2";
    case Font::body: return "body";
    case Font::callout: return "callout";
    case Font::title2: return "title2";
    case Font::largeTitle: return "largeTitle";
    case Font::system: return "system";
    case Font::monospaced: return "monospaced";
    }
    return "?";
}
}  // namespace

const char* colorName(Color color) {
    switch (color) {
    case Color::secondary: return "secondary";
    case Color::red: return "red";
    case Color::blue: return "blue";
    case Color::green: return "green";
    case Color::orange: return "orange";
    case Color::accent: return "accent";
    case Color::purple: return "purple";
    case Color::pink: return "pink";
    case Color::cyan: return "cyan";
    case Color::primary: return "primary";
    case Color::white: return "white";
    case Color::quaternary: return "quaternary";
    case Color::tertiary: return "tertiary";
    }
    return "?";
}

std::string decimal(double value) {
    char text[32];
    // Two decimals guarantee a point, which stops the stripping of zeros: 100.00 becomes "100."
    // and then "100", 1.50 becomes "1.5". A tiny negative such as -0.001 prints as "-0.00",
    // shrinks to "-0" and is returned as "0".
    std::snprintf(text, sizeof text, "%.2f", value);
    std::string out = text;
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
    return out == "-0" ? "0" : out;
}

namespace {
// A colour at an opacity, as one dump value: "red" when opaque, else "red@0.1".
std::string tinted(Color color, double opacity) {
    std::string out = colorName(color);
    if (opacity < 1) out += "@" + decimal(opacity);
    return out;
}

// The factories all start here; what they don't pass keeps the defaults of Node.
Node make(Kind kind, std::string title = {}, std::string symbol = {}, std::vector<Node> children = {}) {
    Node node;
    node.kind = kind;
    node.title = std::move(title);
    node.symbol = std::move(symbol);
    node.children = std::move(children);
    return node;
}

Node stack(Kind kind, Alignment alignment, int spacing, std::vector<Node> children) {
    Node node = make(kind, {}, {}, std::move(children));
    node.set("alignment", alignmentName(alignment));
    node.set("spacing", std::to_string(spacing));
    return node;
}

// Reaches the children present at the time of the call; a child added afterwards is not disabled
// by it, and sheets are left alone.
void disableAll(Node& node) {
    node.disabled = true;
    for (auto& child : node.children) disableAll(child);
}

// Quoted, with the characters that would break the one-line form escaped.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

}  // namespace

// Tells whether a node would leave no trace in the dump. all_of is true for no children, so a bare
// group is empty, and so is a group of such groups. A text with an empty string still counts as
// content.
bool isEmpty(const Node& node) {
    if (node.kind == Kind::segments) return node.children.empty();
    return node.kind == Kind::group &&
           std::all_of(node.children.begin(), node.children.end(), [](const Node& child) { return isEmpty(child); });
}

namespace {
bool empty(const Node& node) { return isEmpty(node); }

// Writes one line for the node and then recurses. The parts of a line have a fixed order: kind,
// title, symbol, id, value, properties, state, disabled. A switched-on, disabled toggle reads:
// toggle "Sync" on disabled.
void dumpInto(const Node& node, int depth, std::string& out) {
    if (empty(node)) return;
    // A group only gathers; its children stand at its level.
    if (node.kind == Kind::group) {
        for (const auto& child : node.children) dumpInto(child, depth, out);
        return;
    }
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += kindName(node.kind);
    // A button whose label is content shows that content below it instead of a title.
    bool contentButton = node.kind == Kind::button && node.title.empty() && !node.children.empty();
    // These kinds print their title even when it is empty, as "", so a forgotten title shows up.
    // For the remaining kinds the title is left out.
    bool titled = node.kind == Kind::text || node.kind == Kind::label || (node.kind == Kind::button && !contentButton) ||
                  node.kind == Kind::toggle || node.kind == Kind::section || node.kind == Kind::tab ||
                  node.kind == Kind::menuBarExtra || node.kind == Kind::window || node.kind == Kind::textField ||
                  node.kind == Kind::stepper || node.kind == Kind::picker || node.kind == Kind::disclosureGroup;
    if (titled) out += " " + quoted(node.title);
    if (!node.symbol.empty()) out += " symbol=" + node.symbol;
    if (!node.identity.empty()) out += " id=" + quoted(node.identity);
    if (node.kind == Kind::textField || node.kind == Kind::picker) out += " value=" + quoted(node.value);
    if (node.kind == Kind::stepper) out += " value=" + std::to_string(node.number);
    // A tool tip is free text, so quoted.
    for (const auto& [name, value] : node.properties) out += " " + name + "=" + (name == "help" ? quoted(value) : value);
    if (node.kind == Kind::toggle) out += node.isOn ? " on" : " off";
    if (node.kind == Kind::disclosureGroup) out += node.isOn ? " expanded" : " collapsed";
    if (node.disabled) out += " disabled";
    out += "\n";
    // Sheets follow the children at the same indentation, so a sheet line reads as the last part
    // of the node that presents it.
    for (const auto& child : node.children) dumpInto(child, depth + 1, out);
    for (const auto& sheet : node.sheets) dumpInto(sheet, depth + 1, out);
}
}  // namespace

// Setting a name again changes the value where it stands: the later call wins, but the place in
// the dump stays that of the first. Modifiers that share a name therefore replace each other.
Node& Node::set(const std::string& name, std::string value) & {
    for (auto& [key, existing] : properties) {
        if (key == name) {
            existing = std::move(value);
            return *this;
        }
    }
    properties.emplace_back(name, std::move(value));
    return *this;
}

// Null when the name is not set. The pointer leads into the property list, so adding a property
// may leave it dangling.
const std::string* Node::property(const std::string& name) const {
    for (const auto& [key, value] : properties)
        if (key == name) return &value;
    return nullptr;
}

// The modifiers return a reference to the node they were called on, not a new node. A chain that
// starts from a temporary must be stored as a Node within the same expression.
Node&& Node::font(Font font) && { return std::move(*this).set("font", fontName(font)); }
Node&& Node::foreground(Color color) && { return std::move(*this).set("foreground", colorName(color)); }

Node&& Node::id(std::string value) && {
    identity = std::move(value);
    return std::move(*this);
}

// False leaves things as they are and does not enable anything, so a child disabled by its own
// condition stays so when the parent's condition is false.
Node&& Node::disabledIf(bool value) && {
    if (value) disableAll(*this);
    return std::move(*this);
}

// Adds to the list, so several calls all count and run in the order they were made.
Node&& Node::whenAppearing(Action value) && {
    onAppear.push_back(std::move(value));
    return std::move(*this);
}

Node&& Node::font(Font font, int points) && {
    set("font", fontName(font));
    // Inside a member function the node is an lvalue, so this picks the & form of set; the move
    // turns its result back into the type the chain needs.
    return std::move(set("fontSize", std::to_string(points)));
}

// The corner radius is a property of its own here, whereas background() writes it into the colour
// value. Both use the name "background", so the later of the two decides it.
Node&& Node::textBackground(int cornerRadius) && {
    set("background", "textBackground");
    return std::move(set("cornerRadius", std::to_string(cornerRadius)));
}

// The host compares values by key from one build to the next, so a key should stay the same across
// builds and be used once in a tree; with duplicates, the last value is the one remembered.
Node&& Node::onChangeOf(std::string key, std::string value, Action action) && {
    watches.push_back({std::move(key), std::move(value), std::move(action)});
    return std::move(*this);
}

Node VStack(Alignment alignment, int spacing, std::vector<Node> children) {
    return stack(Kind::vstack, alignment, spacing, std::move(children));
}
Node HStack(Alignment alignment, int spacing, std::vector<Node> children) {
    return stack(Kind::hstack, alignment, spacing, std::move(children));
}
Node Text(std::string text) { return make(Kind::text, std::move(text)); }
Node Label(std::string text, std::string symbol) {
    return make(Kind::label, std::move(text), std::move(symbol));
}
Node Image(std::string symbol) { return make(Kind::image, {}, std::move(symbol)); }
Node Button(std::string title, Action action) {
    Node node = make(Kind::button, std::move(title));
    node.action = std::move(action);
    return node;
}
Node Toggle(std::string title, bool isOn, std::function<void(bool)> onChange) {
    Node node = make(Kind::toggle, std::move(title));
    node.isOn = isOn;
    node.onChange = std::move(onChange);
    return node;
}
// Carries no value and no style, which tells it apart from ProgressBar, a node of the same kind.
Node ProgressView() {
    Node node = make(Kind::progress);
    node.set("size", "small");
    return node;
}
Node Divider() { return make(Kind::divider); }
Node Spacer() { return make(Kind::spacer); }
Node Form(std::vector<Node> sections) { return make(Kind::form, {}, {}, std::move(sections)); }
Node Section(std::string header, std::vector<Node> children) {
    return make(Kind::section, std::move(header), {}, std::move(children));
}
Node TabView(std::vector<Node> tabs) { return make(Kind::tabView, {}, {}, std::move(tabs)); }
// The content becomes the single child; pass a group to give a tab several.
Node Tab(std::string label, std::string symbol, Node content) {
    Node node = make(Kind::tab, std::move(label), std::move(symbol));
    node.children.push_back(std::move(content));
    return node;
}
Node Group(std::vector<Node> children) { return make(Kind::group, {}, {}, std::move(children)); }

Node TextField(std::string title, std::string text, std::function<void(const std::string&)> onText) {
    Node node = make(Kind::textField, std::move(title));
    node.value = std::move(text);
    node.onText = std::move(onText);
    return node;
}

// The bounds are kept as the text "lower...upper", for example "0...10", which steppedValue takes
// apart again. The label is a child, apart from the title.
Node Stepper(std::string title, Node label, std::int64_t value, std::int64_t lower, std::int64_t upper,
             std::int64_t step, std::function<void(std::int64_t)> onStep) {
    Node node = make(Kind::stepper, std::move(title));
    node.number = value;
    node.set("range", std::to_string(lower) + "..." + std::to_string(upper));
    node.set("step", std::to_string(step));
    node.onStep = std::move(onStep);
    node.children.push_back(std::move(label));
    return node;
}

// Works out what one press would give without changing the node or calling its handler. None means
// there is nothing to do: it is not a stepper, a property is missing, or the value already stands
// at that end.
std::optional<std::int64_t> steppedValue(const Node& stepper, bool up) {
    const std::string* range = stepper.property("range");
    const std::string* step = stepper.property("step");
    if (stepper.kind != Kind::stepper || !range || !step) return std::nullopt;
    // Negative bounds work: in "-5...5" the dots are found at index 2, giving -5 before them and 5
    // after. stoll throws on text that is no number, so the range must keep the form Stepper
    // writes.
    const auto dots = range->find("...");
    if (dots == std::string::npos) return std::nullopt;
    const std::int64_t lower = std::stoll(range->substr(0, dots));
    const std::int64_t upper = std::stoll(range->substr(dots + 3));
    const std::int64_t by = std::stoll(*step);
    const std::int64_t value = stepper.number;
    // At an end of the range the step that way does nothing; from outside, any step lands inside.
    if (up ? value == upper : value == lower) return std::nullopt;
    // A value outside is brought to the nearest end and not stepped further: with 0...10 and a
    // value of 14, down gives 10 whatever the step is.
    if (value > upper || value < lower) return std::clamp(value, lower, upper);
    // The last step may be shorter: with 0...10 and a step of 4, up from 8 computes 12 and gives
    // 10. clamp requires lower not to be above upper.
    return std::clamp(up ? value + by : value - by, lower, upper);
}

// An option becomes a text child with its title as the text and its tag as the identity. The
// handler goes into onText, the field a text field uses as well.
Node Picker(std::string title, std::string selection, std::vector<std::pair<std::string, std::string>> options,
            std::function<void(const std::string&)> onSelect) {
    Node node = make(Kind::picker, std::move(title));
    node.value = std::move(selection);
    node.onText = std::move(onSelect);
    // The list was passed by value, so its strings can be moved out.
    for (auto& [tag, optionTitle] : options) node.children.push_back(Text(std::move(optionTitle)).id(std::move(tag)));
    return node;
}

Node DisclosureGroup(std::string title, bool expanded, std::function<void(bool)> onExpand, Node content) {
    Node node = make(Kind::disclosureGroup, std::move(title));
    node.isOn = expanded;
    node.onChange = std::move(onExpand);
    // Collapsed content is dropped, not hidden: its nodes are missing from the tree, so the host
    // finds none of their watches or appear actions until a build with it expanded.
    if (expanded) node.children.push_back(std::move(content));
    return node;
}

Node ScrollView(Node content) {
    Node node = make(Kind::scrollView);
    node.children.push_back(std::move(content));
    return node;
}

Node MenuBarExtra(std::string title, std::string symbol, Node content) {
    Node node = make(Kind::menuBarExtra, std::move(title), std::move(symbol));
    node.set("style", "window");
    node.children.push_back(std::move(content));
    return node;
}
Node Window(std::string title, std::string identifier, int width, int height, Node content) {
    Node node = make(Kind::window, std::move(title));
    node.identity = std::move(identifier);
    node.set("defaultSize", std::to_string(width) + "x" + std::to_string(height));
    node.children.push_back(std::move(content));
    return node;
}
Node Settings(Node content) {
    Node node = make(Kind::settings);
    node.children.push_back(std::move(content));
    return node;
}

Node&& Node::weight(Weight value) && {
    // Anything but medium is written as semibold.
    return std::move(*this).set("weight", value == Weight::medium ? "medium" : "semibold");
}
Node&& Node::opacity(double value) && { return std::move(*this).set("opacity", decimal(value)); }
Node&& Node::help(std::string text) && { return std::move(*this).set("help", std::move(text)); }
Node&& Node::buttonStyle(ButtonStyle style) && {
    const char* name = style == ButtonStyle::borderedProminent ? "borderedProminent"
                       : style == ButtonStyle::bordered        ? "bordered"
                       : style == ButtonStyle::borderless      ? "borderless"
                                                               : "plain";
    return std::move(*this).set("buttonStyle", name);
}
Node&& Node::controlSize(ControlSize size) && {
    return std::move(*this).set("controlSize", size == ControlSize::small ? "small" : "mini");
}
Node&& Node::background(Color color, double opacity, int cornerRadius) && {
    return std::move(*this).set("background", tinted(color, opacity) + "/" + std::to_string(cornerRadius));
}
Node&& Node::border(Color color, double opacity, double width, int cornerRadius) && {
    return std::move(*this).set("border",
                                tinted(color, opacity) + "/" + decimal(width) + "/" + std::to_string(cornerRadius));
}
Node&& Node::padding(Edges edges, int points) && {
    // The two directions have separate names, so a node can carry both; a second call for the same
    // direction replaces the first.
    return std::move(*this).set(edges == Edges::horizontal ? "paddingHorizontal" : "paddingVertical", std::to_string(points));
}
Node&& Node::fill(Color color, double opacity) && { return std::move(*this).set("fill", tinted(color, opacity)); }
Node&& Node::stroke(Color color, double width) && {
    return std::move(*this).set("stroke", std::string(colorName(color)) + "/" + decimal(width));
}
Node&& Node::frame(int width, int height) && {
    return std::move(*this).set("frame", std::to_string(width) + "x" + std::to_string(height));
}
// Writes the same property as frame(), with "full" in place of a number: a height of 8 gives
// "fullx8". Code that reads a frame has to expect both forms.
Node&& Node::fullWidthFrame(int height) && { return std::move(*this).set("frame", "fullx" + std::to_string(height)); }
Node&& Node::tint(Color color) && { return std::move(*this).set("tint", colorName(color)); }
Node&& Node::scaleY(double factor) && { return std::move(*this).set("scaleY", decimal(factor)); }

namespace {
// The outlines share one kind and differ in this property alone, so a new one needs no new kind.
Node shape(const char* name) {
    Node node = make(Kind::shape);
    node.set("shape", name);
    return node;
}
}  // namespace

// The title stays empty: an empty title together with a child is how the dump recognises a button
// that shows content.
Node Button(Node content, Action action) {
    Node node = make(Kind::button);
    node.children.push_back(std::move(content));
    node.action = std::move(action);
    return node;
}

Node Grid(int columns, int rowSpacing, std::vector<Node> children) {
    Node node = make(Kind::grid, {}, {}, std::move(children));
    node.set("columns", std::to_string(columns));
    node.set("rowSpacing", std::to_string(rowSpacing));
    return node;
}

// Has the same kind as Grid. A reader tells them apart by the property present, "minimumWidth"
// here and "columns" there.
Node AdaptiveGrid(int minimumWidth, int columnSpacing, int rowSpacing, std::vector<Node> children) {
    Node node = make(Kind::grid, {}, {}, std::move(children));
    node.set("minimumWidth", std::to_string(minimumWidth));
    node.set("columnSpacing", std::to_string(columnSpacing));
    node.set("rowSpacing", std::to_string(rowSpacing));
    return node;
}

// The sheet is kept apart from the children, so walks over the children, such as the host's for
// appear actions, pass it by. The identity must not be empty, because the host takes an empty one
// to mean that no sheet is shown. The dismiss handler is stored as the sheet node's action.
Node&& Node::sheet(std::string identity, Node content, Action onDismiss) && {
    Node presented = make(Kind::sheet);
    presented.identity = std::move(identity);
    presented.children.push_back(std::move(content));
    presented.action = std::move(onDismiss);
    sheets.push_back(std::move(presented));
    return std::move(*this);
}

// Uses the same field as a button's action, so on a button it replaces that. The property is there
// because a function can't be printed, and the dump should still show that the node reacts.
Node&& Node::onTap(Action value) && {
    action = std::move(value);
    return std::move(set("onTap", "true"));
}

Node&& Node::whenDisappearing(Action action) && {
    onDisappear.push_back(std::move(action));
    return std::move(*this);
}

Node Circle() { return shape("circle"); }
Node Capsule() { return shape("capsule"); }
Node RoundedRectangle(int cornerRadius) {
    Node node = shape("roundedRectangle");
    node.set("radius", std::to_string(cornerRadius));
    return node;
}

Node ProgressBar(double value, double total) {
    Node node = make(Kind::progress);
    node.set("style", "bar");
    // The inner max keeps the upper bound from falling below zero, which clamp would not allow. A
    // value of 12 out of 10 is written as 10, and with a negative total the value is 0.
    node.set("value", decimal(std::clamp(value, 0.0, std::max(total, 0.0))));
    node.set("total", decimal(total));
    return node;
}

Node Segments(int height, int spacing, std::vector<SegmentFill> segments) {
    Node node = make(Kind::segments);
    node.set("height", std::to_string(height));
    node.set("spacing", std::to_string(spacing));
    for (auto& segment : segments) {
        Node part = make(Kind::segment);
        part.identity = std::move(segment.id);
        // Fractions are limited one by one and written with two decimals: 1.2 becomes "1" and
        // 0.333 becomes "0.33". Their sum is not adjusted, so it need not come to 1.
        part.set("fraction", decimal(std::clamp(segment.fraction, 0.0, 1.0)));
        part.set("color", colorName(segment.color));
        node.children.push_back(std::move(part));
    }
    return node;
}

// Lines end in a newline, the last one too. An empty root gives an empty string, and a group as
// root puts its children at the left margin.
std::string dump(const Node& root) {
    std::string out;
    dumpInto(root, 0, out);
    return out;
}

}  // namespace platform::ui
