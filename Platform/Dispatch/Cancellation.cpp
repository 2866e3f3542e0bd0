/*
 * Tokens are handles to a shared state, so copies are cancelled together. cancel() sets the flag
 * and takes the handlers out under the mutex, then runs them unlocked; onCancel() tests the flag
 * under the same mutex, so a handler is either stored for cancel() or run at once. A Registration
 * refers to the state weakly and erases its handler when dropped. child() builds on this by
 * registering a handler on the parent that cancels the child.
 */
#include "Platform/Dispatch/Cancellation.hpp"

#include <vector>

namespace platform::dispatch {

struct CancellationToken::State {
    std::mutex mutex;
    bool cancelled = false;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> handlers;
    Registration parent;  // for a child token: its handler on the parent
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    std::map<std::uint64_t, std::function<void()>> handlers;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        handlers.swap(state_->handlers);
    }
    // Run in registration order with the mutex free, so a handler may use this token or drop
    // registrations without deadlock.
    for (auto& [id, handler] : handlers) handler();
}

bool CancellationToken::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> handler) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            std::uint64_t id = state_->nextId++;
            state_->handlers.emplace(id, std::move(handler));
            return Registration(state_, id);
        }
    }
    handler();
    return {};
}

CancellationToken CancellationToken::child() const {
    CancellationToken child;
    // Held weakly, so a long-lived parent does not keep its children alive; a dying child's
    // registration removes this handler.
    auto registration = onCancel([weak = std::weak_ptr<State>(child.state_)] {
        if (auto state = weak.lock()) CancellationToken::fromState(state).cancel();
    });
    std::lock_guard lock(child.state_->mutex);
    child.state_->parent = std::move(registration);
    return child;
}

CancellationToken CancellationToken::fromState(std::shared_ptr<State> state) {
    CancellationToken token;
    token.state_ = std::move(state);
    return token;
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
    if (auto state = state_.lock()) {
        std::function<void()> handler;  // destroyed outside the lock
        // Declared after handler and so released before it is destroyed; captured objects may then
        // use this token in their destructors.
        std::lock_guard lock(state->mutex);
        auto it = state->handlers.find(id_);
        if (it != state->handlers.end()) {
            handler = std::move(it->second);
            state->handlers.erase(it);
        }
    }
    state_.reset();
    id_ = 0;
}

bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        // Rethrowing reveals the type behind the pointer; types derived from CancellationError
        // count too.
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace platform::dispatch
