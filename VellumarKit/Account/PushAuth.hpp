#pragma once
// The exchange of the CLI credential for a short-lived access token, and the token source of the push link,
// which also hands every new token to the extension (TokenHandoff).

#include <memory>
#include <stdexcept>
#include <string>

#include "Platform/Dispatch/Task.hpp"
#include "Platform/Net/Agent.hpp"
#include "VellumarKit/Account/AccessToken.hpp"
#include "VellumarKit/Account/CredentialsStore.hpp"
#include "VellumarKit/Account/TokenHandoff.hpp"

namespace vellumar::kit {

struct PushAuth {
    // The exchange did not give a token: the HTTP status (200 for an answer without a usable "accessToken").
    class Failed : public std::runtime_error {
    public:
        explicit Failed(int status);
        int status() const { return status_; }
        bool operator==(const Failed& other) const { return status_ == other.status_; }

    private:
        int status_;
    };

    using Exchange = std::function<platform::dispatch::Task<AccessToken>(std::string apiURL, std::string cliToken)>;

    // POST <apiURL>/auth/token with the CLI token as bearer. Transport failures throw
    // platform::net::NetException; any status but 200, or a 200 without a text "accessToken", throws Failed.
    // "expiresIn" is taken when it is a number, else 900 s.
    static platform::dispatch::Task<AccessToken> accessToken(std::string apiURL, std::string cliToken,
                                                             std::shared_ptr<platform::net::Agent> session);

    // The push link's token function. Every call runs in its own task on a global queue and completes once:
    // it reads the credentials, exchanges them, hands the token to the extension (a failure there is logged
    // and the token still delivered) and completes with the token. Missing or unreadable credentials, an API
    // URL that is not one, or credentials that changed during the exchange (a sign-out or another sign-in)
    // complete with platform::dispatch::CancellationError, and leave no hand-off for the new state. A failed
    // exchange completes with its error.
    static AccessTokenSource tokenSource(CredentialsStore store, TokenHandoff handoff, TokenHandoff::Clock now,
                                         Exchange exchange);
};

}  // namespace vellumar::kit
