#pragma once
// The pool store against vl-fake for the sheets' end-to-end tests: the fake first on the store's PATH as
// "vl", a home of its own, and a data folder holding Brave's desktop entry for the browser strip; the fake's
// command log read back as the words of the last flow it ran.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Dispatch/Queue.hpp"
#include "VellumarKit/Pools/PoolStore.hpp"
#include "VellumarKit/Pools/tests/MixedDispatcher.hpp"
#include "VellumarKit/Pools/tests/VlFakeFolder.hpp"

namespace poolsheets {

struct FakeStore {
    vlfake::Folder fake;
    // XDG_DATA_DIRS of the sheets' browser strip: Brave is installed.
    platform::process::Environment browsers{{"XDG_DATA_DIRS", (fake.root() / "share").string()}};
    std::unique_ptr<vellumar::kit::PoolStore> store;

    explicit FakeStore(platform::dispatch::Dispatcher& dispatcher) {
        std::filesystem::create_directories(fake.root() / "home");
        std::filesystem::create_directories(fake.root() / "share" / "applications");
        std::ofstream(fake.root() / "share" / "applications" / "brave-browser.desktop") << "[Desktop Entry]\n";
        platform::process::Environment environment = fake.environment();
        environment["PATH"] = (fake.root() / "bin").string() + ":/usr/bin:/bin";
        store = std::make_unique<vellumar::kit::PoolStore>(
            dispatcher, [] { return std::optional<std::string>(); }, environment, (fake.root() / "home").string(),
            fake.root() / "home" / ".config",
            platform::bundle::Bundle(fake.root() / "Vellumar.app", nlohmann::json::object()), nullptr,
            [](const std::string&) {});
    }

    // The fake's own pool as its tool lists it.
    vellumar::kit::PoolSnapshot pool() const {
        return vellumar::kit::PoolSnapshot::decode(
            fake.run({"accounts", "--provider", "claude", "--json", "ls"}).standardOutput);
    }

    // The words after "accounts --provider claude --json" of the last accounts command other than "ls".
    std::vector<std::string> lastCommand() const {
        std::vector<std::string> last;
        for (const nlohmann::json& e : fake.logged("argv")) {
            std::vector<std::string> argv = e["argv"];
            if (argv.size() > 5 && argv[1] == "accounts" && argv[5] != "ls") last.assign(argv.begin() + 5, argv.end());
        }
        return last;
    }

    // Whether every process of the runs logged as waiting since the log held `before` such entries is gone,
    // and both the tool and its child got SIGTERM.
    bool waitersTerminated(std::size_t before) const {
        auto waited = fake.logged("waiting");
        if (waited.size() <= before) return false;
        for (std::size_t i = before; i < waited.size(); ++i)
            if (!vlfake::waitFor([&] { return !vlfake::alive(waited[i]["pid"]); })) return false;
        bool tool = false, child = false;
        for (const nlohmann::json& e : fake.logged("sigterm"))
            for (std::size_t i = before; i < waited.size(); ++i)
                if (e["pid"] == waited[i]["pid"]) {
                    tool = tool || e["sigterm"] == "tool";
                    child = child || e["sigterm"] == "child";
                }
        return tool && child;
    }
};

// The fake store on a dispatcher whose main queue the test runs; at the end the flows still running are
// cancelled and waited for.
struct SheetsE2E : ::testing::Test {
    vlfake::MixedDispatcher dispatcher;
    FakeStore pool{dispatcher};
    vlfake::Folder& fake = pool.fake;
    vellumar::kit::PoolStore& store = *pool.store;

    ~SheetsE2E() override {
        store.cancelAddAccount();
        store.cancelReauth();
        vlfake::waitFor([&] {
            dispatcher.virtual_.advance(std::chrono::seconds(1));
            return !store.hasWorkInFlight();
        });
        pool.store.reset();
        dispatcher.virtual_.runUntilIdle();
    }

    // Runs the main queue until the condition holds (false after a minute).
    bool settle(const std::function<bool()>& condition) { return dispatcher.settle(condition); }
};

}  // namespace poolsheets
