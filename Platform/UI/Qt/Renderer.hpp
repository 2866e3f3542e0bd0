#pragma once
// The node tree on Qt Widgets. A RenderedView shows its host's tree and follows every rebuild of it: the new
// tree is reconciled with the widgets already there, level by level, reusing a widget where kind and identity
// agree and the order allows (see match in Renderer.cpp), so focus, text selection and the current tab
// survive a rebuild.
//
// Stacks are box layouts, texts labels (wrapped, elided at their line limit, selectable on request), toggles
// switch-styled check boxes, progress a busy bar, dividers line frames, spacers stretches, forms and sections
// columns of group boxes (a grouped form scrolls inside its fixed size), tab views tab widgets, text fields
// line edits after their title, steppers their label beside a spin box that leaves each step to the node,
// pickers combo boxes, disclosure groups an arrow button over their content, scroll views scroll areas (as
// tall as their content up to a cap, unless given a height). Groups, lists and scene nodes only gather: their children
// stand in their place. Every widget carries the node's kind as its object name and the node's title in the
// property "vellumarTitle", for tests.

#include <memory>
#include <string>

#include <QColor>

#include <QWidget>

#include "Platform/UI/Host.hpp"

namespace platform::ui::qt {

class RenderedView {
public:
    RenderedView(Host& host, QWidget* parent = nullptr);
    ~RenderedView();
    RenderedView(const RenderedView&) = delete;
    RenderedView& operator=(const RenderedView&) = delete;

    // The root widget; it belongs to the parent given, else to this view.
    QWidget* widget() const;
    // The dialog of the presented sheet (a window-modal QDialog whose layout holds the sheet's content), or null.
    QWidget* sheet() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The name of the property that holds a widget's node title.
inline constexpr const char* titleProperty = "vellumarTitle";

// A node's colour value ("red", "accent", "quaternary@0.45": a colour at an opacity) as the renderer draws
// it; invalid for an unknown name.
QColor colour(const std::string& value);

}  // namespace platform::ui::qt
