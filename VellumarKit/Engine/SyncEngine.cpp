/*
 * Wraps the engine's C calls so that callers see typed results and exceptions. An operation passes
 * an error slot to the call and hands the outcome to query, which decodes returned JSON, or to
 * action, which checks a success flag; both release the strings the engine returned. Reports
 * travel the other way: start gives the engine a ReportBox, and reportCallback decodes each report
 * and calls the handler in that box. While the handler runs, the thread-local delivering names the
 * engine, which lets the deleter set up in open see that it must not close that engine on this
 * thread.
 */
#include "VellumarKit/Engine/SyncEngine.hpp"

#include "Platform/Dispatch/SystemDispatcher.hpp"

namespace vellumar::kit {

namespace {

// The engine whose report the calling thread is delivering, if any.
thread_local const SyncEngine* delivering = nullptr;

// A string returned by the engine, released once when this goes.
class EngineString {
public:
    // Takes over the text, which may be null; nothing is released then. The interface is held by
    // reference and must outlive this object.
    EngineString(EngineInterface& api, char* text) : api_(api), text_(text) {}
    ~EngineString() {
        if (text_) api_.stringFree(text_);
    }
    EngineString(const EngineString&) = delete;
    EngineString& operator=(const EngineString&) = delete;
    std::string copy() const { return text_ ? std::string(text_) : std::string(); }
    // The text where the engine keeps it, valid while this lives (a listing of every item is not copied).
    std::string_view view() const { return text_ ? std::string_view(text_) : std::string_view(); }
    explicit operator bool() const { return text_ != nullptr; }

private:
    EngineInterface& api_;
    char* text_;
};

// The message is copied into the exception before the engine's text is released during unwinding.
// A null error gives the "unknown" text.
[[noreturn]] void throwEngineError(EngineInterface& api, char* error) {
    EngineString text(api, error);
    if (text) throw SyncEngineError(text.copy());
    throw SyncEngineError(SyncEngineError::unknown);
}

}  // namespace

// What the engine gets as its context pointer. It lives on the heap so that its address stays the
// same when ownership moves from start into context_.
struct SyncEngine::ReportBox {
    ReportHandler onReport;
    const SyncEngine* owner;
};

// Takes over an open handle; the destructor closes it.
SyncEngine::SyncEngine(std::shared_ptr<EngineInterface> api, VlEngine* handle) : api_(std::move(api)), handle_(handle) {}

SyncEngine::~SyncEngine() {
    api_->close(handle_);  // ends a running sync thread first
    context_.reset();      // so no report can reach a released box
}

SyncEngine::Ptr SyncEngine::open(const std::string& apiURL, const std::string& cliToken,
                                 const std::filesystem::path& root, const std::filesystem::path& stateDir,
                                 const std::string& namespace_, const std::string& userLabel,
                                 const std::string& deviceName, bool onDemand,
                                 const std::optional<HandedToken>& accessToken, Options options) {
    auto api = options.api ? options.api : linkedEngineInterface();
    auto releaseQueue = options.releaseQueue
                            ? options.releaseQueue
                            : platform::dispatch::SystemDispatcher::shared().global(platform::dispatch::QoS::utility);
    // Named copies keep the path text alive while the C call reads it through c_str().
    std::string rootPath = root.string(), statePath = stateDir.string();
    const bool flag = onDemand;
    char* error = nullptr;
    // Without a token the call gets a null pointer and expiry 0. The on-demand flag goes by
    // address, so it needs a variable of its own.
    VlEngine* handle = api->open3(apiURL.c_str(), cliToken.c_str(), rootPath.c_str(), statePath.c_str(),
                                  namespace_.c_str(), userLabel.c_str(), deviceName.c_str(), &flag,
                                  accessToken ? accessToken->accessToken.c_str() : nullptr,
                                  accessToken ? accessToken->expiresAt : 0, &error);
    if (!handle) throwEngineError(*api, error);
    // The handle alone decides success; a text that comes along with a valid handle is only
    // released.
    if (error) api->stringFree(error);
    // The deleter keeps the close (which joins the sync thread) off the engine's own sync thread.
    return Ptr(new SyncEngine(std::move(api), handle), [releaseQueue](SyncEngine* engine) {
        // True only on a thread that is inside this engine's report handler. If a handler of
        // engine A drops the last reference to another engine B, B is deleted right here.
        if (delivering == engine) {
            // The handler can return while the queue runs the delete, whose close waits for the
            // sync thread to end. Deleting here would make that thread wait for itself.
            releaseQueue->async([engine] { delete engine; });
        } else {
            delete engine;
        }
    });
}

SyncEngine::Ptr SyncEngine::openOnDemand(const std::string& apiURL, const std::string& cliToken,
                                         const std::filesystem::path& root, const std::filesystem::path& stateDir,
                                         const std::string& namespace_, const std::string& userLabel,
                                         const std::string& deviceName, Options options) {
    return open(apiURL, cliToken, root, stateDir, namespace_, userLabel, deviceName, true, std::nullopt,
                std::move(options));
}

SyncEngine::Ptr SyncEngine::openOnDemand(const DomainEngine::OpenArgs& args, Options options) {
    return open(args.apiURL, args.cliToken, args.root, args.stateDir, args.namespace_, args.userLabel,
                args.deviceName, true, args.accessToken, std::move(options));
}

void SyncEngine::fail(char* error) { throwEngineError(*api_, error); }

// A null result means failure, whatever the error slot holds; with a result, an error text is just
// released. The JSON is decoded from the engine's own buffer, so text must stay alive until decode
// returns. Output that does not decode is reported as a SyncEngineError too, with the unreadable
// prefix.
template <class T>
T SyncEngine::query(char* result, char* error) {
    if (!result) fail(error);
    if (error) api_->stringFree(error);
    EngineString text(*api_, result);
    try {
        return EngineJSON::decode<T>(text.view());
    } catch (const EngineJSON::DecodingError& e) {
        throw SyncEngineError(std::string(SyncEngineError::unreadablePrefix) + e.what());
    }
}

// The counterpart of query for calls that return only a success flag.
void SyncEngine::action(bool ok, char* error) {
    if (!ok) fail(error);
    if (error) api_->stringFree(error);
}

std::vector<EngineItem> SyncEngine::listAll() {
    char* error = nullptr;
    char* result = api_->listAll(handle_, &error);
    return query<std::vector<EngineItem>>(result, error);
}

void SyncEngine::evict(const std::string& path) {
    char* error = nullptr;
    bool ok = api_->evict(handle_, path.c_str(), &error);
    action(ok, error);
}

// Two answers come back: ok tells whether the call worked, evicted whether the file was evicted. A
// call that works but evicts nothing returns false without throwing.
bool SyncEngine::evictUnlessBusy(const std::string& path) {
    char* error = nullptr;
    bool evicted = false;
    bool ok = api_->evictUnlessBusy(handle_, path.c_str(), &evicted, &error);
    action(ok, error);
    return evicted;
}

void SyncEngine::deletePlaceholder(const std::string& path) {
    char* error = nullptr;
    bool ok = api_->deletePlaceholder(handle_, path.c_str(), &error);
    action(ok, error);
}

EngineStatus SyncEngine::status() {
    char* error = nullptr;
    char* result = api_->status(handle_, &error);
    return query<EngineStatus>(result, error);
}

std::vector<EngineItem> SyncEngine::list(const std::string& directory) {
    char* error = nullptr;
    char* result = api_->list(handle_, directory.c_str(), &error);
    return query<std::vector<EngineItem>>(result, error);
}

// An absent item has to arrive as JSON text, because query takes a null pointer for a failure.
std::optional<EngineItem> SyncEngine::item(const std::string& fileId) {
    char* error = nullptr;
    char* result = api_->item(handle_, fileId.c_str(), &error);
    return query<std::optional<EngineItem>>(result, error);
}

std::optional<EngineItem> SyncEngine::itemAt(const std::string& path) {
    char* error = nullptr;
    char* result = api_->itemAt(handle_, path.c_str(), &error);
    return query<std::optional<EngineItem>>(result, error);
}

ChangePage SyncEngine::changes(std::uint64_t since) {
    char* error = nullptr;
    char* result = api_->changes(handle_, since, &error);
    return query<ChangePage>(result, error);
}

// The empty progress makes fetchStreaming choose the engine's plain fetch call.
EngineItem SyncEngine::fetch(const std::string& path, const std::filesystem::path& to) {
    return fetchStreaming(path, to, {});
}

EngineItem SyncEngine::fetchStreaming(const std::string& path, const std::filesystem::path& to,
                                      const FetchProgress& progress) {
    std::string dest = to.string();
    char* error = nullptr;
    // The progress must not throw through the engine: a failure of it stops the fetch.
    const auto tell = [](void* ctx, const char* file, std::uint64_t bytes, bool whole) -> bool {
        try {
            return (*static_cast<const FetchProgress*>(ctx))(file, bytes, whole);
        } catch (...) {
            return false;
        }
    };
    // The context parameter is a plain void*, hence the const_cast; tell casts back to const, so
    // the caller's object is not modified. It is passed by address and not copied.
    char* result = progress ? api_->fetchStreaming(handle_, path.c_str(), dest.c_str(), tell,
                                                   const_cast<FetchProgress*>(&progress), &error)
                            : api_->fetch(handle_, path.c_str(), dest.c_str(), &error);
    return query<EngineItem>(result, error);
}

void SyncEngine::materialize(const std::string& path) {
    char* error = nullptr;
    bool ok = api_->materialize(handle_, path.c_str(), &error);
    action(ok, error);
}

void SyncEngine::materializeFrom(const std::string& path, int copy) {
    char* error = nullptr;
    bool ok = api_->materializeFrom(handle_, path.c_str(), copy, &error);
    action(ok, error);
}

EngineReport SyncEngine::runOnce() {
    char* error = nullptr;
    char* result = api_->runOnce(handle_, &error);
    return query<EngineReport>(result, error);
}

std::vector<FileVersion> SyncEngine::versions(const std::string& path) {
    char* error = nullptr;
    char* result = api_->versions(handle_, path.c_str(), &error);
    return query<std::vector<FileVersion>>(result, error);
}

RemoteFile SyncEngine::restore(const std::string& path, std::uint64_t version) {
    char* error = nullptr;
    char* result = api_->restore(handle_, path.c_str(), version, &error);
    return query<RemoteFile>(result, error);
}

// Does not go through action, because a refusal without an error text is an ordinary answer here:
// it returns false, and only a refusal with a text throws.
bool SyncEngine::setToken(const std::string& token, std::int64_t expiresAt) {
    char* error = nullptr;
    bool ok = api_->setToken(handle_, token.c_str(), expiresAt, &error);
    if (!ok && error) fail(error);
    return ok;
}

void SyncEngine::notifyChanges(std::uint64_t seq) { api_->notifyChanges(handle_, seq); }

std::uint64_t SyncEngine::requestPass() { return api_->requestPass(handle_); }

// The box is moved into context_ only after runStart succeeds; on failure the exception frees it
// and context_ stays as it was. A report may arrive before that move, which is fine since the
// callback uses the raw pointer and not context_.
void SyncEngine::start(ReportHandler onReport) {
    std::lock_guard guard(lock_);
    auto box = std::make_unique<ReportBox>(ReportBox{std::move(onReport), this});
    char* error = nullptr;
    if (!api_->runStart(handle_, &SyncEngine::reportCallback, box.get(), &error)) fail(error);
    if (error) api_->stringFree(error);
    context_ = std::move(box);
}

// The box goes only after runStop returns, as a last report may still be using it. lock_ is held
// during that wait, so a report handler must not call start or stop on the same engine.
void SyncEngine::stop() {
    std::lock_guard guard(lock_);
    api_->runStop(handle_);  // returns once the sync thread has ended
    context_.reset();
}

// Runs on the engine's thread. A report that cannot be decoded still reaches the handler, as an
// empty one with its error set, so the pass does not go unnoticed.
void SyncEngine::reportCallback(void* ctx, const char* reportJson) {
    if (!ctx || !reportJson) return;
    auto* box = static_cast<ReportBox*>(ctx);
    EngineReport report;
    try {
        report = EngineJSON::decode<EngineReport>(reportJson);
    } catch (const EngineJSON::DecodingError&) {
        report = EngineReport{};
        report.error = "unreadable report";
    }
    // The earlier value is kept and put back afterwards, so a nested delivery on the same thread
    // does not clear the outer mark. The catch below makes sure the restoring line is reached.
    const SyncEngine* outer = std::exchange(delivering, box->owner);
    try {
        box->onReport(report);
    } catch (...) {
        // A handler's failure must not cross into the engine's C code.
    }
    delivering = outer;
}

}  // namespace vellumar::kit
