#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/UI/Qt/Renderer.hpp"
#include "Platform/UI/Qt/testing/DisplaySuite.hpp"

using namespace platform;
using namespace platform::ui;

namespace {
class Renderer : public ui::qt::testing::DisplaySuite {};
}  // namespace

TEST_F(Renderer, Smoke) {
    dispatch::VirtualDispatcher dispatcher;
    Host host(dispatcher.main(), {}, {}, [](BuildContext&) {
        return VStack(Alignment::leading, 4, {Text("Hello"), Button("Quit", [] {})});
    });
    qt::RenderedView view(host);
    view.widget()->show();
    auto labels = view.widget()->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), "Hello");
}
