#pragma once
// The File Provider extension of the single domain: the system's questions answered by the domain host, and
// the item operations carried out in the namespaces' mirrors, where the engines pick them up. Writes to a
// mirror run on the host's `writes` queue, so they never interleave with eviction.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <memory>
#include <optional>
#include <tuple>

#include "Platform/FileProvider/Extension.hpp"
#include "VellumarKit/Host/ImportCompletion.hpp"
#include "VellumarKit/Host/SingleDomainHost.hpp"

namespace vellumar::fileprovider {

namespace fp = platform::fileprovider;

class VellumarExtension final : public fp::Extension {
public:
    // `deviceLabel` names this device in conflict copies.
    VellumarExtension(std::shared_ptr<kit::SingleDomainHost> domain, std::function<std::string()> deviceLabel);

    fp::ItemPtr item(const fp::ItemIdentifier& identifier) override;
    std::vector<fp::ItemPtr> enumerateItems(const fp::ItemIdentifier& container) override;
    fp::SyncAnchor currentAnchor() override;
    void enumerateChanges(const fp::SyncAnchor& from, fp::ChangeObserver& observer) override;

    fp::ItemPtr fetchContents(const fp::ItemIdentifier& identifier, const std::optional<fp::ItemVersion>& requested,
                              const std::filesystem::path& destination, const fp::FetchProgress& progress) override;
    fp::ItemPtr createItem(const fp::Item& itemTemplate, const std::optional<std::filesystem::path>& contents) override;
    fp::ItemPtr modifyItem(const fp::Item& item, const fp::ItemVersion& baseVersion, fp::ItemFields changedFields,
                           const std::optional<std::filesystem::path>& contents) override;
    void deleteItem(const fp::ItemIdentifier& identifier, const fp::ItemVersion& baseVersion) override;
    // A write is answered with a pending version (its base and its bytes' hash); the engine's record of it
    // later gives the hash itself.
    bool sameContents(const std::string& held, const std::string& reported) override;

    const std::shared_ptr<kit::ImportCompletion>& imports() const { return imports_; }
    // How to open the bytes the system holds of an item (-1 when it holds none); none while no system runs.
    // A file brought back into a mirror is taken from there when they are its committed bytes, so that renames
    // and time changes of synced files need no server.
    void useStoredBytes(std::function<int(const fp::ItemIdentifier&)> open);

private:
    void onWrites(const std::function<void()>& work);
    // Puts a file the mirror holds no copy of back there: from the system's bytes when they are the committed
    // ones, else from the server.
    void materialize(kit::NamespaceHost& host, const std::string& path, const fp::ItemIdentifier& identifier);
    void materializeOnce(kit::NamespaceHost& host, const std::string& path, const fp::ItemIdentifier& identifier);
    // Writes the content beside the path under a free conflict-copy name.
    void keepConflictCopy(kit::NamespaceHost& host, const std::string& path, const std::filesystem::path& contents);
    // Tells the identity map the inode of the mirror's copy at the path, just written or moved there; the
    // copy's status, when it is there.
    static std::optional<struct stat> copied(kit::NamespaceHost& host, const std::string& path);
    // The item as reported, or, while the mirror still holds the copy this process last wrote and the engine
    // has yet to commit it, the item with that copy's size and time and the pending version the write was
    // answered with: an enumeration never takes a file back to a version older than its bytes here.
    fp::ItemPtr withOwnWrite(fp::ItemPtr item);

    const std::shared_ptr<kit::SingleDomainHost> domain_;
    const std::function<std::string()> deviceLabel_;
    const std::shared_ptr<kit::ImportCompletion> imports_;
    std::mutex storedLock_;
    std::function<int(const fp::ItemIdentifier&)> openStored_;

    // The content hash this process last wrote to each item's mirror file: while the mirror still holds it,
    // nothing here changed the file since, and the next write of this device is no conflict whatever version
    // the system based it on (a newer version on the server is the engine's to keep beside it).
    // With the hash, the mirror's copy as written, to tell it is still there.
    struct Written {
        std::string hash;
        std::optional<std::tuple<ino_t, off_t, std::int64_t, long>> copy;  // inode, size, modification time
        static std::tuple<ino_t, off_t, std::int64_t, long> of(const struct stat& st) {
            return {st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        }
    };
    std::mutex writtenLock_;
    std::map<fp::ItemIdentifier, Written> written_;
    void wrote(const fp::ItemIdentifier& identifier, const std::string& hash, const std::optional<struct stat>& copy);
    std::optional<std::string> lastWrite(const fp::ItemIdentifier& identifier);
};

}  // namespace vellumar::fileprovider
