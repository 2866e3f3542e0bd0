#pragma once
// Keeps stopped engines ("parked") open for up to maxAge seconds, at most one per namespace, and hands one
// back when an engine is asked for with the same namespace, account, folders and labels. The pool never
// starts or stops engines, and never releases one while holding its lock.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VellumarKit/Engine/DomainEngine.hpp"
#include "VellumarKit/Engine/EngineProtocols.hpp"

namespace vellumar::kit {

class EnginePool : public std::enable_shared_from_this<EnginePool> {
public:
    using Date = std::chrono::system_clock::time_point;
    using Seconds = std::chrono::duration<double>;
    using Clock = std::function<Date()>;
    using Schedule = std::function<void(Seconds delay, std::function<void()> work)>;
    using OpenEngine = std::function<std::shared_ptr<NamespaceEngine>(const DomainEngine::OpenArgs&)>;

    static constexpr Seconds defaultMaxAge{600};

    // What an engine was opened for. The CLI token is kept only as its credential digest.
    struct Key {
        std::string apiURL;
        std::string credential;
        std::string root;
        std::string stateDir;
        std::string namespace_;
        std::string userLabel;
        std::string deviceName;
        static Key of(const DomainEngine::OpenArgs& args);
        bool operator==(const Key&) const = default;
    };

    // Make pools with create(): the sweeps hold the pool weakly.
    static std::shared_ptr<EnginePool> create(Seconds maxAge, Clock now, Schedule schedule);
    // The process's pool: 600 s, the system clock, sweeps on the global utility queue.
    static EnginePool& shared();

    // A parked engine with the same key, younger than maxAge (handed the arguments' access token), or a new
    // one from `open`, whose failure is passed on.
    std::shared_ptr<NamespaceEngine> engine(const DomainEngine::OpenArgs& args, const OpenEngine& open);
    // Parks an engine this pool opened (replacing the one parked under its namespace) and schedules a sweep
    // maxAge later.
    void park(const std::shared_ptr<NamespaceEngine>& engine);
    std::size_t parkedCount() const;

private:
    EnginePool(Seconds maxAge, Clock now, Schedule schedule);
    void sweep();

    struct Opened {
        Key key;
        std::weak_ptr<NamespaceEngine> engine;
    };
    struct Parked {
        Key key;
        std::shared_ptr<NamespaceEngine> engine;
        Date at;
    };

    const Seconds maxAge_;
    const Clock now_;
    const Schedule schedule_;
    mutable std::mutex lock_;  // guards opened_ and parked_
    std::vector<Opened> opened_;
    std::map<std::string, Parked> parked_;
};

}  // namespace vellumar::kit
