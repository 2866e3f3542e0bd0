#pragma once
// For the single domain host's suites: the code of the provider error an operation throws, and the
// identifiers of a listing.
#include <string>
#include <vector>

#include "Platform/FileProvider/ProviderError.hpp"
#include "VellumarKit/Host/FileProviderItem.hpp"

namespace vellumar::kit::testing {

// The code of the ProviderError the body throws, 0 when it throws none, -1 for another error.
template <class F>
long code(F&& body) {
    try {
        body();
    } catch (const platform::fileprovider::ProviderError& e) {
        return e.code();
    } catch (...) {
        return -1;
    }
    return 0;
}

inline std::vector<std::string> identifiers(const std::vector<FileProviderItem>& items) {
    std::vector<std::string> out;
    for (const auto& each : items) out.push_back(each.itemIdentifier());
    return out;
}

}  // namespace vellumar::kit::testing
