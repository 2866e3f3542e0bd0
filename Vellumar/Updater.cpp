/*
 * Turns the update controller's callbacks into a published status and a stored install action. The
 * settings decide in the constructor whether a controller exists; start() then sets it running,
 * the delegate callbacks set or clear status and action together, and installOnQuit() consults the
 * status at the end.
 */
#include "Vellumar/Updater.hpp"

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Log/Logger.hpp"

namespace vellumar::app {

namespace {
platform::log::Logger logger() { return {platform::bundle::Bundle::main().identifier(), "updates"}; }
}  // namespace

Updater::Updater(platform::dispatch::QueuePtr main, const nlohmann::json& info, const MakeController& makeController)
    : observable(std::move(main)) {
    kit::UpdateSettings settings(info);
    status_ = settings.status;
    for (const std::string& problem : settings.problems) logger().notice("Info.plist: %{public}s", problem);
    if (status_->kind() == kit::UpdateStatus::Kind::off) {
        logger().notice("%{public}s", status_->text());
        return;
    }
    // Reached only when updates are on; start() and installOnQuit() take a null controller_ as
    // off.
    controller_ = makeController(*this);
}

void Updater::start() {
    if (!controller_) return;
    controller_->startUpdater();
    // self_ is declared last and so destroyed first, after which lock() fails and a late change,
    // even one during the controller's destruction, does nothing.
    std::weak_ptr<Updater*> weak = self_;
    auto follow = [weak] {
        if (auto self = weak.lock()) (*self)->updaterAllows_ = (*self)->controller_->canCheckForUpdates();
    };
    controller_->onCanCheckChange(follow);
    // Called once by hand, so that the flag takes the present value without waiting for a change.
    follow();
    if (controller_->canCheckForUpdates()) controller_->checkForUpdatesInBackground();
}

bool Updater::installOnQuit() {
    if (!controller_ || status_->kind() != kit::UpdateStatus::Kind::ready) return false;
    try {
        return controller_->installOnQuit();
    } catch (const std::exception& error) {
        logger().error("update failed: %{public}s", error.what());
        return false;
    }
}

void Updater::noteUpdateReady(std::function<void()> installNow, const std::string& version) {
    installNow_ = std::move(installNow);
    status_ = kit::UpdateStatus::ready(version);
}

void Updater::clearPendingUpdate() {
    installNow_ = nullptr;
    status_ = status_->aborted();
}

bool Updater::updateWillInstallOnQuit(const platform::update::UpdateItem& item, std::function<void()> installNow) {
    noteUpdateReady(std::move(installNow), item.displayVersion);
    logger().notice("Vellumar %{public}s downloaded; installs on quit", item.displayVersion);
    return true;
}

void Updater::updateAborted(const std::string& error) {
    logger().notice("update aborted: %{public}s", error);
    clearPendingUpdate();
}

void Updater::updateCycleFinished(platform::update::CheckKind, const std::optional<std::string>& error) {
    // A cycle that ends without an error leaves a ready update in place for quitting.
    if (error) clearPendingUpdate();
}

}  // namespace vellumar::app
