#pragma once
// Two helpers of the application model around domains: the one-line text of a domain apply's errors, and
// the namespaces known from the cached organisation list.

#include <map>
#include <string>
#include <vector>

#include "Platform/FileProvider/ProviderError.hpp"

namespace vellumar::app {

// "<key>: <description> (<domain> <code>)" per entry, sorted by key ("*" first), joined with "; ".
std::string domainErrorsText(const std::map<std::string, platform::fileprovider::ProviderError>& errors);

// "me" followed by the slugs that are organisation namespaces, in the given order. `slugs` are those of
// the normalised cached organisation list (none when there is no list).
std::vector<std::string> cachedNamespaces(const std::vector<std::string>& slugs);

}  // namespace vellumar::app
