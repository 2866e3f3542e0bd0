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
    textField, stepper, picker, disclosureGroup, scrollView,
};
const char* kindName(Kind kind);

enum class Alignment { leading, center, trailing, top, bottom };
enum class Font { headline, title3, caption, caption2, body, callout, system, monospaced };
enum class Color { secondary, red, blue, green, orange, accent, purple, pink, cyan, tertiary };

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

// One node a line, indented two spaces a level: the kind, the title quoted, then the properties.
std::string dump(const Node& root);

}  // namespace platform::ui
