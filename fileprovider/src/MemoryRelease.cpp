#include "fileprovider/src/MemoryRelease.hpp"

#include <malloc.h>

namespace vellumar::fileprovider {

void tuneAllocator() {
    // Two arenas: the file system's, the fetchers' and the engine's threads share them instead of each keeping
    // freed memory of its own.
    mallopt(M_ARENA_MAX, 2);
    // Blocks of 1 MiB and more (listings, download pieces) are mapped on their own and unmapped when freed; a
    // fixed threshold also stops glibc from raising it after each large block, which left the next ones in the
    // arenas.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

MemoryRelease::MemoryRelease(std::chrono::milliseconds interval, std::size_t slack) {
    thread_ = std::thread([this, interval, slack] {
        // Free memory given back stays counted as free: it is given back again only once the heap has moved on.
        std::size_t released = 0;
        std::unique_lock guard(lock_);
        while (!stopped_.wait_for(guard, interval, [this] { return stopping_; })) {
            guard.unlock();
            const std::size_t held = heldFree();
            if (held > slack && (held > released + slack / 4 || held + slack / 4 < released)) {
                release();
                released = heldFree();
            }
            guard.lock();
        }
    });
}

MemoryRelease::~MemoryRelease() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    stopped_.notify_all();
    thread_.join();
}

std::size_t MemoryRelease::heldFree() {
    const struct mallinfo2 info = mallinfo2();
    return info.fordblks + info.fsmblks;
}

void MemoryRelease::release() { malloc_trim(0); }

}  // namespace vellumar::fileprovider
