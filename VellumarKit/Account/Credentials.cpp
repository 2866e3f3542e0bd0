/*
 * Converts the account record to JSON and back, and builds the short texts that stand for it.
 * Decoding reads each key through one helper, so an error names the key at fault but never quotes
 * its value.
 */
#include "VellumarKit/Account/Credentials.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Files/Json.hpp"

namespace vellumar::kit {

namespace {

std::string member(const nlohmann::json& object, const char* key, bool required) {
    auto it = object.find(key);
    if (it == object.end()) {
        if (required) throw CredentialsError(std::string("the credentials have no \"") + key + "\"");
        return {};
    }
    // An optional key may be absent, but when present it must be a text: "uid": null throws
    // instead of reading as empty.
    if (!it->is_string()) throw CredentialsError(std::string("the credentials' \"") + key + "\" is not a text");
    return it->get<std::string>();
}

}  // namespace

Credentials Credentials::decode(std::string_view json) {
    auto value = nlohmann::json::parse(json, nullptr, false);
    if (value.is_discarded()) throw CredentialsError("the credentials are not JSON");
    if (!value.is_object()) throw CredentialsError("the credentials are not a JSON object");
    // Braced members are read left to right, so a record with neither required key is reported for
    // "token".
    return Credentials{member(value, "token", true), member(value, "apiUrl", true), member(value, "uid", false),
                       member(value, "email", false)};
}

std::string Credentials::encode() const {
    return platform::files::sortedJson({{"token", token}, {"apiUrl", apiUrl}, {"uid", uid}, {"email", email}}, true);
}

std::string Credentials::label() const {
    // The e-mail split once at "@" with empty pieces skipped: its first piece is the first run of characters
    // other than "@" ("ann@x" and "@ann@x" give "ann").
    auto begin = email.find_first_not_of('@');
    // Reached by an empty e-mail and by one made only of "@" signs.
    if (begin == std::string::npos) return uid;
    auto end = email.find('@', begin);
    return email.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string Credentials::description() const {
    return "Credentials(" + (email.empty() ? uid : email) + " at " + apiUrl + ")";
}

}  // namespace vellumar::kit
