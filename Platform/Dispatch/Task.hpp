#pragma once
// Tasks: C++20 coroutines that run on a Queue, carry a cancellation token, and suspend without holding a
// thread. An actor is a serial queue: `co_await switchTo(actorQueue)` at the top of each of its methods
// makes the method run there; while the method is suspended (sleeping, awaiting another task) the queue
// runs other work, and when an awaited task finishes its awaiter resumes on the awaiter's own queue.
//
//   Task<int> answer() { co_await sleep(2s); co_return 42; }
//   TaskHandle<int> h = spawn(dispatcher.main(), answer());   // unstructured task
//   h.cancel();                                               // the sleep throws CancellationError
//
// Inside a task: co_await sleep(d), co_await isCancelled(), co_await checkCancellation(),
// co_await currentToken(), co_await currentQueue(), co_await switchTo(q), co_await whenAll(tasks),
// co_await handle.value(), co_await withContinuation<T>(fn), co_await offload(queue, fn),
// co_await shielded(task); AsyncMutex.hpp has a lock for tasks.
//
// As with every C++ coroutine, a coroutine lambda's captures live in the lambda object, not in the frame:
// keep the lambda alive while its task runs, or pass what it needs as parameters (they are copied into the
// frame). Tasks left suspended when their queues' dispatcher goes away are leaked, so cancel and finish them.

#include <condition_variable>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Dispatch/Cancellation.hpp"
#include "Platform/Dispatch/Queue.hpp"

namespace platform::dispatch {

template <class T = void>
class Task;

namespace detail {

struct PromiseBase {
    QueuePtr executor;        // where the task runs and resumes
    QueuePtr parentExecutor;  // where the awaiting task resumes
    CancellationToken token;
    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    bool detached = false;
};

inline void resumeOn(const QueuePtr& queue, std::coroutine_handle<> handle) {
    queue->async([handle] { handle.resume(); });
}

struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> handle) noexcept {
        PromiseBase& p = handle.promise();
        if (p.detached) {
            handle.destroy();
            return std::noop_coroutine();
        }
        if (!p.continuation) return std::noop_coroutine();
        if (!p.parentExecutor || p.parentExecutor == p.executor) return p.continuation;
        resumeOn(p.parentExecutor, p.continuation);
        return std::noop_coroutine();
    }
    void await_resume() noexcept {}
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    void unhandled_exception() { error = std::current_exception(); }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { error = std::current_exception(); }
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

// Awaiters that only look at the awaiting task's promise.
template <class F>
struct PromiseQuery {
    F query;
    PromiseBase* promise = nullptr;
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) noexcept {
        promise = &static_cast<PromiseBase&>(handle.promise());
        return false;
    }
    auto await_resume() { return query(*promise); }
};
template <class F>
PromiseQuery(F) -> PromiseQuery<F>;

}  // namespace detail

// A lazily started coroutine. Awaiting it runs it on the awaiting task's queue and token.
template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle handle) : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    ~Task() {
        if (handle_) handle_.destroy();
    }

    struct Awaiter {
        Handle child;
        std::optional<CancellationToken> token;  // none: the awaiting task's
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) {
            detail::PromiseBase& p = parent.promise();
            auto& c = child.promise();
            c.continuation = parent;
            c.parentExecutor = p.executor;
            c.token = token ? *token : p.token;
            if (!c.executor) c.executor = p.executor;
            if (c.executor == p.executor) return child;
            detail::resumeOn(c.executor, child);
            return std::noop_coroutine();
        }
        T await_resume() { return child.promise().take(); }
    };
    Awaiter operator co_await() && { return Awaiter{handle_, std::nullopt}; }
    Awaiter operator co_await() & { return Awaiter{handle_, std::nullopt}; }
    // Awaiting the result runs the task under the given token instead of the awaiting task's.
    Awaiter under(CancellationToken token) & { return Awaiter{handle_, std::move(token)}; }

    // Gives up ownership of the frame (used to start detached tasks).
    Handle release() { return std::exchange(handle_, {}); }

private:
    Handle handle_;
};

template <class T>
Task<T> detail::Promise<T>::get_return_object() {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> detail::Promise<void>::get_return_object() {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// ---- Inside a task ----

inline auto currentToken() {
    return detail::PromiseQuery{[](detail::PromiseBase& p) { return p.token; }};
}
inline auto currentQueue() {
    return detail::PromiseQuery{[](detail::PromiseBase& p) { return p.executor; }};
}
inline auto isCancelled() {
    return detail::PromiseQuery{[](detail::PromiseBase& p) { return p.token.isCancelled(); }};
}
// Throws CancellationError when the task is cancelled.
inline auto checkCancellation() {
    return detail::PromiseQuery{[](detail::PromiseBase& p) {
        if (p.token.isCancelled()) throw CancellationError();
    }};
}

// Moves the rest of the task (and where awaited tasks return to) onto the queue.
namespace detail {
struct SwitchAwaiter {
    QueuePtr queue;
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        detail::PromiseBase& p = handle.promise();
        if (p.executor == queue && queue->isCurrent()) return false;
        p.executor = queue;
        detail::resumeOn(queue, handle);
        return true;
    }
    void await_resume() noexcept {}
};
}  // namespace detail

inline auto switchTo(QueuePtr queue) { return detail::SwitchAwaiter{std::move(queue)}; }

// Suspends the task for the delay on its queue's clock; throws CancellationError when the task is cancelled
// before or during the sleep (ending the sleep at once).
namespace detail {
struct SleepState {
    std::mutex mutex;
    bool claimed = false;
    bool cancelled = false;
    std::coroutine_handle<> handle;
    QueuePtr executor;
    Cancellable timer;
    CancellationToken::Registration registration;
    bool claim() {
        std::lock_guard lock(mutex);
        return !std::exchange(claimed, true);
    }
};
struct SleepAwaiter {
    Seconds delay;
    std::shared_ptr<SleepState> state = std::make_shared<SleepState>();
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        detail::PromiseBase& p = handle.promise();
        // Once the timer is armed the task may resume on another thread: use locals only from here.
        auto s = state;
        CancellationToken token = p.token;
        if (token.isCancelled()) {
            s->cancelled = true;
            return false;
        }
        s->handle = handle;
        s->executor = p.executor;
        Seconds wait = delay;
        auto timer = s->executor->after(wait, [s] {
            if (s->claim()) s->handle.resume();
        });
        {
            std::lock_guard lock(s->mutex);
            s->timer = timer;
        }
        auto registration = token.onCancel([weak = std::weak_ptr<SleepState>(s)] {
            auto s = weak.lock();
            if (!s || !s->claim()) return;
            Cancellable timer;
            {
                std::lock_guard lock(s->mutex);
                s->cancelled = true;
                timer = s->timer;
            }
            timer.cancel();
            detail::resumeOn(s->executor, s->handle);
        });
        std::lock_guard lock(s->mutex);
        s->registration = std::move(registration);
        return true;
    }
    void await_resume() {
        CancellationToken::Registration registration;
        bool cancelled;
        {
            std::lock_guard lock(state->mutex);
            registration = std::move(state->registration);
            cancelled = state->cancelled;
        }
        if (cancelled) throw CancellationError();
    }
};
}  // namespace detail

inline auto sleep(Seconds delay) { return detail::SleepAwaiter{delay}; }

// ---- Continuations: resuming a suspended task from callback code ----

template <class T>
class Continuation {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct State {
        std::mutex mutex;
        bool resumed = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::coroutine_handle<> handle;
        QueuePtr executor;
    };

public:
    // Resume the task with a value (or, for Continuation<void>, without one). Only the first resume of
    // either kind counts; the task continues on its own queue, never on the caller's stack.
    template <class U = T>
        requires(!std::is_void_v<U>)
    void resume(U value) const {
        finish([&](State& s) { s.value.emplace(std::move(value)); });
    }
    template <class U = T>
        requires std::is_void_v<U>
    void resume() const {
        finish([](State& s) { s.value.emplace(); });
    }
    void resumeThrowing(std::exception_ptr error) const {
        finish([&](State& s) { s.error = std::move(error); });
    }

    // Used by withContinuation: where the suspended task resumes, and its result once resumed.
    void attach(std::coroutine_handle<> handle, QueuePtr executor) const {
        state_->handle = handle;
        state_->executor = std::move(executor);
    }
    T take() const {
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }

private:
    template <class F>
    void finish(F&& store) const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->resumed) return;
            state_->resumed = true;
            store(*state_);
        }
        detail::resumeOn(state_->executor, state_->handle);
    }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Suspends the task and calls start(continuation); the task resumes when the continuation is resumed.
namespace detail {
template <class T, class F>
struct ContinuationAwaiter {
    F start;
    Continuation<T> continuation;
    bool await_ready() noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> handle) {
        detail::PromiseBase& p = handle.promise();
        continuation.attach(handle, p.executor);
        // The task may resume (and this awaiter go away) before start returns: use locals only.
        auto begin = std::move(start);
        Continuation<T> c = continuation;
        begin(c);
    }
    T await_resume() { return continuation.take(); }
};
}  // namespace detail

template <class T, class F>
auto withContinuation(F start) {
    return detail::ContinuationAwaiter<T, F>{std::move(start), {}};
}

// Runs blocking work on the queue (a global one, usually) and suspends the task until it returns.
template <class F>
auto offload(QueuePtr queue, F work) {
    using R = std::invoke_result_t<F&>;
    return withContinuation<R>([queue = std::move(queue), work = std::move(work)](Continuation<R> c) mutable {
        Queue* const current = Queue::current();
        QueuePtr home = current ? current->shared_from_this() : nullptr;
        if (home) home->awaitOutside(1);
        queue->async([c, work = std::move(work), home = std::move(home)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                    c.resume();
                } else {
                    c.resume(work());
                }
            } catch (...) {
                c.resumeThrowing(std::current_exception());
            }
            if (home) home->awaitOutside(-1);
        });
    });
}

// Awaits the task on the current queue under a token of its own: cancelling the awaiting task does not reach
// it (clean-up that must finish, such as a stop with its grace periods). The awaiting task's own later sleeps
// and checks still see its cancellation.
template <class T>
Task<T> shielded(Task<T> task) {
    co_return co_await task.under(CancellationToken());
}

// ---- Unstructured tasks ----

namespace detail {
template <class T>
struct Completion {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::vector<std::pair<std::coroutine_handle<>, QueuePtr>> waiters;

    template <class F>
    void finish(F&& store) {
        std::vector<std::pair<std::coroutine_handle<>, QueuePtr>> ready;
        {
            std::lock_guard lock(mutex);
            store(*this);
            done = true;
            ready.swap(waiters);
        }
        changed.notify_all();
        for (auto& [handle, queue] : ready) resumeOn(queue, handle);
    }
};

template <class T>
Task<void> drive(Task<T> task, std::shared_ptr<Completion<T>> completion) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            completion->finish([](Completion<T>& c) { c.value.emplace(); });
        } else {
            T value = co_await std::move(task);
            completion->finish([&](Completion<T>& c) { c.value.emplace(std::move(value)); });
        }
    } catch (...) {
        completion->finish([](Completion<T>& c) { c.error = std::current_exception(); });
    }
}
template <class T>
struct HandleAwaiter {
    std::shared_ptr<detail::Completion<T>> c;
    bool await_ready() noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        detail::PromiseBase& p = handle.promise();
        std::lock_guard lock(c->mutex);
        if (c->done) return false;
        c->waiters.emplace_back(handle, p.executor);
        return true;
    }
    T await_resume() {
        std::lock_guard lock(c->mutex);
        if (c->error) std::rethrow_exception(c->error);
        if constexpr (!std::is_void_v<T>) return *c->value;
    }
};
}  // namespace detail

template <class T = void>
class TaskHandle {
public:
    TaskHandle() = default;

    void cancel() const { token_.cancel(); }
    const CancellationToken& token() const { return token_; }
    bool isFinished() const {
        std::lock_guard lock(completion_->mutex);
        return completion_->done;
    }
    // Blocks the calling thread (never a queue's own thread) until the task finished or the time passed.
    bool waitFor(Seconds limit) const {
        std::unique_lock lock(completion_->mutex);
        return completion_->changed.wait_for(lock, limit, [&] { return completion_->done; });
    }
    // The result of a finished task (rethrows its error). Blocks until it has finished.
    T get() const {
        std::unique_lock lock(completion_->mutex);
        completion_->changed.wait(lock, [&] { return completion_->done; });
        if (completion_->error) std::rethrow_exception(completion_->error);
        if constexpr (!std::is_void_v<T>) return *completion_->value;
    }

    // Awaits the task's result from another task (rethrows its error). Cancelling the awaiting task does not
    // cancel this one.
    auto value() const { return detail::HandleAwaiter<T>{completion_}; }

    // Used by spawn.
    TaskHandle(std::shared_ptr<detail::Completion<T>> completion, CancellationToken token)
        : completion_(std::move(completion)), token_(std::move(token)) {}

private:
    std::shared_ptr<detail::Completion<T>> completion_;
    CancellationToken token_;
};

// Starts the task on the queue with its own token (pass a parent's token.child() to tie it to a parent).
template <class T>
TaskHandle<T> spawn(QueuePtr queue, Task<T> task, CancellationToken token = {}) {
    auto completion = std::make_shared<detail::Completion<T>>();
    TaskHandle<T> handle(completion, token);
    auto frame = detail::drive(std::move(task), std::move(completion)).release();
    auto& p = frame.promise();
    p.executor = queue;
    p.token = std::move(token);
    p.detached = true;
    detail::resumeOn(queue, frame);
    return handle;
}

// Runs the tasks concurrently as children of the awaiting task (same queue to start with; cancelling the
// parent cancels them) and waits until all have finished; then rethrows the first error, if any.
inline Task<void> whenAll(std::vector<Task<void>> tasks) {
    QueuePtr queue = co_await currentQueue();
    CancellationToken token = co_await currentToken();
    std::vector<TaskHandle<void>> handles;
    for (auto& task : tasks) handles.push_back(spawn(queue, std::move(task), token.child()));
    std::exception_ptr first;
    for (auto& handle : handles) {
        try {
            co_await handle.value();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

template <class T>
Task<std::vector<T>> whenAll(std::vector<Task<T>> tasks) {
    QueuePtr queue = co_await currentQueue();
    CancellationToken token = co_await currentToken();
    std::vector<TaskHandle<T>> handles;
    for (auto& task : tasks) handles.push_back(spawn(queue, std::move(task), token.child()));
    std::vector<T> results;
    std::exception_ptr first;
    for (auto& handle : handles) {
        try {
            results.push_back(co_await handle.value());
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
    co_return results;
}

}  // namespace platform::dispatch
