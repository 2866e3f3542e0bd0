#pragma once
// The framework's owner of one open engine (a VlEngine handle): typed, throwing operations over the engine's
// C interface, and delivery of pass reports from the engine's sync thread to a handler.
//
// Engines live in shared_ptrs made by the open functions; the engine closes when the last reference goes.
// Closing joins the sync thread, so an engine is never released on its own sync thread: when the last
// reference drops there (a report handler that holds the engine weakly and locked it), the release is handed
// to the release queue.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/Queue.hpp"
#include "VellumarKit/Engine/DomainEngine.hpp"
#include "VellumarKit/Engine/EngineInterface.hpp"
#include "VellumarKit/Engine/EngineModels.hpp"
#include "VellumarKit/Engine/EngineProtocols.hpp"
#include "VellumarKit/Account/HandedToken.hpp"
#include "VellumarKit/Engine/SyncEngineError.hpp"

namespace vellumar::kit {

class SyncEngine final : public NamespaceEngine {
public:
    using Ptr = std::shared_ptr<SyncEngine>;

    struct Options {
        std::shared_ptr<EngineInterface> api;  // default: linkedEngineInterface()
        platform::dispatch::QueuePtr releaseQueue;  // default: the system's global utility queue
    };

    // Opens the engine; throws SyncEngineError.
    static Ptr open(const std::string& apiURL, const std::string& cliToken, const std::filesystem::path& root,
                    const std::filesystem::path& stateDir, const std::string& namespace_,
                    const std::string& userLabel, const std::string& deviceName, bool onDemand,
                    const std::optional<HandedToken>& accessToken, Options options = {});
    // Opens with on-demand placeholders and no access token.
    static Ptr openOnDemand(const std::string& apiURL, const std::string& cliToken,
                            const std::filesystem::path& root, const std::filesystem::path& stateDir,
                            const std::string& namespace_, const std::string& userLabel,
                            const std::string& deviceName, Options options = {});
    // Opens with on-demand placeholders and the arguments' access token.
    static Ptr openOnDemand(const DomainEngine::OpenArgs& args, Options options = {});

    ~SyncEngine() override;
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    std::vector<EngineItem> listAll() override;
    void evict(const std::string& path) override;
    bool evictUnlessBusy(const std::string& path) override;
    void deletePlaceholder(const std::string& path) override;
    EngineStatus status() override;
    std::vector<EngineItem> list(const std::string& directory) override;
    std::optional<EngineItem> item(const std::string& fileId) override;
    std::optional<EngineItem> itemAt(const std::string& path) override;
    ChangePage changes(std::uint64_t since) override;
    EngineItem fetch(const std::string& path, const std::filesystem::path& to) override;
    EngineItem fetchStreaming(const std::string& path, const std::filesystem::path& to,
                              const FetchProgress& progress) override;
    void materialize(const std::string& path) override;
    void materializeFrom(const std::string& path, int copy) override;
    void start(ReportHandler onReport) override;
    void stop() override;
    void notifyChanges(std::uint64_t seq) override;
    std::uint64_t requestPass() override;
    bool setToken(const std::string& token, std::int64_t expiresAt) override;

    // One pass on the calling thread (fails while the sync thread runs).
    EngineReport runOnce();
    std::vector<FileVersion> versions(const std::string& path);
    RemoteFile restore(const std::string& path, std::uint64_t version);

private:
    struct ReportBox;
    SyncEngine(std::shared_ptr<EngineInterface> api, VlEngine* handle);
    static void reportCallback(void* ctx, const char* reportJson);
    template <class T>
    T query(char* result, char* error);
    void action(bool ok, char* error);
    [[noreturn]] void fail(char* error);

    std::shared_ptr<EngineInterface> api_;
    VlEngine* const handle_;
    std::mutex lock_;                      // serialises start, stop and every change of context_
    std::unique_ptr<ReportBox> context_;  // the running sync thread's box
};

}  // namespace vellumar::kit
