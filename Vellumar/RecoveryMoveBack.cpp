/*
 * Turns the name or namespace of a stranded folder into a domain path prefix, lists the folder's
 * items, sorts them into moves and leftovers, and carries the moves out one by one. Listing and
 * moving are separate passes, so each move looks up its parent folders again from the two opened
 * roots and doesn't rely on what the scan saw. Within a move the order is fixed: the exclusion is
 * recorded, the item is moved, then the marker is set. A failed move is logged and the next one
 * still runs.
 */
#include "Vellumar/RecoveryMoveBack.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Files/SharedFile.hpp"
#include "Platform/Log/Logger.hpp"
#include "Vellumar/StandardPath.hpp"
#include "VellumarKit/Host/DomainMap.hpp"
#include "VellumarKit/Mirror/Exclusion.hpp"
#include "VellumarKit/Setup/Domains.hpp"
#include "fsutil/root.hpp"
#include "fsutil/tree.hpp"

namespace vellumar::app {

namespace {

using platform::files::FileError;
using Location = kit::DomainMap::Location;

const platform::log::Logger& logger() {
    static const platform::log::Logger log(platform::bundle::Bundle::main().identifier(), "domains");
    return log;
}

// An Io error with a code gives just the system's text, such as "No such file or directory" for
// ENOENT; other errors, and an Io error with code 0, give their own text.
std::string describe(const error::Error& e) {
    return e.kind() == error::Error::Kind::Io && e.code() != 0 ? std::string(std::strerror(e.code())) : e.to_string();
}

// Goes by code point, not byte, so digits of other scripts and signs such as ½ count too. U8_NEXT
// advances i and gives a negative c for malformed UTF-8, which is passed over.
bool hasNumeric(std::string_view text) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
        if (c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) return true;
    }
    return false;
}

// An empty prefix must add no slash: "" and "repos" give "repos", while "organizations/acme" and
// "repos" give "organizations/acme/repos".
std::string joined(const std::string& prefix, const std::string& path) {
    return prefix.empty() ? path : prefix + "/" + path;
}

// Strictly below: the slash check keeps "a/bc" out of "a/b", and the size check keeps "a/b" out of
// itself.
bool inside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// An open folder's names, sorted.
Result<std::vector<std::string>> names(int dirFd) {
    auto listed = VL_TRY(fsutil::list_names_at(dirFd));
    std::sort(listed.begin(), listed.end());
    return listed;
}

// A path that reaches an item under an open folder through the folder's descriptor, so the l*xattr calls reach
// it without walking the folders on the way again (the final link is not followed either).
std::string procPath(const fsutil::At& at) {
    // AT_FDCWD is no open descriptor with an entry under /proc/self/fd, so the name is used as an
    // ordinary path.
    if (at.dir == AT_FDCWD) return at.name;
    return "/proc/self/fd/" + std::to_string(at.dir) + "/" + at.name;
}

// A size of 0 asks for the value's length alone, so an empty value counts as well. A failed lookup
// of whatever kind reads as not stamped.
bool isStampedAt(const fsutil::At& at) {
    return ::lgetxattr(procPath(at).c_str(), RecoveryMoveBack::marker, nullptr, 0) >= 0;
}

// Looks the marker up again after setting it, so an attribute that was accepted but not kept is an
// error too. The errno is saved at once because building the message could change it; `shown`
// serves the message alone.
void stampAt(const fsutil::At& at, const std::filesystem::path& shown) {
    const std::string path = procPath(at);
    int err = 0;
    if (::lsetxattr(path.c_str(), RecoveryMoveBack::marker, "1", 1, 0) != 0) {
        err = errno;
    } else if (::lgetxattr(path.c_str(), RecoveryMoveBack::marker, nullptr, 0) < 0) {
        err = errno != 0 ? errno : EIO;
    }
    if (err != 0) {
        throw platform::fileprovider::ProviderError::cocoa(
            platform::fileprovider::ProviderError::cocoaFileWriteUnknown,
            "can't set the do-not-sync marker on " + shown.string() + ": " + std::strerror(err));
    }
}

// Whether the scan opens a folder at this domain path.
bool descends(const Location& location, bool stamped) {
    if (location.kind != Location::Case::item) return true;
    // plan wants a file at this path, so a folder here isn't moved as such. It is opened even when
    // stamped, which lets stamped folders below it be found.
    if (location.path == ".vl/session") return true;
    return !stamped && location.path != "repos" && location.path != "credentials";
}

// Adds each item before its contents. `path` is relative to the source folder, and `prefix` is
// joined on just to ask where the item belongs in the domain; `shown` is for error messages.
void scanFolder(int dirFd, const std::filesystem::path& shown, const std::string& path, int depth,
                const std::string& prefix, std::vector<RecoveryMoveBack::Entry>& out) {
    auto listed = names(dirFd);
    if (!listed.ok()) throw FileError("can't list", shown, listed.error().code());
    for (const auto& name : *listed) {
        std::string itemPath = path.empty() ? name : path + "/" + name;
        struct ::stat st {};
        bool isDir = ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        fsutil::UniqueFd child;
        if (isDir) {
            // O_NOFOLLOW makes this fail if the name was swapped for a link after the fstatat, so
            // the scan can't be led out of the source folder.
            child.reset(::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid()) throw FileError("can't list", shown / name, errno);
        }
        // Asked through the descriptor just opened, so the marker belongs to the same folder that
        // is listed next, even if the name changes hands.
        bool stamped = isDir && isStampedAt({child.get(), "."});
        out.push_back({itemPath, isDir, stamped});
        // The source folder is listed at depth 0 and the deepest call runs at depth 12, which
        // makes 13 levels. A folder found on the last level is still an entry, but its contents
        // are not.
        if (isDir && depth < 12 && descends(kit::DomainMap::locate(joined(prefix, itemPath)), stamped)) {
            scanFolder(child.get(), shown / name, itemPath, depth + 1, prefix, out);
        }
    }
}

enum class Presence { absent, present, unreachable };

// Whether something is at the path below the root, reaching it without following a link on the way.
Presence presence(const std::optional<fsutil::Root>& root, const std::string& path, std::string* why = nullptr) {
    if (!root) return Presence::unreachable;
    auto parent = root->checked_parent(path);
    if (!parent.ok()) {
        // A missing folder on the way means the item is missing too, so a destination whose
        // parents don't exist yet counts as free.
        if (parent.error().is_io_errno(ENOENT)) return Presence::absent;
        if (why) *why = describe(parent.error());
        return Presence::unreachable;
    }
    struct ::stat st {};
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Presence::present;
    // `why` stays empty on this path, and run then uses its general text.
    return errno == ENOENT ? Presence::absent : Presence::unreachable;
}

std::optional<fsutil::Root> openRoot(const std::filesystem::path& path, std::string* why) {
    auto root = fsutil::Root::open(path);
    if (root.ok()) return std::move(root).value();
    *why = describe(root.error());
    return std::nullopt;
}

// One move of a plan; returns the failure's description, or none when it succeeded.
std::optional<std::string> moveBack(const RecoveryMoveBack::Move& move, const std::optional<fsutil::Root>& source,
                                    const std::optional<fsutil::Root>& into, const kit::AppGroupLayout& layout,
                                    const std::function<void(const RecoveryMoveBack::Move&)>& beforeMove) {
    kit::Exclusion exclusions(layout.exclusions(move.ns));
    bool wrote = false;
    bool arrived = false;
    try {
        // Must be asked before record adds the path, since the answer tells whether the record is
        // this run's own. An older record leaves `wrote` false, and the catch below then keeps it.
        wrote = !exclusions.covers(move.nsPath);
        exclusions.record(move.nsPath, kit::Exclusion::Reason::stamped, std::chrono::system_clock::now());
        // Both roots are dereferenced unchecked: run calls this only once it has found them open.
        // Errors are thrown from here on so that one handler can withdraw the record.
        auto destination = into->checked_parent(move.to, true);
        if (!destination.ok()) throw std::runtime_error(describe(destination.error()));
        auto from = source->checked_parent(move.from);
        if (!from.ok()) throw std::runtime_error(describe(from.error()));
        if (beforeMove) beforeMove(move);
        // A copy into another file system that fails midway is removed again, but what it made may have
        // been seen there meanwhile: the record stays whenever anything arrived.
        if (auto moved = fsutil::move_noreplace_at(from->at(), destination->at(), &arrived); !moved.ok()) {
            throw std::runtime_error(describe(moved.error()));
        }
        // A link cannot carry a user attribute; its record covers it.
        struct ::stat st {};
        if (::fstatat(destination->dir.get(), destination->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            throw std::runtime_error(std::strerror(errno));
        }
        // If this throws, the item has already arrived, so its exclusion stays although the move
        // is reported as failed.
        if (!S_ISLNK(st.st_mode)) stampAt(destination->at(), into->path() / move.to);
        return std::nullopt;
    } catch (const std::exception& e) {
        // A record this run wrote for an item that never arrived would keep a later folder of that name out.
        if (wrote && !arrived) {
            // An exception leaving this handler would end the whole run. It is logged instead, and
            // the move's own failure is what gets returned.
            try {
                exclusions.remove(move.nsPath, std::chrono::system_clock::now());
            } catch (const std::exception& removal) {
                logger().error("can't withdraw the exclusion of %{public}s: %{public}s", move.nsPath, removal.what());
            }
        }
        return std::string(e.what());
    }
}

}  // namespace

// A parent folder that can't be opened or listed gives an empty list, not an error.
std::vector<RecoveryMoveBack::Located> RecoveryMoveBack::folders(const Path& domainRoot, const std::vector<kit::Org>& orgs) {
    const Path parent = standardPath(domainRoot).parent_path();
    std::vector<Located> out;
    fsutil::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return out;
    auto listed = names(dir.get());
    if (!listed.ok()) return out;
    for (const auto& name : *listed) {
        if (auto classified = folder(name, orgs)) out.emplace_back(parent / name, *classified);
    }
    return out;
}

std::optional<RecoveryMoveBack::Folder> RecoveryMoveBack::folder(std::string_view name, const std::vector<kit::Org>& orgs) {
    if (!name.ends_with(")")) return std::nullopt;
    // The last " (" is taken, so a slug in brackets stays in the label: "L – Acme (acme) (2)" has
    // the base "L – Acme (acme)".
    auto open = name.rfind(" (");
    if (open == std::string_view::npos) return std::nullopt;
    // Leaves out the closing bracket: "L (12)" has size 6 and open 1, so 2 characters are taken
    // from position 3, "12".
    if (!hasNumeric(name.substr(open + 2, name.size() - 1 - (open + 2)))) return std::nullopt;
    const std::string_view base = name.substr(0, open);
    for (const auto& location : kit::Domains::locationNames()) {
        // The first location name that begins the base decides; the loop goes no further after it.
        if (!base.starts_with(location)) continue;
        if (base == location) return Folder::mapped("");
        std::string_view rest = base.substr(location.size());
        static constexpr std::string_view enDash = "\xE2\x80\x93";
        // The en dash is three bytes in UTF-8 and has to go as a whole. From " – Acme" the loop
        // below drops 1, 3 and 1 bytes and leaves "Acme".
        auto separator = [&] { return rest.starts_with(" ") || rest.starts_with("-") || rest.starts_with(enDash); };
        if (!separator()) return std::nullopt;
        while (separator()) rest.remove_prefix(rest.starts_with(enDash) ? enDash.size() : 1);
        if (rest == "Personal") return Folder::mapped("");
        for (const auto& org : kit::Orgs::normalize(orgs)) {
            // The slug becomes part of a path, so one that isn't a valid namespace is never
            // matched.
            if (!kit::isValidOrgNamespace(org.slug)) continue;
            const std::string& shown = org.name ? *org.name : org.slug;
            if (rest == shown || rest == shown + " (" + org.slug + ")" || rest == org.slug) {
                return Folder::mapped(kit::DomainMap::organizations + "/" + org.slug);
            }
        }
        // The location is known but the label isn't, so the folder is still listed; names of
        // another form give nothing.
        return Folder::unmapped();
    }
    return std::nullopt;
}

RecoveryMoveBack::Folder RecoveryMoveBack::folderForNamespace(std::string_view ns) {
    if (ns == kit::DomainMap::personal || ns == kit::Domains::single().identifier) return Folder::mapped("");
    if (kit::isValidOrgNamespace(ns)) return Folder::mapped(kit::DomainMap::organizations + "/" + std::string(ns));
    return Folder::unmapped();
}

std::vector<RecoveryMoveBack::Located> RecoveryMoveBack::folders(
    std::vector<Located> list, const std::vector<std::pair<std::string, Path>>& preserved) {
    for (const auto& [ns, url] : preserved) {
        Folder classified = folderForNamespace(ns);
        const Path wanted = standardPath(url);
        auto same = std::find_if(list.begin(), list.end(),
                                 [&](const Located& item) { return standardPath(item.first) == wanted; });
        // The preserved namespace overrides what the name suggested, even with unmapped. If a
        // folder is preserved twice, the later pair wins.
        if (same != list.end()) {
            same->second = classified;
        } else {
            list.emplace_back(url, classified);
        }
    }
    return list;
}

std::vector<RecoveryMoveBack::Entry> RecoveryMoveBack::scan(const Path& folder, const std::string& prefix) {
    fsutil::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) throw FileError("can't list", folder, errno);
    std::vector<Entry> out;
    scanFolder(dir.get(), folder, "", 0, prefix, out);
    return out;
}

RecoveryMoveBack::Plan RecoveryMoveBack::plan(std::vector<Entry> entries, const std::string& prefix) {
    // Puts a folder ahead of its contents, so its move exists before they are checked. Others can
    // fall between, as in "a", "a-b", "a/x", which is why all moves are searched and not just the
    // last.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    Plan out;
    for (const auto& entry : entries) {
        bool covered = std::any_of(out.moves.begin(), out.moves.end(),
                                   [&](const Move& move) { return inside(entry.path, move.from); });
        if (covered) continue;
        const std::string to = joined(prefix, entry.path);
        Location location = kit::DomainMap::locate(to);
        if (location.kind != Location::Case::item) continue;
        const std::string& nsPath = location.path;
        // A folder at ".vl/session" doesn't qualify. "repos" and "credentials" go whatever their
        // kind and marker; elsewhere only stamped folders do.
        bool wanted = nsPath == ".vl/session"
                          ? !entry.isDir
                          : (entry.isDir && entry.stamped) || nsPath == "repos" || nsPath == "credentials";
        if (wanted) out.moves.push_back({entry.path, to, location.ns, location.path});
    }
    // Needs the finished moves, as folders above a moved item are not leftovers either. With "a/b"
    // moved, "a" is skipped, "a/c" and "a/d" are reported, and "a/d/e" is covered by "a/d".
    for (const auto& entry : entries) {
        bool related = std::any_of(out.moves.begin(), out.moves.end(), [&](const Move& move) {
            return move.from == entry.path || inside(entry.path, move.from) || inside(move.from, entry.path);
        });
        if (related) continue;
        bool within = std::any_of(out.leftovers.begin(), out.leftovers.end(),
                                  [&](const std::string& leftover) { return inside(entry.path, leftover); });
        if (!within) out.leftovers.push_back(entry.path);
    }
    return out;
}

RecoveryMoveBack::Plan RecoveryMoveBack::run(const Path& folder, const std::string& prefix, const Path& domainRoot,
                                             const kit::AppGroupLayout& layout,
                                             const std::function<void(const Move&)>& beforeMove) {
    std::vector<Entry> entries;
    try {
        entries = scan(folder, prefix);
    } catch (const std::exception& e) {
        logger().error("can't read %{public}s: %{public}s", folder.string(), e.what());
        return {{}, {""}};
    }
    Plan planned = plan(std::move(entries), prefix);
    Plan done{{}, planned.leftovers};
    std::string sourceWhy;
    std::string intoWhy;
    // A root that fails to open doesn't end the run here: each move then fails with that reason
    // and is logged on its own.
    const auto source = openRoot(folder, &sourceWhy);
    const auto into = openRoot(domainRoot, &intoWhy);
    for (const auto& move : planned.moves) {
        const std::string from = (folder / move.from).string();
        const std::string to = (domainRoot / move.to).string();
        std::string why;
        Presence there = presence(into, move.to, &why);
        // The move itself refuses to replace as well; looking first means no exclusion is written
        // for an ordinary conflict, and it is logged as a notice.
        if (there == Presence::present) {
            logger().notice("not moving %{public}s: %{public}s exists", from, to);
            done.leftovers.push_back(move.from);
            continue;
        }
        std::optional<std::string> failure;
        if (!source) {
            failure = sourceWhy;
        } else if (!into) {
            failure = intoWhy;
        } else if (there == Presence::unreachable) {
            // A folder on the way is a link or not a folder: a leftover of the user's, not a place to move to.
            failure = why.empty() ? std::string("the destination can't be reached") : why;
        } else {
            failure = moveBack(move, source, into, layout, beforeMove);
        }
        if (!failure) {
            logger().notice("moved %{public}s back to %{public}s", from, to);
            done.moves.push_back(move);
            continue;
        }
        logger().error("can't move %{public}s back: %{public}s", from, *failure);
        // An item that moved but couldn't be stamped is gone from the source and isn't listed. One
        // that can't be reached counts as still there.
        if (presence(source, move.from) != Presence::absent) done.leftovers.push_back(move.from);
    }
    std::sort(done.leftovers.begin(), done.leftovers.end());
    return done;
}

bool RecoveryMoveBack::isStamped(const Path& item) { return isStampedAt({AT_FDCWD, item.string()}); }

void RecoveryMoveBack::stamp(const Path& item) { stampAt({AT_FDCWD, item.string()}, item); }

}  // namespace vellumar::app
