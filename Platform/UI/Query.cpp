/*
 * Searches a node tree depth first and works the node that was found by calling the handlers
 * stored in it. The searches return pointers into the caller's tree, or null when nothing matches,
 * so a result has to be checked before it is passed on by reference. The actions check the node's
 * kind before anything else and skip a handler that is not set. Nodes are const here, so an action
 * changes the program only through its handler and leaves the node's own fields as they were
 * built.
 */
#include "Platform/UI/Query.hpp"

#include <functional>
#include <stdexcept>

namespace platform::ui {

namespace {
// Tests a node before its children and stops at the first hit, so an outer match wins over one
// nested inside it.
const Node* first(const Node& node, const std::function<bool(const Node&)>& match) {
    if (match(node)) return &node;
    for (const auto& child : node.children)
        if (const auto* found = first(child, match)) return found;
    return nullptr;
}

// Appends to one shared string, skipping empty titles. Titles "A", "" and "B" give "A\nB\n", with
// a newline after the last one too. Values typed into fields are not included.
void texts(const Node& node, std::string& out) {
    if (!node.title.empty()) out += node.title + "\n";
    for (const auto& child : node.children) texts(child, out);
}
}  // namespace

const Node* findText(const Node& root, const std::string& text) {
    return first(root, [&](const Node& node) {
        // The kind is tested along with the title, so a sheet or shape with the same title is
        // passed over.
        return (node.kind == Kind::text || node.kind == Kind::label || node.kind == Kind::button ||
                node.kind == Kind::toggle || node.kind == Kind::textField || node.kind == Kind::stepper ||
                node.kind == Kind::picker || node.kind == Kind::disclosureGroup) &&
               node.title == text;
    });
}

const Node* find(const Node& root, Kind kind, const std::string& title) {
    return first(root, [&](const Node& node) { return node.kind == kind && node.title == title; });
}

const Node* findIdentity(const Node& root, const std::string& identity) {
    return first(root, [&](const Node& node) { return node.identity == identity; });
}

const Node* findButton(const Node& root, const std::string& text) {
    return first(root, [&](const Node& node) {
        if (node.kind != Kind::button) return false;
        if (node.title == text) return true;
        // Each child's whole subtree is searched, so the text may sit deep inside the button's
        // content. A disabled button is still returned; click is what refuses it.
        for (const auto& child : node.children)
            if (findText(child, text)) return true;
        return false;
    });
}

std::string allTexts(const Node& root) {
    std::string out;
    texts(root, out);
    return out;
}

void click(const Node& button) {
    if (button.kind != Kind::button) throw std::logic_error("not a button: " + button.title);
    if (button.disabled) throw std::logic_error("disabled: " + button.title);
    if (button.action) button.action();
}

void tap(const Node& shape) {
    if (shape.kind != Kind::shape || !shape.property("onTap")) throw std::logic_error("not a tappable shape: " + shape.identity);
    if (shape.disabled) throw std::logic_error("disabled: " + shape.identity);
    if (shape.action) shape.action();
}

void dismiss(const Node& sheet) {
    if (sheet.kind != Kind::sheet) throw std::logic_error("not a sheet: " + sheet.identity);
    if (sheet.action) sheet.action();
}

void setToggle(const Node& toggle, bool isOn) {
    if (toggle.kind != Kind::toggle) throw std::logic_error("not a toggle: " + toggle.title);
    if (toggle.disabled) throw std::logic_error("disabled: " + toggle.title);
    // Compares with the state the tree was built with. On a toggle built off, asking for on twice
    // calls the handler twice, and asking for off calls nothing.
    if (toggle.isOn != isOn && toggle.onChange) toggle.onChange(isOn);
}

namespace {
void usable(const Node& node, Kind kind) {
    if (node.kind != kind) throw std::logic_error(std::string("not a ") + kindName(kind) + ": " + node.title);
    if (node.disabled) throw std::logic_error("disabled: " + node.title);
}
}  // namespace

void type(const Node& field, const std::string& text) {
    usable(field, Kind::textField);
    if (field.value != text && field.onText) field.onText(text);
}

void step(const Node& stepper, bool up) {
    usable(stepper, Kind::stepper);
    // The handler gets the resulting value, not the direction.
    if (auto next = steppedValue(stepper, up); next && stepper.onStep) stepper.onStep(*next);
}

void pick(const Node& picker, const std::string& tag) {
    usable(picker, Kind::picker);
    bool known = false;
    // A picker's options are its children, each with its tag in identity. This runs before the
    // comparison with the current value, so an unknown tag throws even if the picker already holds
    // it.
    for (const auto& option : picker.children) known = known || option.identity == tag;
    if (!known) throw std::logic_error("no option " + tag + " in " + picker.title);
    if (picker.value != tag && picker.onText) picker.onText(tag);
}

void setExpanded(const Node& disclosureGroup, bool expanded) {
    usable(disclosureGroup, Kind::disclosureGroup);
    // A disclosure group keeps its expanded state in isOn, as a toggle does.
    if (disclosureGroup.isOn != expanded && disclosureGroup.onChange) disclosureGroup.onChange(expanded);
}

}  // namespace platform::ui
