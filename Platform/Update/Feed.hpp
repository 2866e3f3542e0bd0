#pragma once
// The update feed: an XML list of releases,
//   <releases>
//     <release version="210" displayVersion="2.1">
//       <archive url="https://host/Vellumar-2.1.tar.gz" length="1234" signature="<Base64 Ed25519>"/>
//     </release>
//   </releases>
// and the order of release versions.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Update/UpdateControlling.hpp"

namespace platform::update {

// One line, shown to the user: what failed.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The releases in feed order. Throws UpdateError when the XML is malformed or a release lacks a field.
std::vector<UpdateItem> parseFeed(std::string_view xml);

// Compares dot-separated versions part by part, numerically where both parts are numbers ("1.10" > "1.9";
// a missing part counts as 0). Negative, zero or positive.
int compareVersions(std::string_view a, std::string_view b);

// The newest release newer than `current`, if any.
std::optional<UpdateItem> newestRelease(const std::vector<UpdateItem>& releases, std::string_view current);

}  // namespace platform::update
