#pragma once
// What keeps a namespace-relative path out of sync on the File Provider side, and why: the namespace's
// exclusion records, the fixed folder rules (an organisation's "repos" folder, ".git" and "worktrees" folders)
// and the ".syncignore" rules. New items it refuses are recorded, so they stay covered; `syncignore` records
// whose rule has gone are forgotten. A value built per use.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VellumarKit/Mirror/Exclusion.hpp"
#include "VellumarKit/Mirror/Mirror.hpp"
#include "VellumarKit/Mirror/SyncIgnore.hpp"

namespace vellumar::kit {

class Backstop {
public:
    // `syncignore`: the ".syncignore" text, none when it could not be read (then only the built-in rules
    // apply, and no record is forgotten).
    Backstop(std::string namespace_, std::optional<std::string_view> syncignore, std::shared_ptr<Exclusion> exclusions);
    // A backstop over the ".syncignore" file at the mirror's root, read as UTF-8 (none when it can't be read,
    // is not a plain file or is not UTF-8).
    static Backstop forMirror(std::string namespace_, const Mirror& mirror, std::shared_ptr<Exclusion> exclusions);

    const std::string& namespaceName() const { return namespace_; }
    const std::shared_ptr<Exclusion>& exclusions() const { return exclusions_; }
    const SyncIgnore& syncignore() const { return syncignore_; }
    bool rulesKnown() const { return rulesKnown_; }

    // Why the path stays out of sync, or none.
    std::optional<Exclusion::Reason> match(std::string_view path, bool isDir, bool isLink = false) const;
    // Nothing when the path may be synced; else records it (nothing new when it is covered already) and
    // throws the File Provider error -2010 (excluded from sync). A failed recording is thrown as it is.
    void refuseIfExcluded(const std::string& path, bool isDir, bool isLink = false) const;
    // Writes a removal line for each `syncignore` record that no rule ignores any more (except in
    // "worktrees" folders and, in "me", under "organizations"); nothing when the rules are not known.
    // Returns the records removed; stops at, and throws, the first failed removal.
    std::vector<Exclusion::Record> forgetStaleRecords() const;

private:
    friend class BackstopCache;
    Backstop(std::string namespace_, SyncIgnore syncignore, bool rulesKnown, std::shared_ptr<Exclusion> exclusions);

    std::string namespace_;
    std::shared_ptr<Exclusion> exclusions_;
    SyncIgnore syncignore_;
    bool rulesKnown_;
};

// Backstops over one mirror's ".syncignore", read and parsed again only when the file changed (another inode,
// size or time) or came or went; safe to use from several threads.
class BackstopCache {
public:
    BackstopCache(std::string namespace_, const Mirror& mirror, std::shared_ptr<Exclusion> exclusions);
    Backstop get();

private:
    struct Stamp {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified = 0, changed = 0;  // nanoseconds
        bool operator==(const Stamp&) const = default;
    };
    const std::string namespace_;
    const Mirror& mirror_;
    const std::shared_ptr<Exclusion> exclusions_;
    std::mutex lock_;
    std::optional<Stamp> stamp_;
    std::optional<Backstop> rules_;
};

}  // namespace vellumar::kit
