#pragma once
// The updater as the application drives it: start, whether a check is possible now (with a change callback),
// background and user-initiated checks; and the delegate that hears about an update that installs on quit,
// an aborted cycle and a finished one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform::update {

struct UpdateItem {
    std::string version;         // compared with the bundle's "CFBundleVersion"
    std::string displayVersion;  // shown to the user
    std::string archiveURL;
    std::uint64_t length = 0;    // bytes of the archive
    std::string signature;       // Ed25519 signature of the archive, Base64
    bool operator==(const UpdateItem&) const = default;
};

enum class CheckKind { background, userInitiated };

// Called on the main queue.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // A verified, unpacked update installs when the application quits; `installNow` installs it at once and
    // starts the new executable. Answer true to keep it for the quit.
    virtual bool updateWillInstallOnQuit(const UpdateItem& item, std::function<void()> installNow) = 0;
    // The cycle stopped on an error (its one-line description).
    virtual void updateAborted(const std::string& error) = 0;
    // Every cycle ends here, with its error when it failed.
    virtual void updateCycleFinished(CheckKind kind, const std::optional<std::string>& error) = 0;
    virtual bool supportsGentleScheduledUpdateReminders() = 0;
};

class UpdateControlling {
public:
    virtual ~UpdateControlling() = default;
    virtual void startUpdater() = 0;
    virtual bool canCheckForUpdates() const = 0;
    // The handler runs on the main queue after every change of canCheckForUpdates().
    virtual void onCanCheckChange(std::function<void()> handler) = 0;
    virtual void checkForUpdatesInBackground() = 0;
    virtual void checkForUpdates() = 0;
    // At quit: installs an update that is ready (the new executable is not started). True when it did.
    virtual bool installOnQuit() = 0;
};

}  // namespace platform::update
