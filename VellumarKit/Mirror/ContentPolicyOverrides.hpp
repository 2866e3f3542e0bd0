#pragma once
// Per-item content-policy overrides of the domain: an override marks one item (a namespace and a mirror path)
// for lazy download. Every change is stamped with a growing generation, so the domain's change enumeration can
// report items whose policy changed since a generation. The table is one small JSON file ("policies.json"),
// loaded once and written through after every change; it keeps at most 200 cleared entries.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vellumar::kit {

class ContentPolicyOverrides {
public:
    struct Entry {
        std::string ns;
        std::string path;
        std::uint64_t generation = 0;  // the table generation at which it was last stamped
        bool lazy = false;             // false: the override was cleared
        bool operator==(const Entry&) const = default;
    };
    struct Changes {
        std::vector<Entry> entries;
        std::uint64_t generation = 0;
        bool operator==(const Changes&) const = default;
    };

    static constexpr std::size_t maxCleared = 200;

    // Loads the table; a missing, unreadable or invalid file gives generation 0 and no entries.
    explicit ContentPolicyOverrides(std::filesystem::path file);

    std::uint64_t generation() const;
    bool isLazy(const std::string& ns, const std::string& path) const;
    // Each answers true when something changed (and then saves the table).
    bool makeLazy(const std::string& ns, const std::string& path);
    bool clear(const std::string& ns, const std::string& path);
    // Restamps an existing lazy entry so that it is reported again; false when there is none.
    bool refreshLazy(const std::string& ns, const std::string& path);
    // Every entry stamped after `since`, in table order, and the current generation. A `since` above the
    // current generation (an anchor from before the table was lost) counts as 0: every entry is reported.
    Changes changes(std::uint64_t since) const;

private:
    bool set(const std::string& ns, const std::string& path, bool lazy);
    void saveLocked() const;

    const std::filesystem::path file_;
    mutable std::mutex lock_;  // guards the table and every save
    std::uint64_t generation_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace vellumar::kit
