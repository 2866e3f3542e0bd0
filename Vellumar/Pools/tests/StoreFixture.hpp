#pragma once
// The real pool store on a virtual clock in a temporary home, with no router and no tool, for tests of the
// pool views over the store's published values; what it copies is recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Platform/Dispatch/VirtualDispatcher.hpp"
#include "Platform/tests/TempFolder.hpp"
#include "VellumarKit/Pools/PoolStore.hpp"

struct StoreFixture : ::testing::Test {
    TempFolder home;
    platform::dispatch::VirtualDispatcher dispatcher;
    std::vector<std::string> calls;  // "copy <text>" for each copy, and whatever a test adds, in order
    vellumar::kit::PoolStore store{dispatcher,
                                   [] { return std::optional<std::string>(); },
                                   {{"VL_STATE_DIR", (home / "state").string()}},
                                   home.path().string(),
                                   home / ".config",
                                   platform::bundle::Bundle(home / "Vellumar.app", nlohmann::json::object()),
                                   nullptr,
                                   [this](const std::string& text) { calls.push_back("copy " + text); }};

    ~StoreFixture() override {
        store.stopPolling();
        dispatcher.advance(std::chrono::seconds(10));  // the copied link's reset ends
    }
};
