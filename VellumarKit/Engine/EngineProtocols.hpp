#pragma once
// The two interfaces through which the File Provider side drives one namespace's engine. SyncEngine is their
// one implementation; eviction and deletion code needs only DeletionEngine. Failures throw SyncEngineError.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VellumarKit/Engine/EngineModels.hpp"

namespace vellumar::kit {

class DeletionEngine {
public:
    virtual ~DeletionEngine() = default;
    virtual std::vector<EngineItem> listAll() = 0;
    virtual void evict(const std::string& path) = 0;
    virtual void deletePlaceholder(const std::string& path) = 0;
};

// Called on the engine's sync thread after each pass.
using ReportHandler = std::function<void(const EngineReport&)>;

class NamespaceEngine : public DeletionEngine {
public:
    virtual EngineStatus status() = 0;
    virtual std::vector<EngineItem> list(const std::string& directory) = 0;
    // None when no record has the file id.
    virtual std::optional<EngineItem> item(const std::string& fileId) = 0;
    // None when no record is at the path.
    virtual std::optional<EngineItem> itemAt(const std::string& path) = 0;
    virtual ChangePage changes(std::uint64_t since) = 0;
    virtual EngineItem fetch(const std::string& path, const std::filesystem::path& to) = 0;
    // Told as a fetch's content comes in: the first `bytes` bytes of `file` (the file being written, which
    // becomes `to` by rename, same inode) are written and checked blob by blob; `whole` once all are and they
    // matched the file's hash. False stops the fetch, which then fails.
    using FetchProgress = std::function<bool(const std::filesystem::path& file, std::uint64_t bytes, bool whole)>;
    // fetch, telling `progress` as the content comes in; an engine that can't tells nothing.
    virtual EngineItem fetchStreaming(const std::string& path, const std::filesystem::path& to,
                                      const FetchProgress& progress) {
        (void)progress;
        return fetch(path, to);
    }
    virtual void materialize(const std::string& path) = 0;
    // From a local copy of the file's committed bytes (an open descriptor, left open), without the server;
    // refused for other bytes.
    virtual void materializeFrom(const std::string& path, int copy) = 0;
    // Evicts as evict() does unless a pass is running, which it never waits for: false then, nothing changed.
    virtual bool evictUnlessBusy(const std::string& path) {
        evict(path);
        return true;
    }
    // The handler must not call start or stop on this engine.
    virtual void start(ReportHandler onReport) = 0;
    virtual void stop() = 0;
    virtual void notifyChanges(std::uint64_t seq) = 0;
    virtual std::uint64_t requestPass() = 0;
    // True when the token was taken; false without a failure when it was ignored (60 s or less left).
    virtual bool setToken(const std::string& token, std::int64_t expiresAt) = 0;
};

}  // namespace vellumar::kit
