/*
 * Keeps a tree in step with its models: a change notice sets a flag and queues one rebuild, and
 * the rebuild replaces the tree, settles a sheet that has gone, queues the watch actions and tells
 * the observers, in that order. Queued work and callbacks hold a weak reference to alive_, so they
 * do nothing once the host is destroyed. Nothing here takes a lock, so notices and calls belong on
 * the main queue.
 */
#include "Platform/UI/Host.hpp"

namespace platform::ui {

namespace {
void collectAppear(const Node& node, std::vector<Action>& actions) {
    for (const auto& action : node.onAppear) actions.push_back(action);
    for (const auto& child : node.children) collectAppear(child, actions);
}

// The pointers lead into the tree and end with it, so use them before the next build.
void collectWatches(const Node& node, std::vector<const Node::Watch*>& watches) {
    for (const auto& watch : node.watches) watches.push_back(&watch);
    for (const auto& child : node.children) collectWatches(child, watches);
}
}  // namespace

Host::Host(dispatch::QueuePtr main, std::vector<Observable*> observed, Environment environment, Body body)
    : main_(std::move(main)), body_(std::move(body)), context_{std::move(environment), {}} {
    // Set before the first build, because the body may copy it into actions.
    context_.stateChanged = [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) schedule();
    };
    rebuild();
    for (auto* model : observed) {
        subscriptions_.push_back(model->observe([this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired()) schedule();
        }));
    }
}

void Host::schedule() {
    if (scheduled_) return;
    // Changes heard in the same turn share one rebuild, queued behind their notices.
    scheduled_ = true;
    main_->async([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        // Cleared before the build, so a change made during it queues another one.
        scheduled_ = false;
        rebuild();
    });
}

void Host::runChangedWatches() {
    std::vector<const Node::Watch*> watches;
    collectWatches(tree_, watches);
    std::map<std::string, std::string> now;
    for (const auto* watch : watches) {
        now[watch->key] = watch->value;
        auto before = watched_.find(watch->key);
        // A key the last build did not have only records its value, so nothing fires on the first
        // build.
        if (before == watched_.end() || before->second == watch->value || !watch->action) continue;
        // The action is copied, as the tree that owns it may be replaced before it runs.
        main_->async([action = watch->action, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired()) action();
        });
    }
    watched_ = std::move(now);
}

Host::~Host() {
    subscriptions_.clear();
    alive_.reset();
}

namespace {
// Depth first: a node's own sheet comes before those of its children.
const Node* firstSheet(const Node& node) {
    if (!node.sheets.empty()) return &node.sheets.front();
    for (const auto& child : node.children)
        if (const Node* found = firstSheet(child)) return found;
    return nullptr;
}

void collectDisappear(const Node& node, std::vector<Action>& actions) {
    for (const auto& action : node.onDisappear) actions.push_back(action);
    for (const auto& child : node.children) collectDisappear(child, actions);
}
}  // namespace

void ViewState::release(const std::string& identity) {
    std::erase_if(states_, [&](const auto& entry) {
        // The slash keeps neighbours apart: "edit" releases "edit" and "edit/name" but not
        // "editor".
        return entry.first == identity || entry.first.rfind(identity + "/", 0) == 0;
    });
}

const Node* Host::presentedSheet() const { return firstSheet(tree_); }

void Host::rebuild() {
    tree_ = body_(context_);
    ++builds_;
    const Node* sheet = firstSheet(tree_);
    std::string identity = sheet ? sheet->identity : std::string();
    if (identity != sheetIdentity_ || !sheet) {
        if (!sheetIdentity_.empty()) {
            auto gone = std::move(sheetDisappear_);
            context_.state.release(sheetIdentity_);
            sheetIdentity_.clear();
            for (auto& action : gone) action();
        }
    }
    sheetDisappear_.clear();
    if (sheet) {
        sheetIdentity_ = sheet->identity;
        // Copied at each build, since the build that drops the sheet has already replaced the tree
        // holding these actions.
        collectDisappear(*sheet, sheetDisappear_);
    }
    runChangedWatches();
    // A copy: an observer may end its own or another's subscription while they are told.
    auto observers = rebuiltObservers_;
    // The lookup skips an observer ended earlier in this round, and the copied pointer keeps one
    // alive that ends itself. One added now waits for the next build.
    for (auto& [key, observer] : observers)
        if (rebuiltObservers_.count(key)) (*observer)();
}

Subscription Host::onRebuilt(std::function<void()> onRebuilt) {
    int key = nextObserver_++;
    rebuiltObservers_[key] = std::make_shared<std::function<void()>>(std::move(onRebuilt));
    return Subscription([this, key, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) rebuiltObservers_.erase(key);
    });
}

void Host::appear() {
    // Collected first, because an action may rebuild the tree.
    std::vector<Action> actions;
    collectAppear(tree_, actions);
    for (auto& action : actions) action();
}

}  // namespace platform::ui
