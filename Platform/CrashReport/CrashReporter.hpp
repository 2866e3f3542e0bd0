#pragma once
// The crash and error reporter as the application starts it: an options callback fills the endpoint,
// environment, release and the before-send hook, which sees every event before it leaves the machine.
// No reporter library is available on this system, so the Linux reporter only says so; tests record.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::crashreport {

struct ExceptionInfo {
    std::string type;
    std::optional<std::string> value;
    bool operator==(const ExceptionInfo&) const = default;
};

struct Breadcrumb {
    std::optional<std::string> message;
    std::string category;
    std::map<std::string, std::string> data;
    bool operator==(const Breadcrumb&) const = default;
};

struct Event {
    std::optional<std::string> message;  // the formatted message
    std::vector<ExceptionInfo> exceptions;
    std::vector<Breadcrumb> breadcrumbs;
    std::map<std::string, std::string> tags;
    std::map<std::string, std::string> extra;
    bool operator==(const Event&) const = default;
};

struct Options {
    std::string dsn;
    std::string environment;
    std::string releaseName;
    bool sendDefaultPii = true;
    bool enableAppHangTracking = true;
    bool enableAutoPerformanceTracing = true;
    std::optional<double> tracesSampleRate;
    // Returns the event to send, or none to drop it.
    std::function<std::optional<Event>(Event)> beforeSend;
};

class CrashReporter {
public:
    virtual ~CrashReporter() = default;
    // Starts reporting with the options the callback fills in.
    virtual void start(const std::function<void(Options&)>& configure) = 0;
};

// Applies the options and logs once per process that reports cannot be sent; starts nothing.
class UnavailableCrashReporter final : public CrashReporter {
public:
    explicit UnavailableCrashReporter(std::string subsystem) : subsystem_(std::move(subsystem)) {}
    void start(const std::function<void(Options&)>& configure) override;

private:
    std::string subsystem_;
};

// Keeps the options of every start (for tests).
class RecordingCrashReporter final : public CrashReporter {
public:
    void start(const std::function<void(Options&)>& configure) override;
    std::vector<Options> starts() const;

private:
    mutable std::mutex mutex_;
    std::vector<Options> starts_;
};

}  // namespace platform::crashreport
