#pragma once
// How every child of this process starts (Child::spawn and ChildWatcher::launch): an argument vector, its
// own process group, no blocked signals and default dispositions, no descriptor above 2, and standard
// streams as the options say. Internal to Platform/Process.

#include <sys/types.h>

#include "Platform/Process/Process.hpp"

namespace platform::process::detail {

// The parent's ends (-1 where there is none) and a pidfd of the child (-1 when the kernel gave none). The
// caller owns every descriptor and must reap the child.
struct StartedChild {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    int error = -1;  // -1 with mergeOutput: standard error shares `output`
    int pidfd = -1;
};

// Throws LaunchError when the child cannot start.
StartedChild startChild(const Options& options);

void closeFd(int& fd);

}  // namespace platform::process::detail
