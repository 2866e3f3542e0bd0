/*
 * Connects the virtual interface to the engine's C library: each override passes its arguments
 * unchanged to a C function and hands back the result as it is. The class has no state of its own,
 * so one object can serve several engines, told apart by the VlEngine pointer given to each call.
 * Checking pointers, turning an error text into an exception and releasing strings are left to the
 * caller.
 */
#include "VellumarKit/Engine/EngineInterface.hpp"

#include "vl_engine.h"

namespace vellumar::kit {

namespace {

// The engine's C functions.
class LinkedEngineInterface final : public EngineInterface {
public:
    // Seven strings stand in a row here, so two swapped arguments would still compile. The order
    // has to follow vl_engine_open3 exactly.
    VlEngine* open3(const char* apiUrl, const char* cliToken, const char* root, const char* stateDir, const char* ns,
                    const char* userLabel, const char* deviceName, const bool* onDemand, const char* accessToken,
                    std::int64_t expiresAt, char** outError) override {
        return vl_engine_open3(apiUrl, cliToken, root, stateDir, ns, userLabel, deviceName, onDemand, accessToken,
                               expiresAt, outError);
    }
    void close(VlEngine* engine) override { vl_engine_close(engine); }
    // The callback and ctx go to the engine as a pair without a wrapper, so keeping ctx alive
    // while reports can arrive is up to the caller.
    bool runStart(VlEngine* engine, VlReportCallback onReport, void* ctx, char** outError) override {
        return vl_engine_run_start(engine, onReport, ctx, outError);
    }
    void runStop(VlEngine* engine) override { vl_engine_run_stop(engine); }
    std::uint64_t requestPass(VlEngine* engine) override { return vl_engine_request_pass(engine); }
    void notifyChanges(VlEngine* engine, std::uint64_t seq) override { vl_engine_notify_changes(engine, seq); }
    char* runOnce(VlEngine* engine, char** outError) override { return vl_engine_run_once(engine, outError); }
    char* restore(VlEngine* engine, const char* path, std::uint64_t version, char** outError) override {
        return vl_engine_restore(engine, path, version, outError);
    }
    char* status(VlEngine* engine, char** outError) override { return vl_engine_status(engine, outError); }
    char* listAll(VlEngine* engine, char** outError) override { return vl_engine_list_all(engine, outError); }
    char* list(VlEngine* engine, const char* dir, char** outError) override {
        return vl_engine_list(engine, dir, outError);
    }
    // Looks up by path, while item() takes a file id. Both are plain strings, so the compiler
    // won't notice a mix-up.
    char* itemAt(VlEngine* engine, const char* path, char** outError) override {
        return vl_engine_item_at(engine, path, outError);
    }
    char* item(VlEngine* engine, const char* fileId, char** outError) override {
        return vl_engine_item(engine, fileId, outError);
    }
    char* changes(VlEngine* engine, std::uint64_t since, char** outError) override {
        return vl_engine_changes(engine, since, outError);
    }
    char* fetch(VlEngine* engine, const char* path, const char* dest, char** outError) override {
        return vl_engine_fetch(engine, path, dest, outError);
    }
    // Replaces the base class's fallback, which drops the callback and fetches as a whole. Without
    // this override the code would still build, but no progress would be reported.
    char* fetchStreaming(VlEngine* engine, const char* path, const char* dest, VlFetchProgress onProgress, void* ctx,
                         char** outError) override {
        return vl_engine_fetch_streaming(engine, path, dest, onProgress, ctx, outError);
    }
    bool materialize(VlEngine* engine, const char* path, char** outError) override {
        return vl_engine_materialize(engine, path, outError);
    }
    bool materializeFrom(VlEngine* engine, const char* path, int source, char** outError) override {
        return vl_engine_materialize_from(engine, path, source, outError);
    }
    bool evict(VlEngine* engine, const char* path, char** outError) override {
        return vl_engine_evict(engine, path, outError);
    }
    // evicted is a second result beside the returned bool. The pointer goes straight through, and
    // nothing is written to it here.
    bool evictUnlessBusy(VlEngine* engine, const char* path, bool* evicted, char** outError) override {
        return vl_engine_evict_unless_busy(engine, path, evicted, outError);
    }
    bool deletePlaceholder(VlEngine* engine, const char* path, char** outError) override {
        return vl_engine_delete_placeholder(engine, path, outError);
    }
    char* versions(VlEngine* engine, const char* path, char** outError) override {
        return vl_engine_versions(engine, path, outError);
    }
    bool setToken(VlEngine* engine, const char* accessToken, std::int64_t expiresAt, char** outError) override {
        return vl_engine_set_token(engine, accessToken, expiresAt, outError);
    }
    // Takes no engine, so it can be called without one open.
    char* hashFile(const char* path, char** outError) override { return vl_hash_file(path, outError); }
    // The strings come from the C library and have to go back to it, not to free or delete.
    void stringFree(char* text) override { vl_string_free(text); }
};

}  // namespace

std::shared_ptr<EngineInterface> linkedEngineInterface() {
    // Created on the first call, which C++ makes safe between threads, and shared by all later
    // ones. A caller's copy keeps the object alive even after this static is destroyed at exit.
    static const auto api = std::make_shared<LinkedEngineInterface>();
    return api;
}

}  // namespace vellumar::kit
