#pragma once
// A display for suites that show widgets: one Xvfb and one QApplication on it (platform xcb, the Fusion style,
// DejaVu Sans) for the whole suite, gone after its last test. DisplaySuite is the GoogleTest fixture; a suite
// whose fixture already derives from another calls startDisplay and stopDisplay from its own suite set-up
// and tear-down, and requireDisplay from its SetUp.

#include <string>

#include <gtest/gtest.h>

#include <QApplication>

namespace platform::ui::qt::testing {

struct DisplayStart {
    bool missing = false;  // Xvfb is not installed: the tests skip
    std::string failure;   // an installed Xvfb did not start: the tests fail with this
};

DisplayStart startDisplay();
void stopDisplay();
// In a test's SetUp: fails the test when the server did not start, skips it (one line) when Xvfb is missing.
void requireDisplay(const DisplayStart& started);

// Shows a rendered view's widget as a window of its own at the place, sized to its content as the
// application sizes its panel (QLayout::SetFixedSize), and waits until the server has mapped it. False when it
// was not exposed in time.
bool showWindow(QWidget* widget, QPoint at = {40, 40});

class DisplaySuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { started_ = startDisplay(); }
    static void TearDownTestSuite() { stopDisplay(); }
    void SetUp() override { requireDisplay(started_); }

private:
    static inline DisplayStart started_;
};

}  // namespace platform::ui::qt::testing
