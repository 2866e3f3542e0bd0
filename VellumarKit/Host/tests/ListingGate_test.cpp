// The listing gate's states and its visible-item filter.
#include <gtest/gtest.h>

#include "VellumarKit/Host/ListingGate.hpp"

using namespace vellumar::kit;

TEST(ListingGate, OnlyTheFirstCompletePassAfterAnOpeningOrAFailureAnswersTrue) {
    ListingGate gate;
    EXPECT_EQ(gate.state(), ListingState::noEngine());
    gate.opened();
    EXPECT_EQ(gate.state(), ListingState::noPass());
    // True marks the change into the complete state, not the arrival of new items.
    EXPECT_TRUE(gate.passFinished(std::nullopt, 7));
    EXPECT_FALSE(gate.passFinished(std::nullopt, 7));
    // The number went from 7 to 9 and the answer is still false, but the state takes over the 9. A
    // caller that cares about new numbers must compare them itself.
    EXPECT_FALSE(gate.passFinished(std::nullopt, 9));
    EXPECT_EQ(gate.state(), ListingState::complete(9));
    // A failed pass answers false and discards the complete state, so the next good pass answers
    // true even though its number is still 9.
    EXPECT_FALSE(gate.passFinished("network error: down", 9));
    EXPECT_EQ(gate.state(), ListingState::failed("network error: down"));
    EXPECT_TRUE(gate.passFinished(std::nullopt, 9));
    // Opening needs no closed() first: it takes a complete gate straight back to noPass.
    gate.opened();  // a restart
    EXPECT_TRUE(gate.passFinished(std::nullopt, 9));
    gate.closed();
    EXPECT_EQ(gate.state(), ListingState::noEngine());
}

TEST(ListingGate, StatesAreEqualByCaseAndPayload) {
    EXPECT_EQ(ListingState::complete(3), ListingState::complete(3));
    EXPECT_NE(ListingState::complete(3), ListingState::complete(4));
    EXPECT_NE(ListingState::failed("a"), ListingState::failed("b"));
    // The case counts even when the payload is empty, so a failure without text is not mistaken
    // for a gate still waiting for its first pass.
    EXPECT_NE(ListingState::failed(""), ListingState::noPass());
    EXPECT_NE(ListingState::noEngine(), ListingState::noPass());
}

TEST(ListingGate, VisibleDropsExcludedPathsUnlessAskedToKeepThem) {
    auto item = [](std::string path) {
        EngineItem i;
        i.path = std::move(path);
        i.kind = "file";
        return i;
    };
    std::vector<EngineItem> items{item("a"), item("skip/b"), item("c")};
    auto excluded = [](const std::string& path) { return path.starts_with("skip/"); };
    auto paths = [](const std::vector<EngineItem>& list) {
        std::vector<std::string> out;
        for (const auto& i : list) out.push_back(i.path);
        return out;
    };
    // The flag decides whether the predicate has any effect; the order of the items is kept either
    // way.
    EXPECT_EQ(paths(ListingGate::visible(items, excluded, false)), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(paths(ListingGate::visible(items, excluded, true)), (std::vector<std::string>{"a", "skip/b", "c"}));
}
