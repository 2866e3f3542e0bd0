#pragma once
// Where one namespace's engine keeps its folders and files inside the shared data folder, and the arguments
// of opening it. Constructing a DomainEngine accepts or refuses the namespace; it creates nothing on disk.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Account/Credentials.hpp"
#include "VellumarKit/Account/HandedToken.hpp"

namespace vellumar::kit {

// A namespace that is neither "me" nor an organisation slug; code() is the File Provider's
// provider-not-found code.
class NamespaceError : public std::runtime_error {
public:
    explicit NamespaceError(const std::string& ns);
    static constexpr int providerNotFound = -2001;
    int code() const { return providerNotFound; }
};

class DomainEngine {
public:
    struct OpenArgs {
        std::string apiURL;
        std::string cliToken;
        std::filesystem::path root;
        std::filesystem::path stateDir;
        std::string namespace_;
        std::string userLabel;
        std::string deviceName;
        std::optional<HandedToken> accessToken;
        bool operator==(const OpenArgs&) const = default;
    };

    // "me" or an organisation's namespace (isValidOrgNamespace), else NamespaceError. The locations are the
    // layout's for the namespace.
    DomainEngine(std::string ns, const AppGroupLayout& layout);

    const std::string& namespace_() const { return ns_; }
    const std::filesystem::path& mirror() const { return mirror_; }          // <container>/fileprovider/<ns>/
    const std::filesystem::path& state() const { return state_; }            // …/fileprovider/state/<ns>/
    const std::filesystem::path& status() const { return status_; }          // …/fileprovider/status/<ns>.json
    const std::filesystem::path& identities() const { return identities_; }  // …/fileprovider/ids/<ns>.json

    // Builds the open arguments for the signed-in account and runs the body with them once; the body decides
    // how the engine is opened (SyncEngine::openOnDemand or the engine pool). The user label is
    // Credentials::label().
    template <class Body>
    decltype(auto) open(const Credentials& credentials, const std::string& deviceName,
                        std::optional<HandedToken> accessToken, Body&& body) const {
        return std::forward<Body>(body)(openArgs(credentials, deviceName, std::move(accessToken)));
    }
    OpenArgs openArgs(const Credentials& credentials, const std::string& deviceName,
                      std::optional<HandedToken> accessToken) const;

    bool operator==(const DomainEngine&) const = default;

private:
    std::string ns_;
    std::filesystem::path mirror_;
    std::filesystem::path state_;
    std::filesystem::path status_;
    std::filesystem::path identities_;
};

}  // namespace vellumar::kit
