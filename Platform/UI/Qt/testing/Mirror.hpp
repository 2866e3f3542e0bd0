#pragma once
// Checks of a rendered tree against its nodes, for tests of views on screen.

#include <string>

#include <gtest/gtest.h>

#include <QWidget>

#include "Platform/UI/Node.hpp"

namespace platform::ui::qt::testing {

// Whether the widgets under root (a RenderedView's widget) show the tree: node by node, in order, a widget of
// the node's kind with its text (whole, or cut and ended with "…"), enabled state, check state, fixed width,
// padding, tabs and children. A failure lists every difference with the path to the node.
::testing::AssertionResult mirrors(const Node& tree, QWidget* root);

// The visible widget under root rendered for a node of the kind with the title, or null.
QWidget* findWidget(QWidget* root, Kind kind, const std::string& title);

}  // namespace platform::ui::qt::testing
