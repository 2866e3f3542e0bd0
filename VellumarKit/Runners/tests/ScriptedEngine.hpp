#pragma once
// A runner engine for coordinator tests that keeps the contract: it records every call with its arguments,
// runs each operation on a thread of its own (a serial queue of the system dispatcher), emits the events
// scripted for the call from there before it returns, and can wait until released, fail, or throw the
// cancellation error. Events can also be emitted later through the last start's or standby's callback.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Dispatch/Task.hpp"
#include "VellumarKit/Runners/GitHubRunnerEngine.hpp"

namespace vellumar::kit {

class ScriptedEngine final : public GitHubRunnerEngine, public std::enable_shared_from_this<ScriptedEngine> {
public:
    enum class Outcome { succeed, fail, cancel };
    // What one call does.
    struct Step {
        std::vector<RunnerEngineEvent> events;  // emitted before it returns
        Outcome outcome = Outcome::succeed;
        std::string message = "scripted failure";
        bool hold = false;    // waits until release()
        bool result = true;   // runEphemeralJob's answer

        static Step holding() {
            Step step;
            step.hold = true;
            return step;
        }
        static Step failing(std::string message) {
            Step step;
            step.outcome = Outcome::fail;
            step.message = std::move(message);
            return step;
        }
        static Step emitting(std::vector<RunnerEngineEvent> events) {
            Step step;
            step.events = std::move(events);
            return step;
        }
    };
    struct Call {
        std::string operation;  // "start", "startStandby", "runEphemeralJob", "stop", "unregister"
        GitHubRunnerConfig config;
        std::vector<GitHubRunnerToken> tokens;
        std::optional<ClaimedRunnerJob> job;
        double idleTimeout = 0;
    };

    explicit ScriptedEngine(RunnerPlatform platform) : platform_(platform) {}

    // The next calls of the operation take these steps in order; a call without one succeeds at once,
    // except that start and startStandby without one report phase(idle).
    void script(const std::string& operation, Step step) {
        std::lock_guard lock(mutex_);
        steps_[operation].push_back(std::move(step));
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> operations() const {
        std::vector<std::string> out;
        for (const auto& call : calls()) out.push_back(call.operation);
        return out;
    }
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        finished_.clear();
    }
    // The operations in the order they returned or threw.
    std::vector<std::string> finished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    std::size_t held() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Lets every held call go on.
    void release() {
        std::vector<platform::dispatch::Continuation<void>> ready;
        {
            std::lock_guard lock(mutex_);
            ready.swap(held_);
        }
        for (auto& c : ready) c.resume();
    }
    // Emits through the callback of the last start or standby, from the engine's thread.
    void emit(RunnerEngineEvent event) {
        queue_->async([self = shared_from_this(), event = std::move(event)] {
            RunnerEventHandler handler;
            {
                std::lock_guard lock(self->mutex_);
                handler = self->lastHandler_;
            }
            if (handler) handler(event);
        });
    }

    // Returns once everything emitted so far has reached the callback.
    void flush() { queue_->sync([] {}); }

    RunnerPlatform platform() const override { return platform_; }

    platform::dispatch::Task<void> start(GitHubRunnerConfig config, std::vector<GitHubRunnerToken> tokens,
                                         RunnerEventHandler onEvent) override {
        Call call{"start", std::move(config), std::move(tokens), std::nullopt, 0};
        co_await perform(std::move(call), std::move(onEvent));
    }
    platform::dispatch::Task<void> startStandby(GitHubRunnerConfig config, RunnerEventHandler onEvent) override {
        Call call{"startStandby", std::move(config), {}, std::nullopt, 0};
        co_await perform(std::move(call), std::move(onEvent));
    }
    platform::dispatch::Task<bool> runEphemeralJob(GitHubRunnerConfig config, ClaimedRunnerJob job, double idleTimeout,
                                                   RunnerEventHandler onEvent) override {
        Call call{"runEphemeralJob", std::move(config), {}, std::move(job), idleTimeout};
        co_return co_await perform(std::move(call), std::move(onEvent));
    }
    platform::dispatch::Task<void> stop() override {
        Call call{"stop", {}, {}, std::nullopt, 0};
        co_await perform(std::move(call), nullptr);
    }
    platform::dispatch::Task<void> unregister(GitHubRunnerConfig config,
                                              std::vector<GitHubRunnerToken> removeTokens) override {
        Call call{"unregister", std::move(config), std::move(removeTokens), std::nullopt, 0};
        co_await perform(std::move(call), nullptr);
    }

private:
    // (Arguments are built as named locals: GCC 12 mishandles braced temporaries inside co_await.)
    platform::dispatch::Task<bool> perform(Call call, RunnerEventHandler onEvent) {
        const std::string operation = call.operation;
        Step step;
        {
            std::lock_guard lock(mutex_);
            auto& queued = steps_[call.operation];
            if (!queued.empty()) {
                step = std::move(queued.front());
                queued.pop_front();
            } else if (call.operation == "start" || call.operation == "startStandby") {
                step.events.push_back(RunnerEngineEvent::phase({RunnerPhase::Idle{}}));
            }
            if (onEvent) lastHandler_ = onEvent;
            calls_.push_back(std::move(call));
        }
        co_await platform::dispatch::switchTo(queue_);
        for (const auto& event : step.events) onEvent(event);
        if (step.hold) {
            auto park = [this](platform::dispatch::Continuation<void> c) {
                std::lock_guard lock(mutex_);
                held_.push_back(std::move(c));
            };
            co_await platform::dispatch::withContinuation<void>(std::move(park));
        }
        {
            std::lock_guard lock(mutex_);
            finished_.push_back(operation);
        }
        if (step.outcome == Outcome::fail) throw std::runtime_error(step.message);
        if (step.outcome == Outcome::cancel) throw platform::dispatch::CancellationError();
        co_return step.result;
    }

    const RunnerPlatform platform_;
    const platform::dispatch::QueuePtr queue_ =
        platform::dispatch::SystemDispatcher::shared().serialQueue("scripted-engine");
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Step>> steps_;
    std::vector<Call> calls_;
    std::vector<std::string> finished_;
    std::vector<platform::dispatch::Continuation<void>> held_;
    RunnerEventHandler lastHandler_;
};

}  // namespace vellumar::kit
