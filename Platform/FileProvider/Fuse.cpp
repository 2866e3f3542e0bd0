#define FUSE_USE_VERSION 34
#include "Platform/FileProvider/Fuse.hpp"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Files/Copy.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Log/Logger.hpp"

namespace platform::fileprovider {

namespace fs = std::filesystem;

namespace {

// The permission bits a user set on an item: kept here (the engine's records keep no modes), under a name no
// extended-attribute call can reach.
const std::string modeAttribute = "vl.mode";

platform::log::Logger logger() { return {platform::bundle::Bundle::main().identifier(), "fileprovider"}; }

ProviderError posix(int error, const std::string& message) { return ProviderError("NSPOSIXErrorDomain", error, message); }

// The bytes of a file open for writing, shared by every descriptor of its inode as on a local disk: writes,
// appends, reads and sizes all see one file. Each close hands what changed over to the extension.
struct OpenFile {
    std::mutex lock;  // serialises writes and hand-overs
    int fd = -1;
    fs::path staged;
    bool dirty = false;
    bool unlinked = false;  // removed or replaced while open: its bytes go nowhere
    // Handed over: `fd` is the store's file now (taken without a copy), which only the system changes; a
    // later change through these descriptors first copies it to a staged file of their own.
    bool given = false;
    // The version the bytes were made from: a change that reaches the table meanwhile must not become the
    // base, or the other change would be overwritten unseen.
    std::optional<ItemVersion> base;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
        std::error_code ignored;
        if (!staged.empty()) fs::remove(staged, ignored);
    }
};

// An open descriptor: over the store's bytes, or over its inode's written file (a writer, or a reader opened
// while a writer had the file open).
struct Handle {
    int fd = -1;
    std::shared_ptr<System::Download> download;  // set while the bytes at `fd` are still being fetched
    std::shared_ptr<OpenFile> file;
    bool writer = false;
    bool append = false;
};

// A folder's listing, taken when a read of it starts at the beginning, so that the reads that follow (one
// per kernel buffer) neither list the folder again nor miss or repeat an entry.
struct Listing {
    struct Entry {
        std::string name;
        fuse_entry_param entry;
    };
    std::vector<Entry> entries;
};

}  // namespace

struct FuseMount::State {
    System& system;
    fs::path mountpoint;
    fuse_session* session = nullptr;
    std::thread loop;

    std::mutex lock;  // guards the inode maps, the open files and the handles
    std::vector<ItemIdentifier> identifiers{"", rootContainer};  // inode -> identifier (1 is the root)
    std::unordered_map<ItemIdentifier, fuse_ino_t> inodes{{rootContainer, 1}};
    std::unordered_map<fuse_ino_t, std::weak_ptr<OpenFile>> open;
    // Hand-overs per inode, so that a shared file seeded from the item's bytes before one of them isn't used.
    std::unordered_map<fuse_ino_t, std::uint64_t> handOvers;
    std::set<Handle*> handles;  // open; those the kernel never released are freed at unmount
    std::set<Listing*> listings;  // the same for open folders
    // Inodes whose bytes the kernel may hold from before a change: their next open drops its page cache.
    std::unordered_set<fuse_ino_t> untrustedPages;
    // Held (shared) while telling the kernel of stale items, so that unmounting never meets a notification under
    // way. Shared, since a notification of a name waits in the kernel for its folder, which a request may hold
    // while it waits for a thread that is about to notify too (a hand-over holding the file it creates).
    std::shared_mutex notifying;
    bool unmounting = false;

    void opened(Handle* h) {
        std::lock_guard guard(lock);
        handles.insert(h);
    }
    static void free(Handle* h) {
        if (h->fd >= 0) ::close(h->fd);
        delete h;
    }
    void released(Handle* h) {
        {
            std::lock_guard guard(lock);
            handles.erase(h);
        }
        free(h);
    }

    explicit State(System& s) : system(s) {}

    // The inode the kernel knows the item by, or 0 when it was never told of it.
    fuse_ino_t knownInode(const ItemIdentifier& identifier) {
        std::lock_guard guard(lock);
        auto it = inodes.find(identifier);
        return it == inodes.end() ? 0 : it->second;
    }
    void distrustPages(fuse_ino_t inode) {
        std::lock_guard guard(lock);
        untrustedPages.insert(inode);
    }
    // Whether an open may keep the kernel's page cache of the inode (trusted again from then on).
    bool keepPages(fuse_ino_t inode) {
        std::lock_guard guard(lock);
        return untrustedPages.erase(inode) == 0;
    }
    // Drops the attributes the kernel caches of the inode; with `pages`, its bytes go at the next open (and at
    // once when the new attributes show another size or time). Pages are never dropped from here: that waits
    // for every read of the file under way, and a server killed meanwhile would never see its own death.
    void invalidate(fuse_ino_t inode, bool pages) {
        if (pages) distrustPages(inode);
        std::shared_lock guard(notifying);
        if (!unmounting) fuse_lowlevel_notify_inval_inode(session, inode, -1, 0);
    }
    void invalidateEntry(fuse_ino_t parent, const std::string& name) {
        std::shared_lock guard(notifying);
        if (!unmounting) fuse_lowlevel_notify_inval_entry(session, parent, name.c_str(), name.size());
    }

    fuse_ino_t inodeOf(const ItemIdentifier& identifier) {
        std::lock_guard guard(lock);
        auto [it, added] = inodes.try_emplace(identifier, identifiers.size());
        if (added) identifiers.push_back(identifier);
        return it->second;
    }
    ItemIdentifier identifierOf(fuse_ino_t inode) {
        std::lock_guard guard(lock);
        return inode < identifiers.size() ? identifiers[inode] : ItemIdentifier();
    }
    // The item took another identifier (created, or moved to where the extension names it otherwise).
    void rebind(fuse_ino_t inode, const ItemIdentifier& identifier) {
        std::lock_guard guard(lock);
        if (identifiers[inode] == identifier) return;
        inodes.erase(identifiers[inode]);
        identifiers[inode] = identifier;
        inodes[identifier] = inode;
    }
    // The item known by `from` is known by `to` now: its inode stays.
    void renamed(const ItemIdentifier& from, const ItemIdentifier& to) {
        std::lock_guard guard(lock);
        auto it = inodes.find(from);
        if (it == inodes.end()) return;
        const fuse_ino_t inode = it->second;
        inodes.erase(it);
        identifiers[inode] = to;
        inodes[to] = inode;
    }
    std::shared_ptr<OpenFile> openFile(fuse_ino_t inode) {
        std::lock_guard guard(lock);
        auto it = open.find(inode);
        return it == open.end() ? nullptr : it->second.lock();
    }
    void unlinked(const ItemIdentifier& identifier) {
        std::shared_ptr<OpenFile> file;
        {
            std::lock_guard guard(lock);
            auto inode = inodes.find(identifier);
            if (inode == inodes.end()) return;
            if (auto it = open.find(inode->second); it != open.end()) file = it->second.lock();
        }
        if (file) {
            std::lock_guard guard(file->lock);
            file->unlinked = true;
        }
    }

    struct stat attributes(fuse_ino_t inode, const std::optional<StoredItem>& item) {
        std::optional<std::string> mode;
        if (item && item->type != ContentType::symbolicLink().identifier()) {
            mode = system.table().attribute(item->identifier, modeAttribute);
        }
        return attributes(inode, item, mode);
    }
    // The same with the item's kept mode read already (a listing reads those of a whole folder at once).
    struct stat attributes(fuse_ino_t inode, const std::optional<StoredItem>& item, const std::optional<std::string>& mode) {
        struct stat st{};
        st.st_ino = inode;
        st.st_uid = ::getuid();
        st.st_gid = ::getgid();
        st.st_nlink = 1;
        st.st_blksize = 4096;
        if (!item || item->isFolder()) {
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
        } else if (item->type == ContentType::symbolicLink().identifier()) {
            st.st_mode = S_IFLNK | 0777;
            st.st_size = static_cast<off_t>(item->size.value_or(0));
        } else {
            st.st_mode = S_IFREG | 0644;
            st.st_size = static_cast<off_t>(item->size.value_or(0));
        }
        if (item && !S_ISLNK(st.st_mode) && mode) {
            st.st_mode = (st.st_mode & S_IFMT) | (static_cast<mode_t>(std::stoul(*mode, nullptr, 8)) & 07777);
        }
        if (item && item->modified) {
            const auto since = item->modified->time_since_epoch();
            st.st_mtim.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
            st.st_mtim.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
            st.st_ctim = st.st_mtim;
            st.st_atim = st.st_mtim;
        }
        if (auto file = item && !item->isFolder() ? openFile(inode) : nullptr) {
            // A file being written: its size, blocks and times are those of the bytes written so far.
            std::lock_guard guard(file->lock);
            struct stat written{};
            if (::fstat(file->fd, &written) == 0) {
                st.st_size = written.st_size;
                st.st_blocks = written.st_blocks;
                if (file->dirty) st.st_mtim = st.st_ctim = written.st_mtim;
            }
        } else {
            st.st_blocks = (st.st_size + 511) / 512;
        }
        return st;
    }
    std::optional<StoredItem> item(fuse_ino_t inode) {
        const ItemIdentifier identifier = identifierOf(inode);
        if (identifier == rootContainer) return std::nullopt;
        auto found = system.table().item(identifier);
        if (!found) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item " + identifier);
        return found;
    }
};

namespace {

using State = FuseMount::State;
State& state(fuse_req_t request) { return *static_cast<State*>(fuse_req_userdata(request)); }
Handle* handle(fuse_file_info* info) { return reinterpret_cast<Handle*>(info->fh); }

// Runs the body; a failure is answered with its errno.
template <class Body>
void answer(fuse_req_t request, Body&& body) {
    try {
        body();
    } catch (...) {
        fuse_reply_err(request, FuseMount::errnoFor(std::current_exception()));
    }
}

void checkName(const char* name) {
    if (std::strlen(name) > NAME_MAX) throw posix(ENAMETOOLONG, "name too long");
}

bool isLink(const StoredItem& item) { return item.type == ContentType::symbolicLink().identifier(); }

// How long the kernel may keep entries and attributes: for good, since every change that does not come
// through the kernel (enumerated changes, fetched bytes of another size, hand-overs) invalidates what it
// holds of the item at once (System::Staleness). Names that are not there are never cached. A file's
// attributes are not kept: its size and times follow the table and the bytes a hand-over brings, which a
// kept size would cut short. The root's only briefly: a look at them is how a mount whose server is gone is
// told (ENOTCONN).
constexpr double cacheFor = 86400.0;
constexpr double rootCacheFor = 1.0;

double attributesFor(const std::optional<StoredItem>& item) {
    if (!item) return rootCacheFor;
    return item->isFolder() ? cacheFor : 0.0;
}

fuse_entry_param entryOf(State& s, const StoredItem& item, const std::optional<std::string>* mode = nullptr) {
    fuse_entry_param entry{};
    entry.ino = s.inodeOf(item.identifier);
    entry.attr = mode ? s.attributes(entry.ino, item, *mode) : s.attributes(entry.ino, item);
    entry.attr_timeout = attributesFor(item);
    entry.entry_timeout = cacheFor;
    return entry;
}

void replyEntry(fuse_req_t request, State& s, const StoredItem& item) {
    const fuse_entry_param entry = entryOf(s, item);
    fuse_reply_entry(request, &entry);
}

void doLookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    answer(request, [&] {
        State& s = state(request);
        checkName(name);
        auto found = s.system.lookup(s.identifierOf(parent), name);
        if (!found) {
            // A negative entry, cached briefly like a local disk's.
            fuse_entry_param entry{};
            entry.entry_timeout = 0.0;
            fuse_reply_entry(request, &entry);
            return;
        }
        replyEntry(request, s, *found);
    });
}

void doGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    answer(request, [&] {
        State& s = state(request);
        const auto item = s.item(inode);
        const struct stat st = s.attributes(inode, item);
        fuse_reply_attr(request, &st, attributesFor(item));
    });
}

Listing* listing(fuse_file_info* info) { return reinterpret_cast<Listing*>(info->fh); }

void list(State& s, fuse_ino_t inode, Listing& out) {
    const ItemIdentifier folder = s.identifierOf(inode);
    if (folder != rootContainer) s.item(inode);  // a folder gone since is noSuchItem
    const auto modes = s.system.table().childAttributes(folder, modeAttribute);
    out.entries.clear();
    fuse_entry_param dot{};
    dot.attr.st_ino = inode;
    dot.attr.st_mode = S_IFDIR;
    out.entries.push_back({".", dot});
    dot.attr.st_ino = 1;
    out.entries.push_back({"..", dot});
    for (const StoredItem& child : s.system.children(folder)) {
        const auto mode = modes.find(child.identifier);
        const std::optional<std::string> kept = mode == modes.end() ? std::nullopt : std::optional(mode->second);
        out.entries.push_back({child.name, entryOf(s, child, &kept)});
    }
}

void releaseListing(State& s, Listing* listing) {
    {
        std::lock_guard guard(s.lock);
        s.listings.erase(listing);
    }
    delete listing;
}

void doOpendir(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    State& s = state(request);
    auto* opened = new Listing;
    {
        std::lock_guard guard(s.lock);
        s.listings.insert(opened);
    }
    info->fh = reinterpret_cast<uint64_t>(opened);
    if (fuse_reply_open(request, info) != 0) releaseListing(s, opened);
}

void doReleasedir(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    releaseListing(state(request), listing(info));
    fuse_reply_err(request, 0);
}

// Entries from `offset` on that fit in `size`; with `plus`, each with its attributes (readdirplus), so that
// listings with details need no lookup per entry; else with its type, so that walks need none either.
void readListing(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* info, bool plus) {
    answer(request, [&] {
        State& s = state(request);
        Listing& entries = *listing(info);
        if (offset == 0 || entries.entries.empty()) list(s, inode, entries);
        std::string buffer;
        for (size_t i = static_cast<size_t>(offset); i < entries.entries.size(); ++i) {
            const Listing::Entry& each = entries.entries[i];
            const char* name = each.name.c_str();
            const auto next = static_cast<off_t>(i + 1);
            const size_t need = plus ? fuse_add_direntry_plus(request, nullptr, 0, name, nullptr, 0)
                                     : fuse_add_direntry(request, nullptr, 0, name, nullptr, 0);
            if (buffer.size() + need > size) break;
            const size_t at = buffer.size();
            buffer.resize(at + need);
            if (plus) {
                fuse_add_direntry_plus(request, buffer.data() + at, need, name, &each.entry, next);
            } else {
                fuse_add_direntry(request, buffer.data() + at, need, name, &each.entry.attr, next);
            }
        }
        fuse_reply_buf(request, buffer.data(), buffer.size());
    });
}

void doReaddir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* info) {
    readListing(request, inode, size, offset, info, false);
}

void doReaddirplus(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* info) {
    readListing(request, inode, size, offset, info, true);
}

void doReadlink(fuse_req_t request, fuse_ino_t inode) {
    answer(request, [&] {
        State& s = state(request);
        const auto item = s.item(inode);
        if (!item || !isLink(*item)) throw posix(EINVAL, "not a link");
        fuse_reply_readlink(request, s.system.linkTarget(item->identifier).c_str());
    });
}

// Called with the file's lock held before any change through it: bytes handed over are the store's file, so
// they are copied to a staged file of the writers' own first.
void own(State& s, OpenFile& file) {
    if (!file.given) return;
    const fs::path staged = s.system.stagingFile();
    const int fd = ::open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw posix(errno, "can't open staging file");
    try {
        files::copyBytes(file.fd, fd, staged);
    } catch (...) {
        ::close(fd);
        std::error_code ignored;
        fs::remove(staged, ignored);
        throw;
    }
    ::close(file.fd);
    std::error_code ignored;
    if (!file.staged.empty()) fs::remove(file.staged, ignored);  // another name of the store's file
    file.fd = fd;
    file.staged = staged;
    file.given = false;
}

// A new shared file for the inode seeded with the item's bytes unless it starts empty, or none when a writer
// handed bytes over meanwhile. The item's version is read before its bytes, so a change arriving in between
// only makes the base older.
std::shared_ptr<OpenFile> seeded(State& s, fuse_ino_t inode, bool truncate) {
    std::uint64_t handOvers;
    {
        std::lock_guard guard(s.lock);
        handOvers = s.handOvers[inode];
    }
    const ItemIdentifier identifier = s.identifierOf(inode);
    auto file = std::make_shared<OpenFile>();
    file->staged = s.system.stagingFile();
    if (auto known = s.system.table().item(identifier)) file->base = known->version;
    file->fd = ::open(file->staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file->fd < 0) throw posix(errno, "can't open staging file");
    if (System::isPending(identifier)) {
        file->dirty = true;  // a new file: its first close creates it, empty or not
    } else if (truncate) {
        file->dirty = true;
    } else {
        const int content = s.system.openContents(identifier);
        try {
            files::copyBytes(content, file->fd, file->staged);
        } catch (...) {
            ::close(content);
            throw;
        }
        ::close(content);
    }
    std::lock_guard guard(s.lock);
    auto& slot = s.open[inode];
    if (auto raced = slot.lock()) {
        if (truncate) {
            std::lock_guard fileGuard(raced->lock);
            own(s, *raced);
            if (::ftruncate(raced->fd, 0) == 0) raced->dirty = true;
        }
        return raced;
    }
    // The last writer closed (and handed its bytes over) while these were copied: they are out of date.
    if (s.handOvers[inode] != handOvers) return nullptr;
    slot = file;
    return file;
}

// The inode's shared file for writing, made on its first writer.
std::shared_ptr<OpenFile> writable(State& s, fuse_ino_t inode, bool truncate) {
    for (;;) {
        if (auto file = s.openFile(inode)) {
            if (truncate) {
                std::lock_guard guard(file->lock);
                own(s, *file);
                if (::ftruncate(file->fd, 0) != 0) throw posix(errno, "truncate");
                file->dirty = true;
            }
            return file;
        }
        if (auto file = seeded(s, inode, truncate)) return file;
    }
}

// `keep`: the kernel may keep the bytes it holds of the file (they are the stored ones).
void reply(fuse_req_t request, State& s, Handle* h, fuse_file_info* info, bool keep) {
    info->fh = reinterpret_cast<uint64_t>(h);
    info->keep_cache = keep;
    s.opened(h);
    if (fuse_reply_open(request, info) != 0) s.released(h);
}

void doOpen(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    answer(request, [&] {
        State& s = state(request);
        const auto item = s.item(inode);
        if (!item) throw posix(EISDIR, "a folder");
        auto h = std::make_unique<Handle>();
        h->append = info->flags & O_APPEND;
        if ((info->flags & O_ACCMODE) != O_RDONLY) {
            h->file = writable(s, inode, info->flags & O_TRUNC);
            h->writer = true;
        } else if (!(h->file = s.openFile(inode))) {
            auto opened = s.system.openStreamed(item->identifier);
            h->fd = opened.fd;
            h->download = std::move(opened.download);
        }
        // A reader of the stored bytes keeps the kernel's cache of them unless they changed since it was
        // filled; a writer's bytes are its own open file's.
        const bool keep = h->fd >= 0 && s.keepPages(inode);
        reply(request, s, h.release(), info, keep);
    });
}

void doCreate(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* info) {
    answer(request, [&] {
        State& s = state(request);
        checkName(name);
        const ItemIdentifier parentId = s.identifierOf(parent);
        auto existing = s.system.lookup(parentId, name);
        if (existing && (info->flags & O_EXCL)) throw posix(EEXIST, "exists");
        if (existing && existing->isFolder()) throw posix(EISDIR, "a folder");
        // Open files have their item at once, so that every other call sees the new file by its name.
        const StoredItem item = existing ? *existing : s.system.createPending(parentId, name);
        const fuse_ino_t inode = s.inodeOf(item.identifier);
        auto h = std::make_unique<Handle>();
        h->append = info->flags & O_APPEND;
        h->file = writable(s, inode, !existing || (info->flags & O_TRUNC));
        h->writer = true;
        fuse_entry_param entry{};
        entry.ino = inode;
        entry.attr = s.attributes(inode, item);
        entry.attr_timeout = 0.0;  // a file's
        entry.entry_timeout = cacheFor;
        info->fh = reinterpret_cast<uint64_t>(h.get());
        info->keep_cache = 0;
        Handle* opened = h.release();
        s.opened(opened);
        if (fuse_reply_create(request, &entry, info) != 0) s.released(opened);
    });
}

void doRead(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* info) {
    Handle* h = handle(info);
    // A reader sees what a writer of the same file has written so far.
    std::shared_ptr<OpenFile> file = h->file ? h->file : state(request).openFile(inode);
    if (!file) {
        // Bytes still being fetched are read once the fetch has them; a fetch that fails first is an error.
        if (h->download && !h->download->waitFor(static_cast<std::uint64_t>(offset) + size)) {
            fuse_reply_err(request, EIO);
            return;
        }
        // The stored bytes go from their file to the kernel without a copy here.
        fuse_bufvec bytes = FUSE_BUFVEC_INIT(size);
        bytes.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        bytes.buf[0].fd = h->fd;
        bytes.buf[0].pos = offset;
        fuse_reply_data(request, &bytes, FUSE_BUF_SPLICE_MOVE);
        return;
    }
    std::string buffer(size, '\0');
    ssize_t got;
    {
        std::lock_guard guard(file->lock);
        got = ::pread(file->fd, buffer.data(), size, offset);
    }
    if (got < 0) {
        fuse_reply_err(request, errno);
        return;
    }
    fuse_reply_buf(request, buffer.data(), static_cast<size_t>(got));
}

void doWrite(fuse_req_t request, fuse_ino_t, const char* bytes, size_t size, off_t offset, fuse_file_info* info) {
    Handle* h = handle(info);
    if (!h->writer) {
        fuse_reply_err(request, EBADF);
        return;
    }
    OpenFile& file = *h->file;
    std::lock_guard guard(file.lock);
    try {
        own(state(request), file);
    } catch (...) {
        fuse_reply_err(request, FuseMount::errnoFor(std::current_exception()));
        return;
    }
    if (h->append) {
        // Each append goes to the end of the file as it is now, whoever else writes.
        struct stat st{};
        if (::fstat(file.fd, &st) != 0) {
            fuse_reply_err(request, errno);
            return;
        }
        offset = st.st_size;
    }
    const ssize_t put = ::pwrite(file.fd, bytes, size, offset);
    if (put < 0) {
        fuse_reply_err(request, errno);
        return;
    }
    file.dirty = true;
    fuse_reply_write(request, static_cast<size_t>(put));
}

// Hands what the file's writers changed over to the extension. The system takes the written file itself under a
// second name (no copy of its bytes, which a large file would pay at every close); once it holds them they are
// the store's, and a later change through another descriptor copies them first (own). A conflict keeps the
// edit as the extension's conflict copy and is reported once.
void handOver(State& s, fuse_ino_t inode, OpenFile& file) {
    std::lock_guard guard(file.lock);
    if (!file.dirty || file.unlinked) return;
    const fs::path copy = s.system.stagingFile();
    bool linked = false;
    // Whether the system took the bytes (moved `copy` into its store), also when it failed after that.
    auto taken = [&] {
        std::error_code ignored;
        if (!linked) return;
        if (!fs::exists(fs::symlink_status(copy, ignored))) {
            file.given = true;
        } else {
            fs::remove(copy, ignored);
        }
    };
    try {
        if (::link(file.staged.c_str(), copy.c_str()) != 0) throw posix(errno, "can't hand the written file over");
        linked = true;
        const StoredItem row = s.system.write(s.identifierOf(inode), copy, file.base);
        taken();
        if (file.given) {
            std::error_code ignored;
            fs::remove(file.staged, ignored);
            file.staged.clear();
        }
        s.rebind(inode, row.identifier);
        {
            std::lock_guard guard(s.lock);
            ++s.handOvers[inode];
        }
        file.base = row.version;
        file.dirty = false;
        s.invalidate(inode, false);  // its size and time are the stored file's now
    } catch (const ProviderError& e) {
        s.distrustPages(inode);  // the kernel's bytes may be the edit's, not the stored ones
        s.invalidate(inode, false);
        taken();
        if (e.is(ProviderError::fileProviderDomain, ProviderError::versionNoLongerAvailable) ||
            e.is(ProviderError::fileProviderDomain, ProviderError::versionOutOfDate)) {
            file.dirty = false;
            if (auto now = s.system.table().item(s.identifierOf(inode))) file.base = now->version;
        }
        throw;
    } catch (...) {
        s.distrustPages(inode);
        s.invalidate(inode, false);
        taken();
        throw;
    }
}

void doFlush(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    answer(request, [&] {
        if (handle(info)->writer) handOver(state(request), inode, *handle(info)->file);
        fuse_reply_err(request, 0);
    });
}

// fsync(2) and fdatasync(2): what was written is handed over, as at close, and its bytes put on disk, so
// that a success means what it says.
void doFsync(fuse_req_t request, fuse_ino_t inode, int dataOnly, fuse_file_info* info) {
    answer(request, [&] {
        Handle* h = handle(info);
        if (h->writer && h->file) {
            OpenFile& file = *h->file;
            handOver(state(request), inode, file);
            std::lock_guard guard(file.lock);
            if (file.fd >= 0 && (dataOnly ? ::fdatasync(file.fd) : ::fsync(file.fd)) != 0) {
                throw posix(errno, "can't put the file on disk");
            }
        }
        fuse_reply_err(request, 0);
    });
}

void doRelease(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    Handle* h = handle(info);
    State& s = state(request);
    if (h->file) {
        std::string why = "not handed over";
        try {
            if (h->writer) handOver(s, inode, *h->file);  // normally done at flush already
        } catch (const std::exception& e) {
            FuseMount::errnoFor(std::current_exception());
            why = e.what();
        } catch (...) {
            FuseMount::errnoFor(std::current_exception());
        }
        std::shared_ptr<OpenFile> last;
        {
            std::lock_guard guard(s.lock);
            if (h->file.use_count() == 1) {
                last = std::move(h->file);
                s.open.erase(inode);
            }
        }
        if (last && last->dirty && !last->unlinked) {
            // Not handed over: the bytes are kept (in unsent/) rather than lost.
            std::lock_guard guard(last->lock);
            logger().error("kept unsent bytes of %{public}s in %{public}s: %{public}s", s.identifierOf(inode),
                           s.system.keepUnsent(last->staged).string(), why);
            last->staged.clear();
        }
    }
    s.released(h);
    fuse_reply_err(request, 0);
}

void doSetattr(fuse_req_t request, fuse_ino_t inode, struct stat* attributes, int set, fuse_file_info* info) {
    answer(request, [&] {
        State& s = state(request);
        auto item = s.item(inode);
        // Owners, groups and modes other than the system's own can't be kept: refused, never dropped.
        if (set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
            const bool same = (!(set & FUSE_SET_ATTR_UID) || attributes->st_uid == ::getuid()) &&
                              (!(set & FUSE_SET_ATTR_GID) || attributes->st_gid == ::getgid());
            if (!same) throw posix(EPERM, "owners can't be changed");
        }
        if (set & FUSE_SET_ATTR_MODE) {
            // Permission bits are kept on this machine; set-id bits have no meaning here and are refused.
            if (!item) throw posix(EPERM, "the root's mode can't be changed");
            if (attributes->st_mode & (S_ISUID | S_ISGID | S_ISVTX)) throw posix(EPERM, "set-id bits can't be kept");
            char text[8];
            std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(attributes->st_mode & 0777));
            s.system.table().setAttribute(item->identifier, modeAttribute, text);
        }
        if (set & FUSE_SET_ATTR_SIZE) {
            if (!item || item->isFolder()) throw posix(EISDIR, "a folder");
            const bool opened = info && handle(info) && handle(info)->writer;
            auto file = opened ? handle(info)->file : writable(s, inode, attributes->st_size == 0);
            {
                std::lock_guard guard(file->lock);
                own(s, *file);
                if (::ftruncate(file->fd, attributes->st_size) != 0) throw posix(errno, "truncate");
                file->dirty = true;
            }
            // A truncate by name is a whole change of its own.
            if (!opened) handOver(s, inode, *file);
        }
        if (set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
            if (auto file = s.openFile(inode)) handOver(s, inode, *file);
            Item::Date when = std::chrono::system_clock::now();
            if (!(set & FUSE_SET_ATTR_MTIME_NOW)) {
                when = Item::Date(std::chrono::duration_cast<Item::Date::duration>(
                    std::chrono::seconds(attributes->st_mtim.tv_sec) + std::chrono::nanoseconds(attributes->st_mtim.tv_nsec)));
            }
            if (item) s.system.setModified(item->identifier, when);
        }
        // Access times are not kept (as on a file system mounted noatime).
        const auto now = s.item(inode);
        const struct stat st = s.attributes(inode, now);
        fuse_reply_attr(request, &st, attributesFor(now));
    });
}

void doMkdir(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t) {
    answer(request, [&] {
        State& s = state(request);
        checkName(name);
        if (s.system.lookup(s.identifierOf(parent), name)) throw posix(EEXIST, "exists");
        replyEntry(request, s, s.system.create(s.identifierOf(parent), name, true, std::nullopt));
    });
}

void removeEntry(fuse_req_t request, fuse_ino_t parent, const char* name, bool folder) {
    answer(request, [&] {
        State& s = state(request);
        checkName(name);
        auto found = s.system.lookup(s.identifierOf(parent), name);
        if (!found) throw posix(ENOENT, "no such item");
        if (found->isFolder() != folder) throw posix(folder ? ENOTDIR : EISDIR, "wrong type");
        if (folder && !s.system.children(found->identifier).empty()) throw posix(ENOTEMPTY, "not empty");
        s.system.remove(found->identifier);
        s.unlinked(found->identifier);
        fuse_reply_err(request, 0);
    });
}
void doUnlink(fuse_req_t request, fuse_ino_t parent, const char* name) { removeEntry(request, parent, name, false); }
void doRmdir(fuse_req_t request, fuse_ino_t parent, const char* name) { removeEntry(request, parent, name, true); }

void doRename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags) {
    answer(request, [&] {
        State& s = state(request);
        checkName(name);
        checkName(newName);
        if (flags & ~RENAME_NOREPLACE) throw posix(EINVAL, "unsupported rename");
        auto found = s.system.lookup(s.identifierOf(parent), name);
        if (!found) throw posix(ENOENT, "no such item");
        const ItemIdentifier to = s.identifierOf(newParent);
        // A folder can't go inside itself.
        if (found->isFolder()) {
            for (ItemIdentifier at = to; at != rootContainer;) {
                if (at == found->identifier) throw posix(EINVAL, "into itself");
                auto up = s.system.table().item(at);
                if (!up) break;
                at = up->parent;
            }
        }
        // Every refusal is checked before anything changes; the destination is replaced in the move's own step.
        auto existing = s.system.lookup(to, newName);
        if (existing && existing->identifier == found->identifier) {
            fuse_reply_err(request, 0);
            return;
        }
        if (existing) {
            if (flags & RENAME_NOREPLACE) throw posix(EEXIST, "exists");
            if (found->isFolder() && !existing->isFolder()) throw posix(ENOTDIR, "not a folder");
            if (!found->isFolder() && existing->isFolder()) throw posix(EISDIR, "a folder");
            if (existing->isFolder() && !s.system.children(existing->identifier).empty()) throw posix(ENOTEMPTY, "not empty");
        }
        const fuse_ino_t inode = s.inodeOf(found->identifier);
        std::shared_ptr<OpenFile> file = s.openFile(inode);
        std::unique_lock<std::mutex> writing;
        if (file) writing = std::unique_lock(file->lock);  // no hand-over of the file while it moves
        const StoredItem moved = s.system.move(found->identifier, to, newName,
                                               existing ? std::optional(existing->identifier) : std::nullopt);
        if (writing) writing.unlock();
        if (existing) s.unlinked(existing->identifier);
        s.rebind(inode, moved.identifier);
        fuse_reply_err(request, 0);
    });
}

// Hard links, device nodes, FIFOs and sockets have no item kind: refused as by a file system without them.
void doMknod(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    answer(request, [&] {
        if (!S_ISREG(mode)) throw posix(EPERM, "only files and folders");
        State& s = state(request);
        checkName(name);
        const ItemIdentifier parentId = s.identifierOf(parent);
        if (s.system.lookup(parentId, name)) throw posix(EEXIST, "exists");
        const StoredItem pending = s.system.createPending(parentId, name);
        const fs::path empty = s.system.stagingFile();
        const int fd = ::open(empty.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw posix(errno, "can't open staging file");
        ::close(fd);
        const StoredItem created = s.system.write(pending.identifier, empty);
        s.rebind(s.inodeOf(pending.identifier), created.identifier);
        replyEntry(request, s, created);
    });
}
void doLink(fuse_req_t request, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(request, EPERM); }
void doSymlink(fuse_req_t request, const char*, fuse_ino_t, const char*) { fuse_reply_err(request, EPERM); }

void doStatfs(fuse_req_t request, fuse_ino_t) {
    State& s = state(request);
    struct statvfs st{};
    if (::statvfs(s.system.stagingFile().parent_path().c_str(), &st) != 0) {
        fuse_reply_err(request, errno);
        return;
    }
    st.f_namemax = NAME_MAX;
    fuse_reply_statfs(request, &st);
}

// Extended attributes: those of the user namespace (the do-not-sync marker among them) are kept in the item
// table, for local-only items as for synced ones; other namespaces have none and take none.
bool userAttribute(const char* name) { return std::strncmp(name, "user.", 5) == 0 && name[5] != '\0'; }

// An item's identifier, the root's included; noSuchItem for one the table does not know (or not yet).
ItemIdentifier attributeHolder(State& s, fuse_ino_t inode) {
    const ItemIdentifier identifier = s.identifierOf(inode);
    if (identifier != rootContainer) s.item(inode);
    return identifier;
}

// Answers a size query (0) with the size, a buffer too small with ERANGE, anything else with the bytes.
void replyAttributeBytes(fuse_req_t request, const std::string& bytes, size_t size) {
    if (size == 0) {
        fuse_reply_xattr(request, bytes.size());
    } else if (size < bytes.size()) {
        fuse_reply_err(request, ERANGE);
    } else {
        fuse_reply_buf(request, bytes.data(), bytes.size());
    }
}

void doGetxattr(fuse_req_t request, fuse_ino_t inode, const char* name, size_t size) {
    answer(request, [&] {
        State& s = state(request);
        if (!userAttribute(name)) throw posix(ENODATA, "no such attribute");
        auto value = s.system.table().attribute(attributeHolder(s, inode), name);
        if (!value) throw posix(ENODATA, "no such attribute");
        replyAttributeBytes(request, *value, size);
    });
}

void doSetxattr(fuse_req_t request, fuse_ino_t inode, const char* name, const char* value, size_t size, int flags) {
    answer(request, [&] {
        State& s = state(request);
        if (!userAttribute(name)) throw posix(ENOTSUP, "only user attributes are kept");
        const ItemIdentifier identifier = attributeHolder(s, inode);
        const bool present = s.system.table().attribute(identifier, name).has_value();
        if ((flags & XATTR_CREATE) && present) throw posix(EEXIST, "the attribute exists");
        if ((flags & XATTR_REPLACE) && !present) throw posix(ENODATA, "no such attribute");
        s.system.table().setAttribute(identifier, name, std::string(value, size));
        fuse_reply_err(request, 0);
    });
}

void doListxattr(fuse_req_t request, fuse_ino_t inode, size_t size) {
    answer(request, [&] {
        State& s = state(request);
        std::string names;
        for (const std::string& name : s.system.table().attributeNames(attributeHolder(s, inode))) {
            if (!userAttribute(name.c_str())) continue;  // the system's own (the kept mode)
            names += name;
            names += '\0';
        }
        replyAttributeBytes(request, names, size);
    });
}

void doRemovexattr(fuse_req_t request, fuse_ino_t inode, const char* name) {
    answer(request, [&] {
        State& s = state(request);
        if (!userAttribute(name) || !s.system.table().removeAttribute(attributeHolder(s, inode), name)) {
            throw posix(ENODATA, "no such attribute");
        }
        fuse_reply_err(request, 0);
    });
}

const fuse_lowlevel_ops operations = [] {
    fuse_lowlevel_ops ops{};
    ops.lookup = doLookup;
    ops.getattr = doGetattr;
    ops.setattr = doSetattr;
    ops.readlink = doReadlink;
    ops.opendir = doOpendir;
    ops.readdir = doReaddir;
    ops.readdirplus = doReaddirplus;
    ops.releasedir = doReleasedir;
    ops.open = doOpen;
    ops.create = doCreate;
    ops.read = doRead;
    ops.write = doWrite;
    ops.flush = doFlush;
    ops.fsync = doFsync;
    ops.release = doRelease;
    ops.mkdir = doMkdir;
    ops.mknod = doMknod;
    ops.link = doLink;
    ops.symlink = doSymlink;
    ops.unlink = doUnlink;
    ops.rmdir = doRmdir;
    ops.rename = doRename;
    ops.statfs = doStatfs;
    ops.getxattr = doGetxattr;
    ops.setxattr = doSetxattr;
    ops.listxattr = doListxattr;
    ops.removexattr = doRemovexattr;
    return ops;
}();

}  // namespace

int FuseMount::errnoFor(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ProviderError& e) {
        if (e.domain() == "NSPOSIXErrorDomain" && e.code() > 0) return static_cast<int>(e.code());
        if (e.domain() == ProviderError::fileProviderDomain) {
            switch (e.code()) {
            case ProviderError::noSuchItem: return ENOENT;
            case ProviderError::serverUnreachable: return EHOSTUNREACH;
            case ProviderError::versionNoLongerAvailable:
            case ProviderError::versionOutOfDate: return ESTALE;
            case ProviderError::excludedFromSync: return EPERM;
            case ProviderError::directoryNotEmpty: return ENOTEMPTY;
            default: break;
            }
        }
        if (e.is(ProviderError::cocoaDomain, ProviderError::cocoaFileWriteUnknown)) return EXDEV;
        logger().error("file operation failed: %{public}s (%{public}s %ld)", e.message(), e.domain(), e.code());
    } catch (const std::filesystem::filesystem_error& e) {
        if (e.code().category() == std::generic_category() || e.code().category() == std::system_category()) {
            if (e.code().value() > 0) return e.code().value();
        }
        logger().error("file operation failed: %{public}s", std::string(e.what()));
    } catch (const std::exception& e) {
        logger().error("file operation failed: %{public}s", std::string(e.what()));
    } catch (...) {
        logger().error("file operation failed: unknown error");
    }
    return EIO;
}

FuseMount::FuseMount(System& system, fs::path mountpoint, std::function<void()> lost)
    : state_(std::make_unique<State>(system)) {
    state_->mountpoint = std::move(mountpoint);
    const char* argv[] = {"vellumar-fileprovider", nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, const_cast<char**>(argv));
    state_->session = fuse_session_new(&args, &operations, sizeof(operations), state_.get());
    fuse_opt_free_args(&args);
    if (!state_->session) throw ProviderError("NSPOSIXErrorDomain", EIO, "can't start a FUSE session");
    if (fuse_session_mount(state_->session, state_->mountpoint.c_str()) != 0) {
        fuse_session_destroy(state_->session);
        throw ProviderError("NSPOSIXErrorDomain", EIO, "can't mount " + state_->mountpoint.string());
    }
    state_->loop = std::thread([state = state_.get(), lost = std::move(lost)] {
        fuse_loop_config config{};
        config.clone_fd = 0;
        config.max_idle_threads = 4;
        fuse_session_loop_mt(state->session, &config);
        bool asked = false;
        {
            std::lock_guard guard(state->notifying);
            asked = state->unmounting;
        }
        if (lost && !asked) lost();
    });
    system.onIdentifierChange([state = state_.get()](const ItemIdentifier& from, const ItemIdentifier& to) {
        state->renamed(from, to);
    });
    System::Staleness stale;
    stale.item = [state = state_.get()](const ItemIdentifier& identifier, bool contents) {
        if (const fuse_ino_t inode = state->knownInode(identifier)) {
            state->distrustPages(inode);  // whatever changed, its next open starts from the stored bytes
            state->invalidate(inode, contents);
        }
    };
    stale.name = [state = state_.get()](const ItemIdentifier& parent, const std::string& name) {
        if (const fuse_ino_t inode = state->knownInode(parent)) state->invalidateEntry(inode, name);
    };
    system.onStale(std::move(stale));
}

FuseMount::~FuseMount() {
    state_->system.onIdentifierChange(nullptr);
    state_->system.onStale({});
    {
        std::lock_guard guard(state_->notifying);
        state_->unmounting = true;
    }
    fuse_session_exit(state_->session);
    fuse_session_unmount(state_->session);  // ends the loop's reads
    state_->loop.join();
    fuse_session_destroy(state_->session);
    for (Handle* h : state_->handles) State::free(h);
    for (Listing* each : state_->listings) delete each;
}

}  // namespace platform::fileprovider
