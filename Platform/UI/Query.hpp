#pragma once
// The test API over a built tree: find a node by its text, by role and title, or by identity; click a button;
// set a toggle; type, step, pick and expand. A node's disabled flag already holds what its containers say.

#include <string>

#include "Platform/UI/Node.hpp"

namespace platform::ui {

// The first node in tree order, or nullptr.
// A text, label, button, toggle or form control titled text.
const Node* findText(const Node& root, const std::string& text);
const Node* find(const Node& root, Kind kind, const std::string& title);
const Node* findIdentity(const Node& root, const std::string& identity);
// The first button titled text, or whose content holds a text, label or image titled text.
const Node* findButton(const Node& root, const std::string& text);
// Every text of the tree in order, joined by newlines: for checks that a line is absent.
std::string allTexts(const Node& root);

// Runs the button's action; throws std::logic_error when it is disabled or not a button, as a user could not
// click it.
void click(const Node& button);
// Runs a tappable shape's action (onTap); throws std::logic_error for anything else, or when it is disabled.
void tap(const Node& shape);
// Dismisses the sheet as Escape does: runs its dismissal.
void dismiss(const Node& sheet);
// Flips the toggle to isOn, calling its change action when the value differs.
void setToggle(const Node& toggle, bool isOn);
// The form controls, as a user would work them; each throws std::logic_error when the node is disabled or of
// another kind. Types text into the field in place of what it holds.
void type(const Node& field, const std::string& text);
// One step up or down; a step the stepper cannot take (at the end of its range) calls nothing.
void step(const Node& stepper, bool up);
// Picks the option tagged tag; an unknown tag throws.
void pick(const Node& picker, const std::string& tag);
void setExpanded(const Node& disclosureGroup, bool expanded);

}  // namespace platform::ui
