#pragma once
// Observable models: a model owns an Observable and declares its shown fields as Published<T>. Setting a field
// marks the model changed; observers hear of it once per turn of the main queue, however many fields changed
// in that turn. Everything here is used on the main queue only.

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "Platform/Dispatch/Queue.hpp"

namespace platform::ui {

// Ends its observation when destroyed.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> end) : end_(std::move(end)) {}
    Subscription(Subscription&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            end_ = std::exchange(other.end_, nullptr);
        }
        return *this;
    }
    ~Subscription() { reset(); }
    void reset() {
        if (auto end = std::exchange(end_, nullptr)) end();
    }

private:
    std::function<void()> end_;
};

class Observable {
public:
    explicit Observable(dispatch::QueuePtr main);
    ~Observable();
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    // onChange runs on the main queue after a turn in which something changed.
    Subscription observe(std::function<void()> onChange);
    // Marks the model changed; the observers are told once, later in this turn of the main queue.
    void changed();

private:
    struct State {
        dispatch::QueuePtr main;
        std::map<int, std::function<void()>> observers;
        int next = 0;
        bool scheduled = false;
    };
    std::shared_ptr<State> state_;
};

template <class T>
class Published {
public:
    Published(Observable& owner, T initial) : owner_(owner), value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }
    operator const T&() const { return value_; }
    const T* operator->() const { return &value_; }

    // Every assignment counts as a change, as a shown field's setter does.
    Published& operator=(T value) {
        value_ = std::move(value);
        owner_.changed();
        return *this;
    }
    // Changes the value in place.
    template <class F>
    void modify(F&& change) {
        change(value_);
        owner_.changed();
    }

private:
    Observable& owner_;
    T value_;
};

}  // namespace platform::ui
