#pragma once
// A GoogleTest fixture for suites that show widgets: one Xvfb and one QApplication on it (platform xcb, the
// Fusion style, DejaVu Sans) for the whole suite, gone after its last test. Without Xvfb every test skips with
// one line.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QApplication>

#include "Platform/UI/Qt/testing/Xvfb.hpp"

namespace platform::ui::qt::testing {

class DisplaySuite : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

private:
    static std::unique_ptr<Xvfb> server_;
    static std::unique_ptr<QApplication> application_;
    static std::string failure_;
};

}  // namespace platform::ui::qt::testing
