#pragma once
// The extension's view of the account's organisations, read from orgs.json (which only the application
// writes): which organisation namespaces exist, how sure that answer is, and the last good answer for the
// times the file cannot be read. Also lists, for the application, the excluded items of organisations the
// user has left. Nothing here reports an error.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VellumarKit/Account/AppGroupLayout.hpp"

namespace vellumar::kit {

class Membership {
public:
    struct Snapshot {
        enum class Case {
            confirmed,  // the file was read just now
            lastKnown,  // the file cannot be read now: the last good list of this object
            unknown,    // the file cannot be read now, and no read of this object has succeeded
        };
        Case kind = Case::unknown;
        std::vector<std::string> orgs;  // slugs; empty for unknown

        static Snapshot confirmed(std::vector<std::string> orgs) { return {Case::confirmed, std::move(orgs)}; }
        static Snapshot lastKnown(std::vector<std::string> orgs) { return {Case::lastKnown, std::move(orgs)}; }
        static Snapshot unknown() { return {Case::unknown, {}}; }
        bool operator==(const Snapshot&) const = default;
    };

    struct Change {
        std::vector<std::string> orgs;     // the list to use from now on
        std::vector<std::string> added;    // in the new list's order
        std::vector<std::string> dropped;  // in the previous list's order
        bool operator==(const Change&) const = default;
    };

    // Reads nothing yet.
    explicit Membership(std::filesystem::path file) : file_(std::move(file)) {}

    // The organisation namespaces of the file (normalised, sorted by slug, valid organisation namespaces
    // only); the last good list, or unknown, when it cannot be read or decoded.
    Snapshot read();

    // Only a confirmed snapshot adds or drops organisations.
    static Change reconcile(const std::vector<std::string>& previous, const Snapshot& snapshot);

    // The domain paths ("organizations/<slug>" and below) of the exclusion records of every organisation
    // namespace that has an exclusion file and is not among `members`, by namespace and then by path.
    static std::vector<std::string> leftBehind(const AppGroupLayout& layout, const std::vector<std::string>& members);

private:
    const std::filesystem::path file_;
    std::mutex lock_;  // guards lastGood_ and serialises reads
    std::optional<std::vector<std::string>> lastGood_;
};

}  // namespace vellumar::kit
