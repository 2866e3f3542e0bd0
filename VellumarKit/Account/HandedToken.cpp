#include "VellumarKit/Account/HandedToken.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Files/Json.hpp"

namespace vellumar::kit {

std::optional<HandedToken> HandedToken::decode(std::string_view json) {
    auto value = nlohmann::json::parse(json, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> const nlohmann::json* {
        auto it = value.find(key);
        return it != value.end() && it->is_string() ? &*it : nullptr;
    };
    auto token = text("accessToken"), apiUrl = text("apiUrl"), credential = text("credential");
    auto expires = value.find("expiresAt");
    // An unsigned integer above the signed range does not fit.
    if (!token || !apiUrl || !credential || expires == value.end() || !expires->is_number_integer() ||
        (expires->is_number_unsigned() && expires->get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
        return std::nullopt;
    }
    return HandedToken{token->get<std::string>(), expires->get<std::int64_t>(), apiUrl->get<std::string>(),
                       credential->get<std::string>()};
}

std::string HandedToken::encode() const {
    return platform::files::sortedJson(
        {{"accessToken", accessToken}, {"expiresAt", expiresAt}, {"apiUrl", apiUrl}, {"credential", credential}});
}

std::string HandedToken::description() const {
    return "HandedToken(expires " + std::to_string(expiresAt) + ", " + apiUrl + ")";
}

}  // namespace vellumar::kit
