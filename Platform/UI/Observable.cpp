/*
 * Merges any number of changed() calls into one queued pass over the observers; subscriptions and
 * queued blocks hold the state weakly, so they may outlive the Observable.
 */
#include "Platform/UI/Observable.hpp"

namespace platform::ui {

Observable::Observable(dispatch::QueuePtr main) : state_(std::make_shared<State>()) { state_->main = std::move(main); }

// An observer may destroy the Observable mid-pass; emptying the map makes that pass skip the rest.
Observable::~Observable() { state_->observers.clear(); }

Subscription Observable::observe(std::function<void()> onChange) {
    int id = state_->next++;
    state_->observers.emplace(id, std::move(onChange));
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, id] {
        if (auto state = weak.lock()) state->observers.erase(id);
    });
}

void Observable::changed() {
    if (state_->scheduled) return;
    state_->scheduled = true;
    std::weak_ptr<State> weak = state_;
    state_->main->async([weak] {
        auto state = weak.lock();
        if (!state) return;
        // Cleared before the observers run, so a change one of them makes queues another pass.
        state->scheduled = false;
        // A copy: an observer may end its own or another's observation.
        auto observers = state->observers;
        for (auto& [id, onChange] : observers)
            if (state->observers.contains(id)) onChange();
    });
}

}  // namespace platform::ui
