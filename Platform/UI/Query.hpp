#pragma once
// The test API over a built tree: find a node by its text, by role and title, or by identity; click a button;
// set a toggle. A node's disabled flag already holds what its containers say.

#include <string>

#include "Platform/UI/Node.hpp"

namespace platform::ui {

// The first node in tree order, or nullptr.
const Node* findText(const Node& root, const std::string& text);  // a text, label, button or toggle titled text
const Node* find(const Node& root, Kind kind, const std::string& title);
const Node* findIdentity(const Node& root, const std::string& identity);
// The first button titled text, or whose content holds a text, label or image titled text.
const Node* findButton(const Node& root, const std::string& text);
// Every text of the tree in order, joined by newlines: for checks that a line is absent.
std::string allTexts(const Node& root);

// Runs the button's action; throws std::logic_error when it is disabled or not a button, as a user could not
// click it.
void click(const Node& button);
// Dismisses the sheet as Escape does: runs its dismissal.
void dismiss(const Node& sheet);
// Flips the toggle to isOn, calling its change action when the value differs.
void setToggle(const Node& toggle, bool isOn);

}  // namespace platform::ui
