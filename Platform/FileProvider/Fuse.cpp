#define FUSE_USE_VERSION 34
#include "Platform/FileProvider/Fuse.hpp"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Log/Logger.hpp"

namespace platform::fileprovider {

namespace fs = std::filesystem;

namespace {

platform::log::Logger logger() { return {platform::bundle::Bundle::main().identifier(), "fileprovider"}; }

// An open file: read-only over the store's bytes, or a staging file that is handed over when closed.
struct Handle {
    int fd = -1;
    bool staging = false;
    bool dirty = false;
    fs::path staged;
    // The version of the item the writer started from: a change that reaches the table meanwhile must not
    // become the base its content is handed over against, or the other change would be overwritten unseen.
    std::optional<ItemVersion> base;
};

}  // namespace

struct FuseMount::State {
    System& system;
    fs::path mountpoint;
    fuse_session* session = nullptr;
    std::thread loop;

    std::mutex lock;  // guards the inode maps and the pending creates
    std::vector<ItemIdentifier> identifiers{"", rootContainer};  // inode -> identifier (1 is the root)
    std::unordered_map<ItemIdentifier, fuse_ino_t> inodes{{rootContainer, 1}};
    struct Pending {
        ItemIdentifier parent;
        std::string name;
    };
    std::map<fuse_ino_t, Pending> pending;  // created, not yet closed
    std::set<Handle*> handles;              // open; those the kernel never released are freed at unmount

    void opened(Handle* h) {
        std::lock_guard guard(lock);
        handles.insert(h);
    }
    static void free(Handle* h) {
        if (h->fd >= 0) ::close(h->fd);
        if (h->staging) {
            std::error_code ignored;
            fs::remove(h->staged, ignored);
        }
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
    fuse_ino_t newInode() {
        std::lock_guard guard(lock);
        identifiers.emplace_back();
        return identifiers.size() - 1;
    }
    void bind(fuse_ino_t inode, const ItemIdentifier& identifier) {
        std::lock_guard guard(lock);
        identifiers[inode] = identifier;
        inodes[identifier] = inode;
        pending.erase(inode);
    }

    struct stat attributes(fuse_ino_t inode, const std::optional<StoredItem>& item) {
        struct stat st{};
        st.st_ino = inode;
        st.st_uid = ::getuid();
        st.st_gid = ::getgid();
        st.st_nlink = 1;
        if (!item || item->isFolder()) {
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
        } else {
            st.st_mode = S_IFREG | 0644;
            st.st_size = static_cast<off_t>(item->size.value_or(0));
            if (item->modified) {
                const auto since = item->modified->time_since_epoch();
                st.st_mtim.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
                st.st_mtim.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
                st.st_ctim = st.st_mtim;
            }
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

ProviderError posix(int error, const std::string& message) { return ProviderError("NSPOSIXErrorDomain", error, message); }

void replyEntry(fuse_req_t request, State& s, const StoredItem& item) {
    fuse_entry_param entry{};
    entry.ino = s.inodeOf(item.identifier);
    entry.attr = s.attributes(entry.ino, item);
    entry.attr_timeout = 1.0;
    entry.entry_timeout = 1.0;
    fuse_reply_entry(request, &entry);
}

void doLookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    answer(request, [&] {
        State& s = state(request);
        auto found = s.system.lookup(s.identifierOf(parent), name);
        if (!found) throw posix(ENOENT, "no such item");
        replyEntry(request, s, *found);
    });
}

void doGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    answer(request, [&] {
        State& s = state(request);
        struct stat st{};
        if (info && handle(info) && handle(info)->staging) {
            if (::fstat(handle(info)->fd, &st) != 0) throw posix(errno, "fstat");
            st.st_ino = inode;
            fuse_reply_attr(request, &st, 0);
            return;
        }
        {
            std::lock_guard guard(s.lock);
            if (s.pending.contains(inode)) {
                st.st_ino = inode;
                st.st_mode = S_IFREG | 0644;
                st.st_nlink = 1;
                fuse_reply_attr(request, &st, 0);
                return;
            }
        }
        st = s.attributes(inode, s.item(inode));
        fuse_reply_attr(request, &st, 1.0);
    });
}

void doReaddir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
    answer(request, [&] {
        State& s = state(request);
        std::vector<std::pair<std::string, fuse_ino_t>> names{{".", inode}, {"..", 1}};
        for (const StoredItem& child : s.system.children(s.identifierOf(inode))) {
            names.emplace_back(child.name, s.inodeOf(child.identifier));
        }
        std::string buffer;
        for (size_t i = static_cast<size_t>(offset); i < names.size(); ++i) {
            struct stat st{};
            st.st_ino = names[i].second;
            const size_t need = fuse_add_direntry(request, nullptr, 0, names[i].first.c_str(), nullptr, 0);
            if (buffer.size() + need > size) break;
            const size_t at = buffer.size();
            buffer.resize(at + need);
            fuse_add_direntry(request, buffer.data() + at, need, names[i].first.c_str(), &st, static_cast<off_t>(i + 1));
        }
        fuse_reply_buf(request, buffer.data(), buffer.size());
    });
}

// A staging file for an item (none for one being created), seeded with its bytes unless it starts empty. The
// item's version is read before its bytes, so a change arriving in between only makes the base older.
Handle* openStaging(State& s, const std::optional<ItemIdentifier>& item, bool seed) {
    auto h = std::make_unique<Handle>();
    h->staging = true;
    h->staged = s.system.stagingFile();
    if (item) {
        if (auto known = s.system.table().item(*item)) h->base = known->version;
    }
    if (const std::optional<ItemIdentifier> seedFrom = seed ? item : std::nullopt) {
        fs::copy_file(s.system.contents(*seedFrom), h->staged);
    }
    h->fd = ::open(h->staged.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (h->fd < 0) throw posix(errno, "can't open staging file");
    return h.release();
}

void doOpen(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    answer(request, [&] {
        State& s = state(request);
        const ItemIdentifier identifier = s.identifierOf(inode);
        Handle* h = nullptr;
        if ((info->flags & O_ACCMODE) != O_RDONLY) {
            h = openStaging(s, identifier, !(info->flags & O_TRUNC));
            if (info->flags & O_TRUNC) h->dirty = true;
        } else {
            const fs::path content = s.system.contents(identifier);
            const int fd = ::open(content.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw posix(errno, "can't open content");
            h = new Handle;
            h->fd = fd;
        }
        info->fh = reinterpret_cast<uint64_t>(h);
        s.opened(h);
        if (fuse_reply_open(request, info) != 0) s.released(h);
    });
}

void doCreate(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* info) {
    answer(request, [&] {
        State& s = state(request);
        const ItemIdentifier parentId = s.identifierOf(parent);
        if (s.system.lookup(parentId, name)) throw posix(EEXIST, "exists");
        Handle* h = openStaging(s, std::nullopt, false);
        h->dirty = true;
        const fuse_ino_t inode = s.newInode();
        {
            std::lock_guard guard(s.lock);
            s.pending[inode] = {parentId, name};
        }
        fuse_entry_param entry{};
        entry.ino = inode;
        entry.attr.st_ino = inode;
        entry.attr.st_mode = S_IFREG | 0644;
        entry.attr.st_nlink = 1;
        info->fh = reinterpret_cast<uint64_t>(h);
        s.opened(h);
        if (fuse_reply_create(request, &entry, info) != 0) s.released(h);
    });
}

void doRead(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
    std::string buffer(size, '\0');
    const ssize_t got = ::pread(handle(info)->fd, buffer.data(), size, offset);
    if (got < 0) {
        fuse_reply_err(request, errno);
        return;
    }
    fuse_reply_buf(request, buffer.data(), static_cast<size_t>(got));
}

void doWrite(fuse_req_t request, fuse_ino_t, const char* bytes, size_t size, off_t offset, fuse_file_info* info) {
    Handle* h = handle(info);
    if (!h->staging) {
        fuse_reply_err(request, EBADF);
        return;
    }
    const ssize_t put = ::pwrite(h->fd, bytes, size, offset);
    if (put < 0) {
        fuse_reply_err(request, errno);
        return;
    }
    h->dirty = true;
    fuse_reply_write(request, static_cast<size_t>(put));
}

// Hands the staged content over (a copy: the file may still be written through another descriptor).
void handOver(State& s, fuse_ino_t inode, Handle& h) {
    if (!h.staging || !h.dirty) return;
    const fs::path copy = s.system.stagingFile();
    fs::copy_file(h.staged, copy);
    std::optional<State::Pending> pending;
    {
        std::lock_guard guard(s.lock);
        if (auto it = s.pending.find(inode); it != s.pending.end()) pending = it->second;
    }
    try {
        if (pending) {
            s.bind(inode, s.system.create(pending->parent, pending->name, false, copy).identifier);
        } else {
            h.base = s.system.write(s.identifierOf(inode), copy, h.base).version;
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove(copy, ignored);
        throw;
    }
    h.dirty = false;
}

void doFlush(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    answer(request, [&] {
        handOver(state(request), inode, *handle(info));
        fuse_reply_err(request, 0);
    });
}

void doRelease(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    Handle* h = handle(info);
    State& s = state(request);
    try {
        handOver(s, inode, *h);  // normally done at flush already
    } catch (...) {
        FuseMount::errnoFor(std::current_exception());
    }
    {
        std::lock_guard guard(s.lock);
        s.pending.erase(inode);
    }
    s.released(h);
    fuse_reply_err(request, 0);
}

void doSetattr(fuse_req_t request, fuse_ino_t inode, struct stat* attributes, int set, fuse_file_info* info) {
    answer(request, [&] {
        State& s = state(request);
        if (set & FUSE_SET_ATTR_SIZE) {
            if (info && handle(info) && handle(info)->staging) {
                if (::ftruncate(handle(info)->fd, attributes->st_size) != 0) throw posix(errno, "truncate");
                handle(info)->dirty = true;
            } else {
                std::unique_ptr<Handle> h(openStaging(s, s.identifierOf(inode), attributes->st_size != 0));
                const int truncated = ::ftruncate(h->fd, attributes->st_size);
                ::close(h->fd);
                if (truncated != 0) throw posix(errno, "truncate");
                s.system.write(s.identifierOf(inode), h->staged, h->base);
            }
        }
        // Modes, owners and times are the system's own: other changes are accepted and not kept.
        doGetattr(request, inode, info);
    });
}

void doMkdir(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t) {
    answer(request, [&] {
        State& s = state(request);
        if (s.system.lookup(s.identifierOf(parent), name)) throw posix(EEXIST, "exists");
        replyEntry(request, s, s.system.create(s.identifierOf(parent), name, true, std::nullopt));
    });
}

void removeEntry(fuse_req_t request, fuse_ino_t parent, const char* name, bool folder) {
    answer(request, [&] {
        State& s = state(request);
        auto found = s.system.lookup(s.identifierOf(parent), name);
        if (!found) throw posix(ENOENT, "no such item");
        if (found->isFolder() != folder) throw posix(folder ? ENOTDIR : EISDIR, "wrong type");
        if (folder && !s.system.children(found->identifier).empty()) throw posix(ENOTEMPTY, "not empty");
        s.system.remove(found->identifier);
        fuse_reply_err(request, 0);
    });
}
void doUnlink(fuse_req_t request, fuse_ino_t parent, const char* name) { removeEntry(request, parent, name, false); }
void doRmdir(fuse_req_t request, fuse_ino_t parent, const char* name) { removeEntry(request, parent, name, true); }

void doRename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags) {
    answer(request, [&] {
        State& s = state(request);
        if (flags & ~RENAME_NOREPLACE) throw posix(EINVAL, "unsupported rename");
        auto found = s.system.lookup(s.identifierOf(parent), name);
        if (!found) throw posix(ENOENT, "no such item");
        const ItemIdentifier to = s.identifierOf(newParent);
        if (auto existing = s.system.lookup(to, newName)) {
            if (flags & RENAME_NOREPLACE) throw posix(EEXIST, "exists");
            if (existing->isFolder() && !s.system.children(existing->identifier).empty()) throw posix(ENOTEMPTY, "not empty");
            s.system.remove(existing->identifier);
        }
        const StoredItem moved = s.system.move(found->identifier, to, newName);
        if (moved.identifier != found->identifier) s.inodeOf(moved.identifier);
        fuse_reply_err(request, 0);
    });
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
    ops.readdir = doReaddir;
    ops.open = doOpen;
    ops.create = doCreate;
    ops.read = doRead;
    ops.write = doWrite;
    ops.flush = doFlush;
    ops.release = doRelease;
    ops.mkdir = doMkdir;
    ops.unlink = doUnlink;
    ops.rmdir = doRmdir;
    ops.rename = doRename;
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

FuseMount::FuseMount(System& system, fs::path mountpoint) : state_(std::make_unique<State>(system)) {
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
    state_->loop = std::thread([session = state_->session] {
        fuse_loop_config config{};
        config.clone_fd = 0;
        config.max_idle_threads = 4;
        fuse_session_loop_mt(session, &config);
    });
}

FuseMount::~FuseMount() {
    fuse_session_exit(state_->session);
    fuse_session_unmount(state_->session);  // ends the loop's reads
    state_->loop.join();
    fuse_session_destroy(state_->session);
    for (Handle* h : state_->handles) State::free(h);
}

}  // namespace platform::fileprovider
