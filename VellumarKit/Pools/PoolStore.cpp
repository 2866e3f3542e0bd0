#include "VellumarKit/Pools/PoolStore.hpp"

#include <chrono>

namespace vellumar::kit {

PoolStore::PoolStore(platform::dispatch::QueuePtr main, CLIPathProvider cliPathProvider)
    : main_(std::move(main)), cliPathProvider_(std::move(cliPathProvider)) {}

PoolStore::~PoolStore() { stopPolling(); }

void PoolStore::start() {
    stopPolling();
    std::weak_ptr<PoolStore*> weak = self_;
    pollTimer_ = main_->every(std::chrono::seconds(4), [weak] {
        if (auto self = weak.lock()) (*self)->refresh();
    });
    refresh();
}

void PoolStore::refresh() {
    std::weak_ptr<PoolStore*> weak = self_;
    main_->async([weak] {
        if (auto self = weak.lock()) (*self)->lastCLIPath_ = (*self)->cliPathProvider_();
    });
}

void PoolStore::stopPolling() {
    pollTimer_.cancel();
    pollTimer_ = {};
}

}  // namespace vellumar::kit
