#pragma once
// Reading the server's and the shared files' JSON values with the types the records need.

#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace vellumar::kit::detail {

// The value when it is a JSON integer of the signed 64-bit range (not 1.0, not "1").
inline std::optional<std::int64_t> int64Of(const nlohmann::json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return value.get<std::int64_t>();
}

}  // namespace vellumar::kit::detail
