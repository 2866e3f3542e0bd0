#pragma once
// The errors of the pool code's own making, domain "Vellumar.Pools": a code (1 for a broken router
// exchange, 2 for a failed run, 127 when no tool is found, or the tool's exit status) and one line that says
// what went wrong, as what().

#include <stdexcept>
#include <string>
#include <string_view>

namespace vellumar::kit {

class PoolError : public std::runtime_error {
public:
    static constexpr std::string_view domain = "Vellumar.Pools";
    PoolError(int code, const std::string& description) : std::runtime_error(description), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

}  // namespace vellumar::kit
