#pragma once
// The signed-in account as the whole system knows it: the long-lived CLI credential, the API base URL it
// belongs to, and the account's user id and e-mail address. Its texts never show the token.

#include <stdexcept>
#include <string>
#include <string_view>

namespace vellumar::kit {

// A credentials record that does not decode, or a store file that cannot be read.
class CredentialsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Credentials {
    std::string token;   // "token", required
    std::string apiUrl;  // "apiUrl", required
    std::string uid;     // "uid", empty when missing
    std::string email;   // "email", empty when missing

    // Any key order, unknown keys ignored; throws CredentialsError naming the missing or mistyped key.
    static Credentials decode(std::string_view json);
    // All four keys, sorted, pretty-printed.
    std::string encode() const;

    // The user label of engine opens: the e-mail's local part, or the uid when that is empty.
    std::string label() const;
    // "Credentials(<email or uid> at <apiUrl>)".
    std::string description() const;

    bool operator==(const Credentials&) const = default;
};

}  // namespace vellumar::kit
