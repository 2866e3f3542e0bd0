#include "VellumarKit/Engine/EngineInterface.hpp"

#include <cstdlib>
#include <cstring>

namespace vellumar::kit {

namespace {

// Stands in for the engine's C functions while they are not linked into this build: every open fails.
class UnlinkedEngineInterface final : public EngineInterface {
public:
    VlEngine* open3(const char*, const char*, const char*, const char*, const char*, const char*, const char*,
                    const bool*, const char*, std::int64_t, char** outError) override {
        if (outError) *outError = ::strdup("the engine's C interface is not part of this build");
        return nullptr;
    }
    void close(VlEngine*) override {}
    bool runStart(VlEngine*, VlReportCallback, void*, char**) override { return false; }
    void runStop(VlEngine*) override {}
    std::uint64_t requestPass(VlEngine*) override { return 0; }
    void notifyChanges(VlEngine*, std::uint64_t) override {}
    char* runOnce(VlEngine*, char**) override { return nullptr; }
    char* restore(VlEngine*, const char*, std::uint64_t, char**) override { return nullptr; }
    char* status(VlEngine*, char**) override { return nullptr; }
    char* listAll(VlEngine*, char**) override { return nullptr; }
    char* list(VlEngine*, const char*, char**) override { return nullptr; }
    char* item(VlEngine*, const char*, char**) override { return nullptr; }
    char* changes(VlEngine*, std::uint64_t, char**) override { return nullptr; }
    char* fetch(VlEngine*, const char*, const char*, char**) override { return nullptr; }
    bool materialize(VlEngine*, const char*, char**) override { return false; }
    bool evict(VlEngine*, const char*, char**) override { return false; }
    bool deletePlaceholder(VlEngine*, const char*, char**) override { return false; }
    char* versions(VlEngine*, const char*, char**) override { return nullptr; }
    bool setToken(VlEngine*, const char*, std::int64_t, char**) override { return false; }
    void stringFree(char* text) override { std::free(text); }
};

}  // namespace

std::shared_ptr<EngineInterface> linkedEngineInterface() {
    static const auto api = std::make_shared<UnlinkedEngineInterface>();
    return api;
}

}  // namespace vellumar::kit
