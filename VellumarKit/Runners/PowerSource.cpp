#include "VellumarKit/Runners/PowerSource.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <system_error>

namespace vellumar::kit {

namespace {

// A sysfs attribute's value without its line break; none when it cannot be read.
std::optional<std::string> attribute(const std::filesystem::path& supply, const char* name) {
    const int fd = ::open((supply / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string value;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) value.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0) return std::nullopt;
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    return value;
}

}  // namespace

SystemPowerSourceChecker::SystemPowerSourceChecker(std::filesystem::path root) : root_(std::move(root)) {}

bool SystemPowerSourceChecker::isOnACPower() {
    bool external = false;     // a mains or USB supply that is (or may be) online
    bool discharging = false;  // a system battery that is discharging
    std::error_code error;
    for (std::filesystem::directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::path supply = it->path();
        const auto type = attribute(supply, "type");
        if (!type) continue;
        if (*type == "Mains" || type->starts_with("USB")) {
            const auto online = attribute(supply, "online");
            // Online is 1 (fixed) or 2 (programmable); unreadable gives no sign of battery power.
            if (online != "0") external = true;
        } else if (*type == "Battery") {
            if (attribute(supply, "scope") == "Device") continue;
            if (attribute(supply, "status") == "Discharging") discharging = true;
        }
    }
    if (error) return true;  // a listing that failed part-way tells nothing
    return external || !discharging;
}

}  // namespace vellumar::kit
