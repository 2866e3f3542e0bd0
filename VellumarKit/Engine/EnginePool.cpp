/*
 * Reuses engines between requests instead of opening a new one each time. An engine opened here is
 * remembered weakly along with its key; parking looks that key up and holds the engine strongly
 * under its namespace, until a matching request takes it out or a sweep finds it too old. One
 * mutex guards both collections, and engines are moved into locals declared outside the locked
 * block so that their destructors run after it.
 */
#include "VellumarKit/Engine/EnginePool.hpp"

#include <optional>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "VellumarKit/Account/TokenHandoff.hpp"

namespace vellumar::kit {

namespace {

// The path with "." and ".." components resolved lexically, as a standardised file URL's path.
std::string standardised(const std::filesystem::path& path) {
    // Works on the text alone, so symbolic links are not followed. "/a/b/../c/" becomes "/a/c/"
    // and then "/a/c"; the size check keeps "/" itself intact.
    auto normal = path.lexically_normal().string();
    if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

}  // namespace

// The access token is not part of the key, so an engine still matches after a token change and is
// given the new one on reuse.
EnginePool::Key EnginePool::Key::of(const DomainEngine::OpenArgs& args) {
    return Key{args.apiURL, TokenHandoff::credentialDigest(args.cliToken), standardised(args.root),
               standardised(args.stateDir), args.namespace_, args.userLabel, args.deviceName};
}

EnginePool::EnginePool(Seconds maxAge, Clock now, Schedule schedule)
    : maxAge_(maxAge), now_(std::move(now)), schedule_(std::move(schedule)) {}

// The constructor is private, which std::make_shared can't reach. Shared ownership is needed for
// weak_from_this in park.
std::shared_ptr<EnginePool> EnginePool::create(Seconds maxAge, Clock now, Schedule schedule) {
    return std::shared_ptr<EnginePool>(new EnginePool(maxAge, std::move(now), std::move(schedule)));
}

EnginePool& EnginePool::shared() {
    static const std::shared_ptr<EnginePool> pool = create(
        defaultMaxAge, [] { return std::chrono::system_clock::now(); },
        [](Seconds delay, std::function<void()> work) {
            platform::dispatch::SystemDispatcher::shared()
                .global(platform::dispatch::QoS::utility)
                ->after(delay, std::move(work));
        });
    return *pool;
}

std::shared_ptr<NamespaceEngine> EnginePool::engine(const DomainEngine::OpenArgs& args, const OpenEngine& open) {
    Key key = Key::of(args);
    std::optional<Parked> entry;
    {
        std::lock_guard guard(lock_);
        auto it = parked_.find(key.namespace_);
        if (it != parked_.end()) {
            // Taken out whether or not it matches, so two callers can't get the same engine.
            entry = std::move(it->second);
            parked_.erase(it);
        }
    }
    // An engine aged exactly maxAge is refused here and dropped by sweep, so the two limits agree.
    if (entry && entry->key == key && now_() - entry->at < maxAge_) {
        auto engine = std::move(entry->engine);
        if (args.accessToken) {
            try {
                engine->setToken(args.accessToken->accessToken, args.accessToken->expiresAt);
            } catch (...) {
                // A refused token leaves the engine with its own; its next request re-authenticates.
            }
        }
        return engine;
    }
    entry.reset();  // a stale or foreign engine closes here, outside the lock

    // Runs without the lock, so a slow open doesn't block other callers; if it throws, nothing has
    // been recorded.
    auto engine = open(args);
    std::lock_guard guard(lock_);
    std::erase_if(opened_, [](const Opened& o) { return o.engine.expired(); });
    opened_.push_back(Opened{std::move(key), engine});
    return engine;
}

void EnginePool::park(const std::shared_ptr<NamespaceEngine>& engine) {
    std::optional<Parked> replaced;
    {
        std::lock_guard guard(lock_);
        for (const auto& o : opened_) {
            // Compared by owner, without taking a reference that could turn out to be the last one here.
            bool same = !o.engine.owner_before(engine) && !engine.owner_before(o.engine);
            // A null engine has the same owner as an empty weak reference; expired() rules that
            // match out.
            if (same && !o.engine.expired()) {
                Parked entry{o.key, engine, now_()};
                auto it = parked_.find(o.key.namespace_);
                if (it != parked_.end()) {
                    replaced = std::move(it->second);
                    it->second = std::move(entry);
                } else {
                    parked_.emplace(o.key.namespace_, std::move(entry));
                }
                break;
            }
        }
    }
    replaced.reset();
    std::weak_ptr<EnginePool> weak = weak_from_this();
    // Called after the lock is released, since a schedule that ran the work at once would lock
    // again in sweep. The weak reference keeps a pending sweep from prolonging the pool's life.
    schedule_(maxAge_, [weak] {
        if (auto pool = weak.lock()) pool->sweep();
    });
}

void EnginePool::sweep() {
    std::vector<Parked> expired;
    {
        std::lock_guard guard(lock_);
        Date now = now_();
        // The age is checked anew because the entry may have been replaced since the sweep was
        // scheduled. With 600 s, an engine parked at 0 and again at 100 is 500 s old at the first
        // sweep and stays until the second.
        for (auto it = parked_.begin(); it != parked_.end();) {
            if (now - it->second.at >= maxAge_) {
                expired.push_back(std::move(it->second));
                it = parked_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // expired goes here, outside the lock
}

std::size_t EnginePool::parkedCount() const {
    std::lock_guard guard(lock_);
    return parked_.size();
}

}  // namespace vellumar::kit
