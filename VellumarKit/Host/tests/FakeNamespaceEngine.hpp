#pragma once
// A namespace engine for the host's tests: a sync thread of its own, started by start() and joined by stop(),
// that runs one scripted pass per requested pass and delivers its report; scripted status, items and token
// answers; and a record of the calls the host made.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Files/SharedFile.hpp"
#include "VellumarKit/Engine/EngineProtocols.hpp"
#include "VellumarKit/Engine/SyncEngineError.hpp"

namespace vellumar::kit::testing {

// A running engine's status.
inline EngineStatus runningStatus(std::uint64_t changeSeq, std::uint64_t cursor = 0) {
    EngineStatus status;
    status.running = true;
    status.changeSeq = changeSeq;
    status.cursor = cursor;
    return status;
}

// An engine record of a file or folder.
inline EngineItem item(std::string path, std::optional<std::string> fileId, bool isDir = false) {
    EngineItem out;
    out.path = std::move(path);
    out.fileId = std::move(fileId);
    out.kind = isDir ? "dir" : "file";
    out.isDir = isDir;
    return out;
}

inline EngineReport failedReport(std::string error) {
    EngineReport report;
    report.error = std::move(error);
    return report;
}

class FakeNamespaceEngine final : public NamespaceEngine {
public:
    // How setToken answers a token: taken, ignored, or refused with this text.
    struct TokenAnswer {
        bool taken = true;
        std::optional<std::string> refusal;
    };

    ~FakeNamespaceEngine() override { stop(); }

    // Scripted answers (set them before the host uses the engine, or under `mutex`).
    std::mutex mutex;
    EngineStatus status_ = runningStatus(0);
    bool statusFails = false;
    std::map<std::string, EngineItem> items;  // by file id
    std::vector<EngineItem> listing;
    std::map<std::string, TokenAnswer> tokenAnswers;
    // The report of each pass; the default is a pass without error.
    std::function<EngineReport()> pass = [] { return EngineReport{}; };
    // The change log; it may throw.
    std::function<ChangePage(std::uint64_t since)> page = [](std::uint64_t) { return ChangePage{}; };
    // Runs at the start of every list(), without the lock.
    std::function<void()> onList = [] {};
    // The bytes fetch writes for a recorded path; any other path fails.
    std::map<std::string, std::string> remote;
    // Runs for every materialize(), without the lock.
    std::function<void(const std::string& path)> onMaterialize = [](const std::string&) {};

    // Record.
    std::vector<std::string> tokensOffered;
    std::vector<std::uint64_t> hints;
    std::vector<std::string> placeholdersDeleted;
    std::vector<std::string> materializations;
    std::atomic<int> starts{0}, stops{0}, passRequests{0};

    // Waits until more than `seen` reports have been delivered, the handler having returned; false after 20 s.
    bool waitDelivered(int seen) {
        std::unique_lock guard(wakeLock_);
        return deliveredChanged_.wait_for(guard, std::chrono::seconds(20), [&] { return delivered_ > seen; });
    }
    int delivered() {
        std::lock_guard guard(wakeLock_);
        return delivered_;
    }

    void setStatus(EngineStatus status) {
        std::lock_guard guard(mutex);
        status_ = status;
    }
    // Makes the loop look stopped: the next status read says it is not running.
    void dieQuietly() {
        std::lock_guard guard(mutex);
        status_.running = false;
    }

    std::vector<EngineItem> listAll() override {
        std::lock_guard guard(mutex);
        return listing;
    }
    void evict(const std::string&) override {}
    void deletePlaceholder(const std::string& path) override {
        std::lock_guard guard(mutex);
        placeholdersDeleted.push_back(path);
    }
    EngineStatus status() override {
        std::lock_guard guard(mutex);
        if (statusFails) throw SyncEngineError("the state database is locked");
        return status_;
    }
    std::vector<EngineItem> list(const std::string& directory) override {
        onList();
        std::lock_guard guard(mutex);
        std::vector<EngineItem> out;
        for (const auto& item : listing) {
            auto slash = item.path.rfind('/');
            if ((slash == std::string::npos ? std::string() : item.path.substr(0, slash)) == directory) out.push_back(item);
        }
        return out;
    }
    std::optional<EngineItem> itemAt(const std::string& path) override {
        onList();
        std::lock_guard guard(mutex);
        for (const auto& item : listing) {
            if (item.path == path) return item;
        }
        return std::nullopt;
    }
    std::optional<EngineItem> item(const std::string& fileId) override {
        std::lock_guard guard(mutex);
        auto it = items.find(fileId);
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    ChangePage changes(std::uint64_t since) override {
        std::function<ChangePage(std::uint64_t)> answer;
        {
            std::lock_guard guard(mutex);
            answer = page;
        }
        return answer(since);
    }
    EngineItem fetch(const std::string& path, const std::filesystem::path& to) override {
        std::lock_guard guard(mutex);
        auto bytes = remote.find(path);
        if (bytes == remote.end()) throw SyncEngineError("no fetch for " + path);
        for (const auto& entry : listing) {
            if (entry.path != path) continue;
            platform::files::writeAtomically(to, bytes->second);
            return entry;
        }
        throw SyncEngineError(path + " is not synced");
    }
    void materialize(const std::string& path) override {
        onMaterialize(path);
        std::lock_guard guard(mutex);
        materializations.push_back(path);
    }
    void materializeFrom(const std::string& path, int) override {
        onMaterialize(path);
        std::lock_guard guard(mutex);
        materializations.push_back(path + " from a copy");
    }

    void start(ReportHandler onReport) override {
        std::lock_guard run(runLock_);
        if (thread_.joinable()) throw SyncEngineError("the engine is already running");
        {
            std::lock_guard guard(mutex);
            status_.running = true;
        }
        stopping_ = false;
        ++starts;
        thread_ = std::thread([this, onReport = std::move(onReport)] { loop(onReport); });
    }
    void stop() override {
        std::lock_guard run(runLock_);
        if (!thread_.joinable()) return;
        {
            std::lock_guard guard(wakeLock_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
        ++stops;
    }
    void notifyChanges(std::uint64_t seq) override {
        std::lock_guard guard(mutex);
        hints.push_back(seq);
    }
    std::uint64_t requestPass() override {
        {
            std::lock_guard guard(wakeLock_);
            ++requested_;
        }
        wake_.notify_all();
        return ++passRequests;
    }
    bool setToken(const std::string& token, std::int64_t) override {
        std::lock_guard guard(mutex);
        tokensOffered.push_back(token);
        auto answer = tokenAnswers[token];
        if (answer.refusal) throw SyncEngineError(*answer.refusal);
        return answer.taken;
    }

private:
    void loop(const ReportHandler& onReport) {
        for (;;) {
            {
                std::unique_lock guard(wakeLock_);
                wake_.wait(guard, [&] { return stopping_ || requested_ > 0; });
                if (requested_ == 0) return;  // stopping with nothing asked for
                --requested_;
            }
            std::function<EngineReport()> body;
            {
                std::lock_guard guard(mutex);
                body = pass;
            }
            onReport(body());
            std::lock_guard guard(wakeLock_);
            ++delivered_;
            deliveredChanged_.notify_all();
            if (stopping_) return;
        }
    }

    std::mutex runLock_;  // serialises start and stop
    std::thread thread_;
    std::mutex wakeLock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    int requested_ = 0;
    int delivered_ = 0;
    std::condition_variable deliveredChanged_;
};

}  // namespace vellumar::kit::testing
