#pragma once
// The desktop workspace as the application uses it: open a URL or file with the desktop's opener (xdg-open,
// by argument vector), start an application's executable, open the place where login items are managed, and
// hear when the computer wakes from sleep. RecordingWorkspace is the fake for tests.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Dispatch/Queue.hpp"

namespace platform::workspace {

// Stops its observation when destroyed.
class Observation {
public:
    virtual ~Observation() = default;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    // False when the opener could not be started.
    virtual bool open(const std::string& url) = 0;
    // Starts the executable with the arguments, not waiting for it; false when it could not be started.
    virtual bool launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments) = 0;
    // Shows where the user allows or removes items that open at login.
    virtual bool openLoginItemsSettings() = 0;
    // Calls onWake on the queue each time the computer has woken from sleep.
    virtual std::unique_ptr<Observation> observeDidWake(dispatch::QueuePtr queue, std::function<void()> onWake) = 0;
};

class SystemWorkspace final : public Workspace {
public:
    // autostartFolder: the folder of the login items' entries ($XDG_CONFIG_HOME/autostart).
    SystemWorkspace(std::string logSubsystem, std::filesystem::path autostartFolder);
    bool open(const std::string& url) override;
    bool launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments) override;
    bool openLoginItemsSettings() override;
    // Follows logind's PrepareForSleep(false) on the system bus; without a system bus it logs once and never
    // calls.
    std::unique_ptr<Observation> observeDidWake(dispatch::QueuePtr queue, std::function<void()> onWake) override;

    // The same, on a bus at the given address ("unix:path=..."), for tests.
    static std::unique_ptr<Observation> observeDidWake(const std::string& busAddress, const std::string& logSubsystem,
                                                       dispatch::QueuePtr queue, std::function<void()> onWake);

private:
    std::string logSubsystem_;
    std::filesystem::path autostartFolder_;
};

class RecordingWorkspace final : public Workspace {
public:
    struct Launch {
        std::filesystem::path executable;
        std::vector<std::string> arguments;
        bool operator==(const Launch&) const = default;
    };

    bool open(const std::string& url) override;
    bool launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments) override;
    bool openLoginItemsSettings() override;
    std::unique_ptr<Observation> observeDidWake(dispatch::QueuePtr queue, std::function<void()> onWake) override;

    // Delivers a wake to every live observer on its queue.
    void wake();

    std::vector<std::string> opened() const;
    std::vector<Launch> launches() const;
    int settingsOpened() const;
    bool failLaunches = false;  // launch() returns false

private:
    struct Observer {
        dispatch::QueuePtr queue;
        std::function<void()> onWake;
    };
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<Launch> launches_;
    int settingsOpened_ = 0;
    std::vector<std::weak_ptr<Observer>> observers_;
};

}  // namespace platform::workspace
