/*
 * Lets a test see which requests an updater passes on: start, check and install calls each append
 * a fixed text to a list the test owns, in the order they arrive. The handler for changes is only
 * kept, and canCheck is set by hand.
 */
#pragma once
// An update controller that records what it is asked, and the bundle information of a release build with
// updates on.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Update/UpdateControlling.hpp"
#include "VellumarKit/Setup/UpdateSettings.hpp"

namespace {

class FakeController : public platform::update::UpdateControlling {
public:
    // A reference, so one list can gather calls from several objects and still be read once an
    // updater owns the controller; the list must outlive it.
    std::vector<std::string>& calls;
    bool canCheck = true;
    std::function<void()> changed;
    explicit FakeController(std::vector<std::string>& calls) : calls(calls) {}
    void startUpdater() override { calls.push_back("start"); }
    bool canCheckForUpdates() const override { return canCheck; }
    void onCanCheckChange(std::function<void()> handler) override { changed = std::move(handler); }
    void checkForUpdatesInBackground() override { calls.push_back("background check"); }
    void checkForUpdates() override { calls.push_back("check"); }
    bool installOnQuit() override {
        calls.push_back("install on quit");
        return true;
    }
};

inline nlohmann::json release() {
    return {{"VLUpdatesEnabled", true},
            {"VLUpdateFeedURL", vellumar::kit::UpdateSettings::feed()},
            {"VLUpdatePublicKey", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
            {"VLUpdateAutomaticChecks", true},
            {"VLUpdateCheckInterval", 86400},
            {"VLUpdateAutomaticallyUpdate", true}};
}

}  // namespace
