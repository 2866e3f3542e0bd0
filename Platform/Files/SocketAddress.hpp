#pragma once
// The address of a Unix socket at a file path, for bind and connect. A path that fits the address is used as
// it is; a longer one (a deep home folder) is reached through a descriptor of its folder, as
// "/proc/self/fd/<n>/<name>", so that the socket still lives at its own path. The folder's descriptor stays
// open while the address lives: bind or connect before it goes.

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

namespace platform::files {

class SocketAddress {
public:
    // Throws FileError when the path's folder cannot be opened or its file name alone is too long.
    explicit SocketAddress(const std::filesystem::path& path);
    ~SocketAddress();
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t size() const { return sizeof(address_); }
    // What the address names: the path itself, or its stand-in under /proc/self/fd.
    const char* name() const { return address_.sun_path; }

private:
    sockaddr_un address_{};
    int folder_ = -1;
};

}  // namespace platform::files
