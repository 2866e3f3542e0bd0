#pragma once
// Finding the programs the display tests drive (Xvfb, tesseract, xdotool), so a suite can skip when one is
// missing.

#include <string>

namespace platform::ui::qt::testing {

// The executable's path in PATH, or empty.
std::string findProgram(const std::string& name);

}  // namespace platform::ui::qt::testing
