#pragma once
// The server's heap. Bursts of work (a listing of every item, an engine pass, a run of background downloads)
// allocate far more than stays live, on many threads; glibc keeps what they free in per-thread arenas, and
// resident memory grew with the largest burst so far and stayed there. So the server uses few arenas, maps
// large blocks on their own (given back as they are freed), and gives freed memory back after each burst.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace vellumar::fileprovider {

// Few arenas and a fixed threshold for mapping large blocks; called before any thread starts.
void tuneAllocator();

// Looks at the heap every `interval` and gives its free memory back to the system when more than `slack` of it
// is held and it changed since the last time; stops (joined) when destroyed.
class MemoryRelease {
public:
    explicit MemoryRelease(std::chrono::milliseconds interval = std::chrono::seconds(2),
                           std::size_t slack = std::size_t(4) << 20);
    ~MemoryRelease();
    MemoryRelease(const MemoryRelease&) = delete;
    MemoryRelease& operator=(const MemoryRelease&) = delete;

    // The heap's free memory (held by the allocator, not in use) now.
    static std::size_t heldFree();
    // Gives the heap's free memory back to the system now.
    static void release();

private:
    std::mutex lock_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vellumar::fileprovider
