/*
 * Fills a Unix socket address from a file path, going through an open descriptor of the parent
 * folder when the path does not fit, and closes that descriptor on destruction.
 */
#include "Platform/Files/SocketAddress.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Platform/Files/SharedFile.hpp"

namespace platform::files {

SocketAddress::SocketAddress(const std::filesystem::path& path) {
    address_.sun_family = AF_UNIX;
    std::string name = path.string();
    // The ending zero byte needs a place too: with Linux's 108-byte sun_path, 107 characters fit
    // and 108 take the detour.
    if (name.size() >= sizeof(address_.sun_path)) {
        const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
        folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_ < 0) throw FileError("can't open", folder, errno);
        name = "/proc/self/fd/" + std::to_string(folder_) + "/" + path.filename().string();
        // A constructor that throws gets no destructor call, so the descriptor is closed here.
        if (name.size() >= sizeof(address_.sun_path)) {
            ::close(folder_);
            throw FileError("can't name the socket", path, ENAMETOOLONG);
        }
    }
    std::memcpy(address_.sun_path, name.c_str(), name.size() + 1);
}

SocketAddress::~SocketAddress() {
    if (folder_ >= 0) ::close(folder_);
}

}  // namespace platform::files
