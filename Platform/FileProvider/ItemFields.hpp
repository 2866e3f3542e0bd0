#pragma once
// The set of item fields that a change touched, as the system reports it: one bit per field.

#include <cstdint>

namespace platform::fileprovider {

struct ItemFields {
    static constexpr std::uint64_t contents = std::uint64_t{1} << 0;
    static constexpr std::uint64_t filename = std::uint64_t{1} << 1;
    static constexpr std::uint64_t parentItemIdentifier = std::uint64_t{1} << 2;
    static constexpr std::uint64_t lastUsedDate = std::uint64_t{1} << 3;
    static constexpr std::uint64_t contentModificationDate = std::uint64_t{1} << 4;

    std::uint64_t rawValue = 0;

    bool contains(std::uint64_t field) const { return (rawValue & field) == field; }
    bool operator==(const ItemFields&) const = default;
};

}  // namespace platform::fileprovider
