#pragma once
// A virtual X server of the test's own: started on a free display (Xvfb picks it and reports it through
// -displayfd), DISPLAY set for this process while it runs, stopped and reaped when the object goes. The server
// also ends when this process dies (parent-death signal), so a crashed test leaves nothing running.

#include <sys/types.h>

#include <string>

namespace platform::ui::qt::testing {

class Xvfb {
public:
    // Whether an Xvfb executable is on PATH.
    static bool available();
    // Starts the server and waits until it accepts connections; throws std::runtime_error when it cannot.
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }  // ":N"

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string previous_;
    bool hadPrevious_ = false;
};

}  // namespace platform::ui::qt::testing
