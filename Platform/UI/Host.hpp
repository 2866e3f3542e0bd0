#pragma once
// A host turns a view function of observed models into a tree, and builds it again on the main queue after
// any published change of those models: once per turn, however many fields or models changed. Views hold no
// state of their own; what a view must keep across rebuilds lives in the host's per-identity view state,
// created the first time a build asks for it. A node's watched values (onChangeOf) are compared with the
// last build's after every build; the action of each that differs runs once, later on the main queue.

#include <functional>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/UI/Node.hpp"
#include "Platform/UI/Observable.hpp"

namespace platform::ui {

// What views may ask of the scene around them.
struct Environment {
    std::function<void()> openSettings;
    std::function<void(const std::string& identifier)> openWindow;
};

class ViewState {
public:
    // The state kept under identity, made by make() the first time it is asked for.
    template <class T, class Make>
    T& of(const std::string& identity, Make make) {
        auto& slot = states_[identity];
        if (!slot.value) slot = {std::type_index(typeid(T)), std::make_shared<T>(make())};
        if (slot.type != std::type_index(typeid(T))) throw std::logic_error("view state of another type: " + identity);
        return *static_cast<T*>(slot.value.get());
    }

private:
    struct Slot {
        std::type_index type = std::type_index(typeid(void));
        std::shared_ptr<void> value;
    };
    std::map<std::string, Slot> states_;

public:
    // Forgets the state under identity and under every key that begins with identity + "/".
    void release(const std::string& identity);
};

// Lives as long as its host, so actions may keep a reference to it.
struct BuildContext {
    Environment environment;
    ViewState state;
    // Asks for a build later in this turn, as a published change does: for actions that change view state.
    std::function<void()> stateChanged = [] {};
};

class Host {
public:
    using Body = std::function<Node(BuildContext&)>;

    // Builds the tree at once and follows every model in observed.
    Host(dispatch::QueuePtr main, std::vector<Observable*> observed, Environment environment, Body body);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const Node& tree() const { return tree_; }
    // The scene was shown: runs every on-appear action of the tree, in tree order.
    void appear();
    // Builds the tree now, as a published change would later in this turn.
    void rebuild();
    int builds() const { return builds_; }
    // The sheet on screen: the first in tree order of the last build, or null. When a build leaves it out or
    // gives it another identity, its content's disappear actions run and the view state under its identity
    // is released, so the next presentation starts afresh.
    const Node* presentedSheet() const;
    // onRebuilt runs after every later build (a renderer follows the tree with it), until the subscription
    // ends. It may end subscriptions, its own included, and start new ones.
    Subscription onRebuilt(std::function<void()> onRebuilt);

private:
    dispatch::QueuePtr main_;
    Body body_;
    BuildContext context_;
    Node tree_;
    int builds_ = 0;
    std::vector<Subscription> subscriptions_;
    std::map<int, std::shared_ptr<std::function<void()>>> rebuiltObservers_;
    int nextObserver_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool scheduled_ = false;
    std::string sheetIdentity_;            // of the sheet on screen; empty: none
    std::vector<Action> sheetDisappear_;   // its content's disappear actions
    std::map<std::string, std::string> watched_;  // the last build's watched values by key

    void schedule();
    void runChangedWatches();
};

}  // namespace platform::ui
