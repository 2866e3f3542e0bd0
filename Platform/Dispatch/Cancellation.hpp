#pragma once
// Cooperative cancellation for tasks: a token is cancelled once; handlers registered on it run then.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform::dispatch {

// Thrown by sleeps and checks of a cancelled task.
struct CancellationError : std::exception {
    const char* what() const noexcept override { return "the task was cancelled"; }
};

// Whether the error is a cancellation (none is not).
bool isCancellation(const std::exception_ptr& error);

class CancellationToken {
    struct State;

public:
    CancellationToken();

    // Cancels the token and runs every registered handler once, on the calling thread.
    void cancel() const;
    bool isCancelled() const;

    // Removes its handler when destroyed (a handler that is already running finishes).
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&& other) noexcept;
        ~Registration();

    private:
        friend class CancellationToken;
        Registration(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        void reset();
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    // Runs the handler when the token is cancelled; at once, on this thread, when it already is.
    [[nodiscard]] Registration onCancel(std::function<void()> handler) const;

    // A new token that is cancelled together with this one (and may also be cancelled on its own).
    CancellationToken child() const;

    bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

private:
    static CancellationToken fromState(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
