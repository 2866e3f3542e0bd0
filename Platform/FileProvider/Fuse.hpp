#pragma once
// The file-system face of a domain's system: a FUSE mount (libfuse3, low-level API) at the domain's
// user-visible folder. Lookups, attributes and listings come from the item table (never from an enumeration);
// opening absent content fetches it; writes go to a staging file (seeded with the content unless truncated)
// that is handed to the extension when the file is closed, before close returns, as a create or a modify;
// mkdir creates, rename modifies, unlink and rmdir delete. Extension errors become errno values (errnoFor).

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>

#include "Platform/FileProvider/System.hpp"

namespace platform::fileprovider {

class FuseMount {
public:
    // Mounts and serves on threads of its own until destroyed; throws ProviderError when it cannot mount.
    // `lost` runs on the serving thread when the mount ends without being asked to (unmounted from outside,
    // its connection aborted).
    FuseMount(System& system, std::filesystem::path mountpoint, std::function<void()> lost = {});
    ~FuseMount();  // unmounts
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    // The errno a failed operation reports (positive). Unexpected errors read as EIO and are logged.
    static int errnoFor(std::exception_ptr error);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace platform::fileprovider
