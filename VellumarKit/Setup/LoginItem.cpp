/*
 * Registers and unregisters the login item through the service and keeps in the store what must
 * survive a restart: that the first registration was tried, that a rename is under way, and the
 * last error. Every change of the registration goes through attempt(). prepareForRename() has to
 * come before the rename, so that launched() at the next start, or renameFailed() in this one,
 * finds the mark.
 */
#include "VellumarKit/Setup/LoginItem.hpp"

#include <exception>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Log/Logger.hpp"

namespace vellumar::kit {

namespace {
platform::log::Logger logger() { return {platform::bundle::Bundle::main().identifier(), "login-item"}; }
}  // namespace

bool LoginItem::isOn() const { return service_.status() == LoginItemStatus::enabled; }

bool LoginItem::needsApproval() const { return service_.status() == LoginItemStatus::requiresApproval; }

std::optional<std::string> LoginItem::lastError() const { return store_.string(errorKey); }

// A failure is stored and logged, not thrown, so callers get no result; a success removes the
// error of an earlier attempt.
void LoginItem::attempt(Operation operation) {
    const char* name = operation == Operation::registerItem ? "register" : "unregister";
    try {
        if (operation == Operation::registerItem) {
            service_.registerItem();
        } else {
            service_.unregisterItem();
        }
    } catch (const std::exception& error) {
        std::string text = std::string("couldn't ") + name + ": " + error.what();
        store_.set(text, errorKey);
        logger().notice("login item: %{public}s", text);
        return;
    }
    store_.set(std::nullopt, errorKey);
    logger().info("login item: %{public}s succeeded", name);
}

void LoginItem::launched() {
    if (store_.string(renamedKey)) {
        store_.set(std::nullopt, renamedKey);
        store_.set("1", attemptedKey);
        attempt(Operation::registerItem);
    } else if (!store_.string(attemptedKey)) {
        // Set before the attempt and kept whatever its outcome, so a failed registration isn't
        // repeated at each start and an item the user turned off stays off.
        store_.set("1", attemptedKey);
        attempt(Operation::registerItem);
    }
}

void LoginItem::prepareForRename() {
    if (service_.status() != LoginItemStatus::enabled) return;
    // Stored before unregistering, because afterwards the status no longer tells that the item had
    // been enabled.
    store_.set("1", renamedKey);
    attempt(Operation::unregisterItem);
}

void LoginItem::renameFailed() {
    if (!store_.string(renamedKey)) return;
    store_.set(std::nullopt, renamedKey);
    attempt(Operation::registerItem);
}

void LoginItem::toggle() {
    // An item waiting for approval isn't enabled, so toggling it registers it again.
    attempt(service_.status() == LoginItemStatus::enabled ? Operation::unregisterItem : Operation::registerItem);
}

std::string LoginItem::menuLine() const {
    std::string line = "Starts at login: ";
    switch (service_.status()) {
        case LoginItemStatus::enabled: line += "on"; break;
        case LoginItemStatus::requiresApproval: line += "needs approval in System Settings \u2192 Login Items"; break;
        case LoginItemStatus::notRegistered:
        case LoginItemStatus::notFound: line += "off"; break;
    }
    if (auto error = lastError()) line += " (" + *error + ")";
    return line;
}

std::string LoginItem::toggleTitle() const {
    return isOn() ? "Don't start at login" : "Start at login";
}

}  // namespace vellumar::kit
