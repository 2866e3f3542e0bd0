#pragma once
// Moves items left in folders of removed domain locations back into the current domain's folder, at the same
// place in the same namespace: folders carrying the do-not-sync marker, the top-level "repos" and
// "credentials" of a namespace, and the file ".vl/session". Each moved item is recorded as a `stamped`
// exclusion of its namespace and gets the marker again; everything else stays and is reported as left behind.
//
// Items are reached beneath the source folder and the domain root one folder at a time without following a
// link on the way, and moved with a move that never replaces what is at the destination.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VellumarKit/Account/AppGroupLayout.hpp"
#include "VellumarKit/Account/Orgs.hpp"

namespace vellumar::app {

struct RecoveryMoveBack {
    using Path = std::filesystem::path;

    // The do-not-sync marker, an extended attribute in the user namespace (any value; "1" when set here).
    static constexpr const char* marker = "user.com.apple.fileprovider.ignore#P";

    // One item of a source folder: its path below it ("/"-joined), a real folder (a link is not), a folder
    // carrying the marker.
    struct Entry {
        std::string path;
        bool isDir = false;
        bool stamped = false;
        bool operator==(const Entry&) const = default;
    };
    // `from` below the source folder, `to` below the domain root; `nsPath` within `ns`.
    struct Move {
        std::string from;
        std::string to;
        std::string ns;
        std::string nsPath;
        bool operator==(const Move&) const = default;
    };
    // A single empty leftover means the source folder could not be read.
    struct Plan {
        std::vector<Move> moves;
        std::vector<std::string> leftovers;
        bool operator==(const Plan&) const = default;
    };
    // What a source folder is: the folder of the namespace whose root has the domain path `root` ("" for
    // "me", "organizations/" + slug), or a folder of no namespace known now.
    struct Folder {
        enum class Case { mapped, unmapped };
        Case kind = Case::unmapped;
        std::string root;
        static Folder mapped(std::string root) { return {Case::mapped, std::move(root)}; }
        static Folder unmapped() { return {Case::unmapped, {}}; }
        bool operator==(const Folder&) const = default;
    };
    using Located = std::pair<Path, Folder>;

    // The folders beside the domain root (in its parent folder, sorted by name) whose names classify.
    static std::vector<Located> folders(const Path& domainRoot, const std::vector<kit::Org>& orgs);
    // "<location name>[ – <label>] (<text with a digit>)": the location name alone or with "Personal" is
    // "me"; a label that names an organisation (its name, "name (slug)" or slug) is that organisation; any
    // other label is unmapped. Nothing for names of another form.
    static std::optional<Folder> folder(std::string_view name, const std::vector<kit::Org>& orgs);
    // "me" and the domain's identifier are "me"; an organisation namespace is its root; else unmapped.
    static Folder folderForNamespace(std::string_view ns);
    // The list with each preserved (namespace, folder) merged in: a folder already listed (compared in
    // standard form) takes the namespace's classification, others are appended.
    static std::vector<Located> folders(std::vector<Located> list,
                                        const std::vector<std::pair<std::string, Path>>& preserved);

    // The items of a source folder whose namespace root has the domain path `prefix`, depth first and sorted
    // per folder, 13 levels deep at most; the contents of moved kinds of folders are not opened. Throws
    // platform::files::FileError when any folder cannot be listed.
    static std::vector<Entry> scan(const Path& folder, const std::string& prefix);
    static Plan plan(std::vector<Entry> entries, const std::string& prefix);
    // Scans, plans and moves; the plan of what was done (leftovers sorted). Never throws; logs each move.
    // `beforeMove` runs after a move's checks, just before the item is moved (a seam for tests).
    static Plan run(const Path& folder, const std::string& prefix, const Path& domainRoot, const kit::AppGroupLayout& layout,
                    const std::function<void(const Move&)>& beforeMove = {});

    // Whether the item itself (a final link not followed) carries the marker.
    static bool isStamped(const Path& item);
    // Sets the marker to "1" on the item itself and reads it back. Throws ProviderError (Cocoa, 512):
    // "can't set the do-not-sync marker on <path>: <reason>".
    static void stamp(const Path& item);
};

}  // namespace vellumar::app
