/*
 * Both reporters run the caller's callback on fresh options; one then discards them and logs a
 * notice, the other stores them under a mutex.
 */
#include "Platform/CrashReport/CrashReporter.hpp"

#include <atomic>

#include "Platform/Log/Logger.hpp"

namespace platform::crashreport {

void UnavailableCrashReporter::start(const std::function<void(Options&)>& configure) {
    Options options;
    configure(options);
    static std::atomic<bool> said{false};
    // exchange() returns the old value, so exactly one caller logs even when starts race.
    if (!said.exchange(true)) log::Logger(subsystem_, "crash").notice("crash reporting is not available in this build");
}

void RecordingCrashReporter::start(const std::function<void(Options&)>& configure) {
    Options options;
    configure(options);
    std::lock_guard lock(mutex_);
    starts_.push_back(std::move(options));
}

std::vector<Options> RecordingCrashReporter::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

}  // namespace platform::crashreport
