#pragma once
// A short-lived access token as the application hands it to the extension.

#include <cstdint>
#include <string>

namespace vellumar::kit {

struct HandedToken {
    std::string accessToken;
    std::int64_t expiresAt = 0;  // Unix seconds
    std::string apiUrl;
    std::string credential;  // digest of the CLI credential it was exchanged for
    bool operator==(const HandedToken&) const = default;
};

}  // namespace vellumar::kit
