#pragma once
// The standard update controller: reads the feed URL, the Ed25519 key and the schedule from the bundle's
// information dictionary, checks the feed over verified https on its own queue, downloads a newer release's
// archive (https only, at most its stated length), verifies it with the bundle's key, unpacks it beside the
// bundle and only then tells the delegate that it installs on quit. Installing swaps the two folders; the
// immediate install also starts the new executable. When the bundle's parent folder is not writable by this
// user, no check is ever allowed and the reason is logged once.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Net/Connector.hpp"
#include "Platform/Update/UpdateControlling.hpp"

namespace platform::update {

struct ControllerSettings {
    std::filesystem::path bundle;      // the folder the update replaces
    nlohmann::json info;               // the bundle's information dictionary
    std::string executableName;        // the program inside the bundle started after an immediate install
    std::string logSubsystem;          // the application identifier
    net::TlsSettings tls;
    std::function<void()> terminate;   // ends the application after an immediate install started the new one
};

class StandardUpdateController final : public UpdateControlling {
public:
    // Checks run on a serial queue of the dispatcher, delegate calls on its main queue. The delegate must
    // outlive the controller.
    StandardUpdateController(ControllerSettings settings, UpdaterDelegate& delegate, dispatch::Dispatcher& dispatcher);
    ~StandardUpdateController() override;

    void startUpdater() override;
    bool canCheckForUpdates() const override;
    void onCanCheckChange(std::function<void()> handler) override;
    void checkForUpdatesInBackground() override;
    void checkForUpdates() override;
    bool installOnQuit() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::update
