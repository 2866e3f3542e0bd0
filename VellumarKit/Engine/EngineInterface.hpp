#pragma once
// The engine's C interface as SyncEngine calls it: one virtual per vl_engine_ entry point, with the C
// signatures. The production implementation forwards to the C functions; tests drive SyncEngine through a
// fake. Strings returned through a result or `outError` are released with stringFree.

#include <cstdint>
#include <memory>

struct VlEngine;  // the engine's opaque handle

namespace vellumar::kit {

using VlReportCallback = void (*)(void* ctx, const char* reportJson);
using VlFetchProgress = bool (*)(void* ctx, const char* file, std::uint64_t bytes, bool whole);

class EngineInterface {
public:
    virtual ~EngineInterface() = default;

    virtual VlEngine* open3(const char* apiUrl, const char* cliToken, const char* root, const char* stateDir,
                            const char* ns, const char* userLabel, const char* deviceName, const bool* onDemand,
                            const char* accessToken, std::int64_t expiresAt, char** outError) = 0;
    virtual void close(VlEngine* engine) = 0;
    virtual bool runStart(VlEngine* engine, VlReportCallback onReport, void* ctx, char** outError) = 0;
    virtual void runStop(VlEngine* engine) = 0;
    virtual std::uint64_t requestPass(VlEngine* engine) = 0;
    virtual void notifyChanges(VlEngine* engine, std::uint64_t seq) = 0;
    virtual char* runOnce(VlEngine* engine, char** outError) = 0;
    virtual char* restore(VlEngine* engine, const char* path, std::uint64_t version, char** outError) = 0;
    virtual char* status(VlEngine* engine, char** outError) = 0;
    virtual char* listAll(VlEngine* engine, char** outError) = 0;
    virtual char* list(VlEngine* engine, const char* dir, char** outError) = 0;
    virtual char* item(VlEngine* engine, const char* fileId, char** outError) = 0;
    virtual char* itemAt(VlEngine* engine, const char* path, char** outError) = 0;
    virtual char* changes(VlEngine* engine, std::uint64_t since, char** outError) = 0;
    virtual char* fetch(VlEngine* engine, const char* path, const char* dest, char** outError) = 0;
    // vl_engine_fetch_streaming; an interface that can't tell progress fetches as fetch does.
    virtual char* fetchStreaming(VlEngine* engine, const char* path, const char* dest, VlFetchProgress onProgress,
                                 void* ctx, char** outError) {
        (void)onProgress;
        (void)ctx;
        return fetch(engine, path, dest, outError);
    }
    virtual bool materialize(VlEngine* engine, const char* path, char** outError) = 0;
    virtual bool materializeFrom(VlEngine* engine, const char* path, int source, char** outError) = 0;
    virtual bool evict(VlEngine* engine, const char* path, char** outError) = 0;
    virtual bool evictUnlessBusy(VlEngine* engine, const char* path, bool* evicted, char** outError) = 0;
    virtual bool deletePlaceholder(VlEngine* engine, const char* path, char** outError) = 0;
    virtual char* versions(VlEngine* engine, const char* path, char** outError) = 0;
    virtual bool setToken(VlEngine* engine, const char* accessToken, std::int64_t expiresAt, char** outError) = 0;
    // vl_hash_file: the bare hexadecimal content hash of a local file.
    virtual char* hashFile(const char* path, char** outError) = 0;
    virtual void stringFree(char* text) = 0;
};

// The engine's C functions (vl_engine.h).
std::shared_ptr<EngineInterface> linkedEngineInterface();

}  // namespace vellumar::kit
