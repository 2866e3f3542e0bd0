#include "Platform/Dispatch/SystemDispatcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace asio = boost::asio;

namespace platform::dispatch {

namespace {

// Hands `work` to `deliver` (the queue's own async) once `delay` has passed on `timers`, unless the handle is
// cancelled first. Cancelling frees the timer's resources now rather than at its deadline. A delay of zero or
// less is delivered at once, still cancellable until it runs.
Cancellable scheduleAfter(const asio::any_io_executor& timers, Seconds delay, Work work,
                          const std::function<void(Work)>& deliver) {
    auto state = std::make_shared<detail::CancelState>();
    auto guarded = [state, work = std::move(work)] {
        if (!state->cancelled) work();
    };
    if (delay <= Seconds::zero()) {
        deliver(std::move(guarded));
        return Cancellable(state);
    }
    auto timer = std::make_shared<asio::steady_timer>(
        timers, std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
    {
        std::lock_guard lock(state->mutex);
        state->onCancel = [timers, weak = std::weak_ptr<asio::steady_timer>(timer)] {
            asio::post(timers, [weak] {
                if (auto t = weak.lock()) t->cancel();
            });
        };
    }
    timer->async_wait([timer, state, deliver, guarded = std::move(guarded)](const boost::system::error_code& error) {
        if (error || state->cancelled) return;
        deliver(guarded);
    });
    return Cancellable(state);
}

// Runs `work` on `queue` and waits for it, passing on what it throws.
void runAndWait(Queue& queue, const Work& work) {
    std::promise<void> done;
    auto finished = done.get_future();
    queue.async([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

// The eventfd that tells another toolkit's loop of work on the main queue. Shared by the dispatcher and its
// main queue, so a queue that outlives the dispatcher never writes to a descriptor number reused since.
struct WakeFd {
    int fd;
    WakeFd() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~WakeFd() { ::close(fd); }
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    // Adds one to the counter, making the descriptor readable.
    void signal() const {
        std::uint64_t one = 1;
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    void clear() const {
        std::uint64_t count = 0;
        while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
};

class AsioQueue final : public Queue {
public:
    // timers: where delayed work waits (by default the queue's own executor); wake: signalled after each post,
    // or none.
    AsioQueue(std::string label, bool serial, asio::any_io_executor executor,
              std::optional<asio::any_io_executor> timers = std::nullopt, std::shared_ptr<const WakeFd> wake = {})
        : Queue(std::move(label), serial), executor_(std::move(executor)), timers_(timers ? *timers : executor_),
          wake_(std::move(wake)) {}

    void async(Work work) override {
        asio::post(executor_, [self = shared_from_this(), work = std::move(work)] {
            static_cast<AsioQueue&>(*self).run(work);
        });
        if (wake_) wake_->signal();
    }

    Cancellable after(Seconds delay, Work work) override {
        return scheduleAfter(timers_, delay, std::move(work), [self = shared_from_this()](Work w) {
            self->async(std::move(w));
        });
    }

    void sync(Work work) override { runAndWait(*this, work); }

    Date now() const override { return std::chrono::system_clock::now(); }

private:
    void run(const Work& work) noexcept { perform(work); }  // an escaping exception ends the process

    asio::any_io_executor executor_;
    asio::any_io_executor timers_;
    std::shared_ptr<const WakeFd> wake_;
};


// Threads for the global queues. Work there may block (child processes, waits with time limits), so a piece
// that finds no idle thread gets a new one, up to a cap; threads idle for a while go away.
class ElasticPool {
public:
    explicit ElasticPool(std::size_t cap) : state_(std::make_shared<State>()) { state_->cap = cap; }
    ~ElasticPool() {
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        state_->work.clear();
        state_->wake.notify_all();
        state_->gone.wait(lock, [&] { return state_->threads == 0; });
    }

    void post(Work work) {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->work.push_back(std::move(work));
        if (state_->idle > state_->claimed) {
            ++state_->claimed;
            state_->wake.notify_one();
        } else if (state_->threads < state_->cap) {
            ++state_->threads;
            std::thread([state = state_] { run(state); }).detach();
        }
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake, gone;
        std::deque<Work> work;
        std::size_t cap = 64, threads = 0, idle = 0, claimed = 0;
        bool stopping = false;
    };

    static void run(const std::shared_ptr<State>& s) {
        std::unique_lock lock(s->mutex);
        for (;;) {
            if (!s->work.empty()) {
                Work work = std::move(s->work.front());
                s->work.pop_front();
                lock.unlock();
                work();
                work = nullptr;
                lock.lock();
                continue;
            }
            if (s->stopping) break;
            ++s->idle;
            bool woken = s->wake.wait_for(lock, std::chrono::seconds(30), [&] { return s->claimed > 0 || s->stopping; });
            --s->idle;
            if (woken && s->claimed > 0) {
                --s->claimed;
                continue;
            }
            if (s->work.empty()) break;  // idle too long (or stopping)
        }
        if (--s->threads == 0) s->gone.notify_all();
    }

    std::shared_ptr<State> state_;
};

class GlobalQueue final : public Queue {
public:
    GlobalQueue(ElasticPool& threads, asio::any_io_executor timers)
        : Queue("global", false), threads_(threads), timers_(std::move(timers)) {}

    void async(Work work) override {
        threads_.post([self = shared_from_this(), work = std::move(work)] {
            static_cast<GlobalQueue&>(*self).run(work);
        });
    }

    Cancellable after(Seconds delay, Work work) override {
        // Timers fire on the timer pool; the work itself goes to the global threads.
        return scheduleAfter(timers_, delay, std::move(work), [self = shared_from_this()](Work w) {
            self->async(std::move(w));
        });
    }

    void sync(Work work) override { runAndWait(*this, work); }

    Date now() const override { return std::chrono::system_clock::now(); }

private:
    void run(const Work& work) noexcept { perform(work); }

    ElasticPool& threads_;
    asio::any_io_executor timers_;
};

}  // namespace

struct SystemDispatcher::Impl {
    asio::io_context pool{};
    asio::executor_work_guard<asio::io_context::executor_type> poolGuard{pool.get_executor()};
    asio::io_context mainContext{1};
    asio::executor_work_guard<asio::io_context::executor_type> mainGuard{mainContext.get_executor()};
    std::vector<std::thread> workers;
    asio::strand<asio::io_context::executor_type> timerStrand{asio::make_strand(pool)};
    ElasticPool globalThreads{64};
    std::shared_ptr<const WakeFd> mainWake = std::make_shared<const WakeFd>();  // signalled by every main post
    QueuePtr mainQueue;
    std::mutex globalsMutex;
    std::vector<std::pair<QoS, QueuePtr>> globals;
};

SystemDispatcher::SystemDispatcher(unsigned workers) : impl_(std::make_unique<Impl>()) {
    if (workers == 0) workers = std::max(4u, std::thread::hardware_concurrency());
    // The main queue's timers wait on the pool and post their work, so a loop that only drains ready work
    // (drainMain) hears of them through the eventfd.
    impl_->mainQueue = std::make_shared<AsioQueue>("main", true, asio::make_strand(impl_->mainContext),
                                                   asio::any_io_executor(impl_->timerStrand), impl_->mainWake);
    for (unsigned i = 0; i < workers; ++i) impl_->workers.emplace_back([this] { impl_->pool.run(); });
}

SystemDispatcher::~SystemDispatcher() {
    impl_->poolGuard.reset();
    impl_->pool.stop();
    for (auto& t : impl_->workers) t.join();
    impl_->globals.clear();
}

SystemDispatcher& SystemDispatcher::shared() {
    static auto* dispatcher = new SystemDispatcher();  // never destroyed: work may still run at exit
    return *dispatcher;
}

QueuePtr SystemDispatcher::main() { return impl_->mainQueue; }

QueuePtr SystemDispatcher::serialQueue(std::string label, QoS) {
    return std::make_shared<AsioQueue>(std::move(label), true, asio::make_strand(impl_->pool));
}

QueuePtr SystemDispatcher::global(QoS qos) {
    std::lock_guard lock(impl_->globalsMutex);
    for (auto& [q, queue] : impl_->globals)
        if (q == qos) return queue;
    auto queue = std::make_shared<GlobalQueue>(impl_->globalThreads, impl_->timerStrand);
    impl_->globals.emplace_back(qos, queue);
    return queue;
}

void SystemDispatcher::concurrentPerform(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    // Iterations are claimed from a shared counter by the caller and by helpers on the pool; the caller
    // waits for finished iterations, not for helpers, so a busy pool never deadlocks it.
    struct State {
        std::atomic<std::size_t> next{0};
        std::size_t count;
        const std::function<void(std::size_t)>* body;
        std::mutex mutex;
        std::condition_variable cv;
        std::size_t finished = 0;
        std::exception_ptr error;
    };
    auto state = std::make_shared<State>();
    state->count = count;
    state->body = &body;
    auto drain = [](State& s) {
        for (;;) {
            std::size_t i = s.next.fetch_add(1);
            if (i >= s.count) return;
            std::exception_ptr error;
            try {
                (*s.body)(i);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(s.mutex);
            if (error && !s.error) s.error = error;
            if (++s.finished == s.count) s.cv.notify_all();
        }
    };
    std::size_t helpers = std::min<std::size_t>(count - 1, std::max(4u, std::thread::hardware_concurrency()));
    for (std::size_t h = 0; h < helpers; ++h) impl_->globalThreads.post([state, drain] { drain(*state); });
    drain(*state);
    std::unique_lock lock(state->mutex);
    state->cv.wait(lock, [&] { return state->finished == state->count; });
    if (state->error) std::rethrow_exception(state->error);
}

Date SystemDispatcher::now() const { return std::chrono::system_clock::now(); }

void SystemDispatcher::runMain() {
    impl_->mainContext.restart();
    impl_->mainContext.run();
}

void SystemDispatcher::stopMain() { impl_->mainContext.stop(); }

int SystemDispatcher::mainWakeFd() const { return impl_->mainWake->fd; }

void SystemDispatcher::drainMain() {
    impl_->mainWake->clear();  // first, so work posted from here on makes the descriptor readable again
    auto& context = impl_->mainContext;
    if (context.stopped()) context.restart();
    constexpr int batch = 1000;
    for (int i = 0; i < batch; ++i)
        if (context.poll_one() == 0) return;
    impl_->mainWake->signal();  // more may be ready: come back after the loop's own events
}

}  // namespace platform::dispatch
