#pragma once
// Running the account's tasks from a test thread, catching their errors, and an agent for the devserver and
// what its request log holds.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Dispatch/Cancellation.hpp"
#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Dispatch/Task.hpp"
#include "Platform/Net/Agent.hpp"
#include "VellumarKit/Account/AccessToken.hpp"
#include "devserver/testing/dev_server.hpp"

// Runs the task on a global queue and waits for its result (its error is rethrown here).
template <class T>
T await(platform::dispatch::Task<T> task) {
    return platform::dispatch::spawn(platform::dispatch::SystemDispatcher::shared().global(), std::move(task)).get();
}

// The text of the error of type E that the body throws; a test failure when it throws nothing or another type.
template <class E, class F>
std::string errorOf(F&& body) {
    try {
        body();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another error: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no error";
    return {};
}

inline std::shared_ptr<platform::net::Agent> agentTrusting(std::optional<std::string> caFile = std::nullopt) {
    platform::net::AgentSettings settings;
    settings.tls.extraCaFile = std::move(caFile);
    return std::make_shared<platform::net::Agent>(std::move(settings));
}

// One call of a token function: its result, and whether the completion ran on the calling thread.
struct TokenCall {
    vellumar::kit::AccessTokenResult result;
    bool onCallersThread = false;

    const vellumar::kit::AccessToken* token() const { return std::get_if<vellumar::kit::AccessToken>(&result); }
    // Rethrows the error of a failed call.
    void rethrow() const {
        if (auto error = std::get_if<std::exception_ptr>(&result)) std::rethrow_exception(*error);
    }
    // Whether the call ended with the user-cancelled error.
    bool cancelled() const {
        try {
            rethrow();
        } catch (const platform::dispatch::CancellationError&) {
            return true;
        } catch (...) {
        }
        return false;
    }
};

inline TokenCall call(const vellumar::kit::AccessTokenSource& source) {
    std::promise<TokenCall> done;
    auto caller = std::this_thread::get_id();
    source([&done, caller](vellumar::kit::AccessTokenResult result) {
        done.set_value(TokenCall{std::move(result), std::this_thread::get_id() == caller});
    });
    return done.get_future().get();
}

// How many requests the server logged for the path.
inline int requestsTo(const devserver::testing::DevServer& server, const std::string& path) {
    int n = 0;
    auto log = server.control("GET", "requests");
    for (const auto& r : log["requests"]) n += r["path"] == path;
    return n;
}
