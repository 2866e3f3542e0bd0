#pragma once
// Two helpers of the application model around domains: the one-line text of a domain apply's errors, and
// the namespaces known from the cached organisation list.

#include <map>
#include <string>
#include <vector>

#include "Platform/FileProvider/ProviderError.hpp"
#include "VellumarKit/Account/AppGroupLayout.hpp"

namespace vellumar::app {

// "<key>: <description> (<domain> <code>)" per entry, sorted by key ("*" first), joined with "; ".
std::string domainErrorsText(const std::map<std::string, platform::fileprovider::ProviderError>& errors);

// "me" followed by the slugs of the cached organisation list (fileprovider/orgs.json, normalised) that are
// organisation namespaces, in the list's order. A missing or unreadable list gives only "me".
std::vector<std::string> cachedNamespaces(const kit::AppGroupLayout& layout);

}  // namespace vellumar::app
