#pragma once
// Domain servers for tests: nothing runs; each start and stop is noted, in order, and a started domain reads
// as running until it is stopped.

#include <set>
#include <string>
#include <vector>

#include "Platform/FileProvider/DomainManager.hpp"

namespace platform::fileprovider {

class RecordingServers final : public DomainServers {
public:
    std::set<std::string> up;
    std::vector<std::string> calls;  // "start <id>", "stop <id>"

    bool running(const std::string& identifier) override { return up.contains(identifier); }
    void start(const std::filesystem::path&, const std::string& identifier) override {
        calls.push_back("start " + identifier);
        up.insert(identifier);
    }
    void stop(const std::string& identifier) override {
        calls.push_back("stop " + identifier);
        up.erase(identifier);
    }
};

}  // namespace platform::fileprovider
