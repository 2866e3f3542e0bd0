#include <gtest/gtest.h>

#include <string>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/UI/Observable.hpp"

using namespace platform;

namespace {
struct Model {
    explicit Model(dispatch::QueuePtr main) : observable(std::move(main)) {}
    ui::Observable observable;
    ui::Published<std::string> title{observable, "Vellumar"};
    ui::Published<int> count{observable, 0};
};
}  // namespace

TEST(Observable, ChangesOfOneTurnAreDeliveredOnceOnTheMainQueue) {
    dispatch::VirtualDispatcher dispatcher;
    Model model(dispatcher.main());
    std::vector<std::string> seen;
    auto subscription = model.observable.observe([&] { seen.push_back(model.title.get() + "/" + std::to_string(model.count)); });
    model.title = "one";
    model.count = 1;
    model.count.modify([](int& c) { c += 1; });
    EXPECT_TRUE(seen.empty());  // not inline
    dispatcher.runUntilIdle();
    model.title = "two";
    dispatcher.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"one/2", "two/2"}));

    subscription.reset();
    model.title = "three";
    dispatcher.runUntilIdle();
    EXPECT_EQ(seen.size(), 2u);
}

TEST(Observable, AChangeAfterTheModelIsGoneReachesNobody) {
    dispatch::VirtualDispatcher dispatcher;
    bool heard = false;
    ui::Subscription subscription;
    {
        Model model(dispatcher.main());
        subscription = model.observable.observe([&] { heard = true; });
        model.count = 3;
    }
    dispatcher.runUntilIdle();
    EXPECT_FALSE(heard);
    subscription.reset();  // harmless after the model is gone
}
