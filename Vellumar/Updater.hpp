#pragma once
// The application's updater: decides once at launch (from the bundle's information dictionary) whether
// updates are on, and only then makes the update controller. Publishes the update state for the menu, keeps
// the controller's can-check flag in step, and keeps the action that installs a downloaded update at once.
// Main queue only.

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/UI/Observable.hpp"
#include "Platform/Update/UpdateControlling.hpp"
#include "VellumarKit/Setup/UpdateSettings.hpp"

namespace vellumar::app {

class Updater final : public platform::update::UpdaterDelegate {
public:
    using MakeController =
        std::function<std::unique_ptr<platform::update::UpdateControlling>(platform::update::UpdaterDelegate&)>;

    // Logs the settings' problems, and the reason when updates are off (then no controller is made). `main` is
    // the queue the updater lives on, where its observers hear of changes of the status and the can-check flag.
    Updater(platform::dispatch::QueuePtr main, const nlohmann::json& info, const MakeController& makeController);
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    const kit::UpdateStatus& status() const { return status_; }
    bool updaterAllows() const { return updaterAllows_; }
    platform::update::UpdateControlling* controller() const { return controller_.get(); }
    const std::function<void()>& installNow() const { return installNow_; }

    // After launching: starts the controller, follows its can-check flag, and checks in the background when
    // it can. Nothing happens without a controller.
    void start();

    // At quit: installs an update that is ready (the new version starts at the next launch). True when it did.
    bool installOnQuit();

    void noteUpdateReady(std::function<void()> installNow, const std::string& version);
    void clearPendingUpdate();

    bool updateWillInstallOnQuit(const platform::update::UpdateItem& item, std::function<void()> installNow) override;
    void updateAborted(const std::string& error) override;
    void updateCycleFinished(platform::update::CheckKind kind, const std::optional<std::string>& error) override;
    bool supportsGentleScheduledUpdateReminders() override { return true; }

    platform::ui::Observable observable;

private:
    platform::ui::Published<kit::UpdateStatus> status_{observable, kit::UpdateStatus::idle()};
    platform::ui::Published<bool> updaterAllows_{observable, false};
    std::unique_ptr<platform::update::UpdateControlling> controller_;
    std::function<void()> installNow_;
    std::shared_ptr<Updater*> self_ = std::make_shared<Updater*>(this);  // what the change handler holds weakly
};

}  // namespace vellumar::app
