/*
 * Converts the short-lived token record to compact JSON and back; a damaged or incomplete record
 * decodes to none, not to an error.
 */
#include "VellumarKit/Account/HandedToken.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Files/Json.hpp"
#include "VellumarKit/Account/JsonSupport.hpp"

namespace vellumar::kit {

std::optional<HandedToken> HandedToken::decode(std::string_view json) {
    auto value = nlohmann::json::parse(json, nullptr, false);
    // A failed parse gives a discarded value, which is no object either, so this one test covers
    // both.
    if (!value.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> const nlohmann::json* {
        auto it = value.find(key);
        // The pointer leads into value and avoids a copy; it is valid only while value lives and
        // is unchanged.
        return it != value.end() && it->is_string() ? &*it : nullptr;
    };
    auto token = text("accessToken"), apiUrl = text("apiUrl"), credential = text("credential");
    auto expires = value.find("expiresAt");
    // Expiry is only read here, not compared with the clock, so an expired record still decodes.
    auto expiresAt = expires == value.end() ? std::nullopt : detail::int64Of(*expires);
    if (!token || !apiUrl || !credential || !expiresAt) return std::nullopt;
    return HandedToken{token->get<std::string>(), *expiresAt, apiUrl->get<std::string>(),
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
