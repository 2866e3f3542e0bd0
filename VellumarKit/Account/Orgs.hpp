#pragma once
// The organisations of the signed-in account: fetched from the server with the CLI credential, sanitised,
// and kept in the shared file orgs.json (AppGroupLayout::orgs) that both processes read. Every organisation's
// slug is also its namespace.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch/Task.hpp"
#include "Platform/Net/Agent.hpp"

namespace vellumar::kit {

struct Org {
    std::string slug;
    std::optional<std::string> name;  // absent when the server gave none or an empty one
    bool operator==(const Org&) const = default;
};

// "Can't list your organizations: <message>".
class OrgsError : public std::runtime_error {
public:
    static OrgsError failed(const std::string& message) { return OrgsError(message); }
    const std::string& message() const { return message_; }
    bool operator==(const OrgsError& other) const { return message_ == other.message_; }

private:
    explicit OrgsError(std::string message)
        : std::runtime_error("Can't list your organizations: " + message), message_(std::move(message)) {}
    std::string message_;
};

struct Orgs {
    // 1 to 64 bytes of "-", "0"-"9" and "a"-"z". (A reserved folder name passes; isValidOrgNamespace is the
    // namespace rule.)
    static bool isValidSlug(std::string_view slug);
    // The organisations with valid slugs, sorted by slug (stably), the first of each slug kept.
    static std::vector<Org> normalize(std::vector<Org> orgs);
    // GET <apiURL>/orgs with the CLI token as bearer: the account's organisations, normalised. Transport
    // failures throw platform::net::NetException; any status but 200, or a 200 whose body is not an object
    // with an "orgs" array of objects, throws OrgsError ("HTTP <status>").
    static platform::dispatch::Task<std::vector<Org>> fetch(std::string apiURL, std::string cliToken,
                                                            std::shared_ptr<platform::net::Agent> session);
};

// The record of orgs.json: {"fetchedAt": ISO 8601 date, omitted when absent, "orgs": [{"name"?, "slug"}]},
// compact with sorted keys.
struct OrgList {
    using Date = std::chrono::system_clock::time_point;
    using Path = std::filesystem::path;

    std::vector<Org> orgs;
    std::optional<Date> fetchedAt;  // stored in whole seconds, UTC

    // The list in the file, normalised again; none when the file cannot be read or does not decode.
    static std::optional<OrgList> load(const Path& file);
    // Creates the folder and replaces the file atomically. Throws platform::files::FileError.
    void save(const Path& file) const;

    bool operator==(const OrgList&) const = default;
};

}  // namespace vellumar::kit
