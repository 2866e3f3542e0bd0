/*
 * Derives the data folder afresh from the two stored paths, caching nothing.
 */
#include "Vellumar/AppEnvironment.hpp"

#include "VellumarKit/Account/AppGroup.hpp"

namespace vellumar::app {

std::filesystem::path AppEnvironment::dataDirectory() const { return kit::AppGroup::dataDirectory(home, xdgDataHome); }

}  // namespace vellumar::app
