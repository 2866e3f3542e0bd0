#pragma once
// User notifications: categories of actions, and requests shown at once without sound. The desktop center
// speaks org.freedesktop.Notifications on the session bus and hears which action the user chose; the
// recording center keeps everything for tests.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/Queue.hpp"

namespace platform::notify {

struct Action {
    std::string identifier;
    std::string title;
    bool foreground = false;  // choosing it brings the application to the front
    bool operator==(const Action&) const = default;
};

struct Category {
    std::string identifier;
    std::vector<Action> actions;
    bool operator==(const Category&) const = default;
};

struct Request {
    std::string identifier;
    std::string title;
    std::string body;
    std::string categoryIdentifier;  // empty: no category, no actions
    bool operator==(const Request&) const = default;
};

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    // Replaces the categories that later requests name.
    virtual void setCategories(std::vector<Category> categories) = 0;
    // Shows the request; one the system refuses is dropped.
    virtual void add(Request request) = 0;
    // What a chosen foreground action runs (on the center's queue); empty: nothing.
    virtual void setForegroundHandler(std::function<void()> handler) = 0;
};

class DesktopNotificationCenter final : public NotificationCenter {
public:
    // The user's session bus, or the bus at `busAddress` ("unix:path=..."). Without a bus, or when the
    // notification server refuses a request, requests are dropped (said once per process, at debug level).
    // The foreground handler runs on `queue`.
    DesktopNotificationCenter(std::string logSubsystem, dispatch::QueuePtr queue,
                              std::optional<std::string> busAddress = std::nullopt);
    ~DesktopNotificationCenter() override;
    DesktopNotificationCenter(const DesktopNotificationCenter&) = delete;
    DesktopNotificationCenter& operator=(const DesktopNotificationCenter&) = delete;

    void setCategories(std::vector<Category> categories) override;
    void add(Request request) override;
    void setForegroundHandler(std::function<void()> handler) override;

    // The body as sent: "&", "<" and ">" written as entities, since servers may read it as markup.
    static std::string escapedBody(const std::string& body);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Keeps the categories and requests in memory.
class RecordingNotificationCenter final : public NotificationCenter {
public:
    void setCategories(std::vector<Category> categories) override;
    void add(Request request) override;
    void setForegroundHandler(std::function<void()> handler) override;

    std::vector<Category> categories() const;
    std::vector<Request> requests() const;
    // How often the categories were set.
    int categoryUpdates() const;
    void clear();
    // Runs the foreground handler, as a chosen action would.
    void chooseForegroundAction();

private:
    mutable std::mutex mutex_;
    std::vector<Category> categories_;
    std::vector<Request> requests_;
    int categoryUpdates_ = 0;
    std::function<void()> handler_;
};

}  // namespace platform::notify
