/*
 * Lets tests drive code that talks to the engine without a real engine behind it. Calls to the
 * query and action entry points are written to a list and answered from one shared answer, while
 * opening has an answer of its own. After runStart() a thread waits for queued texts and passes
 * them to the callback; deliver() feeds it, drain() waits until it is idle, and runStop() ends it.
 * The mutex covers the queue and the thread's state, not the answers or the list of calls, so a
 * test should set those up before other threads use them.
 */
#pragma once
// A stand-in for the engine's C interface: canned answers, a counted string allocator, and a sync thread
// that delivers the report texts the test queues.

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VellumarKit/Engine/EngineInterface.hpp"

namespace vellumar::kit::testing {

class FakeEngineInterface final : public EngineInterface {
public:
    struct Answer {
        std::optional<std::string> json;   // a JSON result (query entry points)
        bool ok = true;                    // the answer of a boolean entry point
        std::optional<std::string> error;  // stored through out_error on failure
    };

    // What the last open received.
    struct OpenCall {
        std::vector<std::string> texts;  // api_url, cli_token, root, state_dir, ns, user_label, device_name
        std::optional<bool> onDemand;
        std::optional<std::string> accessToken;
        std::int64_t expiresAt = -1;
    };

    Answer openAnswer;  // json unused; ok=false fails the open
    // By default an action succeeds, but a query returns null with no error text, so a test that
    // queries must set json first.
    Answer answer;      // every other entry point
    std::vector<std::string> calls;  // entry point names with their arguments
    OpenCall lastOpen;
    // allocated and freed are equal once every string handed out has come back through
    // stringFree(), which is how a test can find a leak.
    std::atomic<int> allocated{0}, freed{0}, closed{0};
    std::atomic<bool> selfJoin{false};
    std::thread::id closeThread;

    // The thread uses this object's members, and destroying a std::thread that is still joinable
    // ends the program.
    ~FakeEngineInterface() override { runStop(nullptr); }

    // Queues a report for the sync thread (nullopt: a NULL text).
    void deliver(std::optional<std::string> text) {
        std::lock_guard guard(mutex_);
        queue_.push_back(std::move(text));
        // The sync thread and drain() wait on the same condition variable, so waking just one
        // could wake the wrong one.
        cv_.notify_all();
    }
    // Waits until the sync thread has delivered everything queued.
    void drain() {
        std::unique_lock guard(mutex_);
        // An empty queue is not enough: a text leaves it before its callback runs, and busy_
        // covers that time. Without a running sync thread, a queued text would make this wait
        // forever.
        cv_.wait(guard, [&] { return queue_.empty() && !busy_; });
    }
    std::thread::id syncThread() const { return syncId_; }

    VlEngine* open3(const char* apiUrl, const char* cliToken, const char* root, const char* stateDir, const char* ns,
                    const char* userLabel, const char* deviceName, const bool* onDemand, const char* accessToken,
                    std::int64_t expiresAt, char** outError) override {
        if (outError) *outError = nullptr;
        // Recorded before the answer is looked at, so a failed open can be inspected too. The
        // seven texts must not be null; only onDemand and accessToken may be.
        lastOpen = OpenCall{{apiUrl, cliToken, root, stateDir, ns, userLabel, deviceName},
                            onDemand ? std::optional<bool>(*onDemand) : std::nullopt,
                            accessToken ? std::optional<std::string>(accessToken) : std::nullopt,
                            expiresAt};
        if (!openAnswer.ok) {
            fail(openAnswer, outError);
            return nullptr;
        }
        // The handle is just this object's address. The fake never reads through it, so it only
        // has to be non-null.
        return reinterpret_cast<VlEngine*>(this);
    }
    void close(VlEngine* engine) override {
        closeThread = std::this_thread::get_id();
        runStop(engine);
        // Counted last, after the sync thread has been stopped.
        ++closed;
    }
    bool runStart(VlEngine*, VlReportCallback onReport, void* ctx, char** outError) override {
        if (outError) *outError = nullptr;
        // Stays true until runStop() joins or detaches the thread, so a second start without a
        // stop in between is refused.
        if (thread_.joinable()) {
            if (outError) *outError = dup("the engine is already running");
            return false;
        }
        if (!answer.ok) return fail(answer, outError), false;
        // Clears the mark left by an earlier stop, before the new thread exists; otherwise that
        // thread would end at once.
        stop_ = false;
        thread_ = std::thread([this, onReport, ctx] { run(onReport, ctx); });
        return true;
    }
    void runStop(VlEngine*) override {
        {
            std::lock_guard guard(mutex_);
            // Set under the mutex so the sync thread can't miss it between testing its condition
            // and going to sleep.
            stop_ = true;
            cv_.notify_all();
        }
        // Makes stopping twice harmless, as when close() follows a stop.
        if (!thread_.joinable()) return;
        if (std::this_thread::get_id() == thread_.get_id()) {
            selfJoin = true;  // the real engine would deadlock here
            thread_.detach();
            return;
        }
        thread_.join();
    }
    std::uint64_t requestPass(VlEngine*) override {
        calls.push_back("request_pass");
        return 42;
    }
    void notifyChanges(VlEngine*, std::uint64_t seq) override { calls.push_back("notify_changes " + std::to_string(seq)); }
    char* runOnce(VlEngine*, char** e) override { return query("run_once", e); }
    char* restore(VlEngine*, const char* path, std::uint64_t v, char** e) override {
        return query("restore " + std::string(path) + " " + std::to_string(v), e);
    }
    char* status(VlEngine*, char** e) override { return query("status", e); }
    char* listAll(VlEngine*, char** e) override { return query("list_all", e); }
    char* list(VlEngine*, const char* dir, char** e) override { return query("list " + std::string(dir), e); }
    char* item(VlEngine*, const char* id, char** e) override { return query("item " + std::string(id), e); }
    char* itemAt(VlEngine*, const char* path, char** e) override { return query("item at " + std::string(path), e); }
    char* changes(VlEngine*, std::uint64_t since, char** e) override { return query("changes " + std::to_string(since), e); }
    char* fetch(VlEngine*, const char* path, const char* dest, char** e) override {
        return query("fetch " + std::string(path) + " " + dest, e);
    }
    bool materialize(VlEngine*, const char* path, char** e) override { return action("materialize " + std::string(path), e); }
    bool materializeFrom(VlEngine*, const char* path, int, char** e) override {
        return action("materialize " + std::string(path) + " from a copy", e);
    }
    bool evict(VlEngine*, const char* path, char** e) override { return action("evict " + std::string(path), e); }
    // Reports the file as evicted whatever the answer is, and is recorded with the same words as
    // evict().
    bool evictUnlessBusy(VlEngine*, const char* path, bool* evicted, char** e) override {
        *evicted = true;
        return action("evict " + std::string(path), e);
    }
    bool deletePlaceholder(VlEngine*, const char* path, char** e) override {
        return action("delete_placeholder " + std::string(path), e);
    }
    char* versions(VlEngine*, const char* path, char** e) override { return query("versions " + std::string(path), e); }
    bool setToken(VlEngine*, const char* token, std::int64_t expiresAt, char** e) override {
        return action("set_token " + std::string(token) + " " + std::to_string(expiresAt), e);
    }
    char* hashFile(const char* path, char** e) override { return query("hash_file " + std::string(path), e); }
    void stringFree(char* text) override {
        // A null text is ignored and not counted, so the two counters stay comparable.
        if (!text) return;
        ++freed;
        std::free(text);
    }

private:
    char* dup(const std::string& text) {
        ++allocated;
        // strdup() allocates with malloc(), which matches the std::free() in stringFree().
        return ::strdup(text.c_str());
    }
    bool fail(const Answer& a, char** outError) {
        if (a.error && outError) *outError = dup(*a.error);
        return false;
    }
    // A set json wins even if ok is false; the error is stored only when there is no json.
    char* query(std::string call, char** outError) {
        if (outError) *outError = nullptr;
        calls.push_back(std::move(call));
        if (answer.json) return dup(*answer.json);
        fail(answer, outError);
        return nullptr;
    }
    bool action(std::string call, char** outError) {
        if (outError) *outError = nullptr;
        calls.push_back(std::move(call));
        if (answer.ok) return true;
        return fail(answer, outError);
    }
    void run(VlReportCallback onReport, void* ctx) {
        syncId_ = std::this_thread::get_id();
        std::unique_lock guard(mutex_);
        while (true) {
            cv_.wait(guard, [&] { return stop_ || !queue_.empty(); });
            // Stopping does not discard queued texts: with two waiting, both are delivered before
            // the thread ends and runStop() returns.
            if (queue_.empty()) return;  // stopped
            auto text = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            // Released during the callback, so that it may call deliver() or runStop(), which take
            // the same mutex.
            guard.unlock();
            onReport(ctx, text ? text->c_str() : nullptr);
            guard.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::optional<std::string>> queue_;
    bool stop_ = false;
    bool busy_ = false;
    std::thread thread_;
    std::thread::id syncId_;
};

}  // namespace vellumar::kit::testing
