#pragma once
// What the application does with the server of the tool's tmux start requests: start it once it knows the
// shared folder, stop it at termination. Both block until the server's queue has done the work; never call
// them from that queue.

namespace vellumar::kit {

class PoolSpawnServing {
public:
    virtual ~PoolSpawnServing() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

}  // namespace vellumar::kit
