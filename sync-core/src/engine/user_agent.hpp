#pragma once
// The User-Agent text that the engine's transport sends.
#include <string_view>

namespace http {

inline constexpr std::string_view user_agent() { return "sync-core/0.1.0"; }

}  // namespace http
