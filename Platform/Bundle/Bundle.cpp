/*
 * Wraps one folder and the JSON object read from it, and answers typed lookups from memory. The
 * info file is read once, in load(), so later edits on disk go unseen by an existing bundle.
 * main() keeps one process-wide bundle in a lazily filled slot, which it shares with
 * overrideMain() under one mutex. Resource lookups, by contrast, check the disk on each call.
 */
#include "Platform/Bundle/Bundle.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Files/SharedFile.hpp"

namespace platform::bundle {

namespace fs = std::filesystem;

Bundle::Bundle(fs::path folder, nlohmann::json info)
    : folder_(std::move(folder)), info_(info.is_object() ? std::move(info) : nlohmann::json::object()) {}

Bundle Bundle::load(const fs::path& folder) {
    nlohmann::json info = nlohmann::json::object();
    try {
        // With exceptions turned off, malformed text yields a discarded value; that is not an
        // object, so the constructor replaces it with {}.
        if (auto bytes = files::readFile(folder / infoFileName)) info = nlohmann::json::parse(*bytes, nullptr, false);
    } catch (const files::FileError&) {
    }
    return Bundle(folder, std::move(info));
}

namespace {
std::mutex mainMutex;
std::unique_ptr<Bundle>& mainSlot() {
    // Allocated and never freed, so references from main() stay valid while static objects are
    // destroyed at exit.
    static auto* slot = new std::unique_ptr<Bundle>();
    return *slot;
}
}  // namespace

const Bundle& Bundle::main() {
    std::lock_guard lock(mainMutex);
    auto& slot = mainSlot();
    if (!slot) slot = std::make_unique<Bundle>(load(executableFolder()));
    return *slot;
}

void Bundle::overrideMain(Bundle bundle) {
    std::lock_guard lock(mainMutex);
    // The old bundle is kept alive: callers may still hold references to it.
    static auto* retired = new std::vector<std::unique_ptr<Bundle>>();
    // Only the pointer moves; the bundle keeps its address, which is what earlier references
    // depend on.
    if (mainSlot()) retired->push_back(std::move(mainSlot()));
    mainSlot() = std::make_unique<Bundle>(std::move(bundle));
}

fs::path Bundle::executableFolder() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::current_path() : exe.parent_path();
}

std::optional<fs::path> Bundle::resource(std::string_view name, std::string_view subfolder) const {
    fs::path p = resourcesPath();
    if (!subfolder.empty()) p /= fs::path(subfolder);
    p /= fs::path(name);
    std::error_code error;
    // The error_code form turns a failed check into none rather than an exception.
    if (!fs::exists(p, error)) return std::nullopt;
    return p;
}

std::string Bundle::identifier() const { return string("CFBundleIdentifier").value_or(""); }

std::optional<nlohmann::json> Bundle::object(std::string_view key) const {
    auto it = info_.find(key);
    if (it == info_.end()) return std::nullopt;
    return *it;
}

std::optional<std::string> Bundle::string(std::string_view key) const {
    auto it = info_.find(key);
    if (it == info_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> Bundle::boolean(std::string_view key) const {
    auto it = info_.find(key);
    if (it == info_.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<std::int64_t> Bundle::integer(std::string_view key) const {
    auto it = info_.find(key);
    if (it == info_.end() || !(it->is_number_integer() || it->is_number_unsigned())) return std::nullopt;
    // Unsigned values above the signed range are refused instead of wrapping: 9223372036854775807
    // is returned, 9223372036854775808 gives none.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
}

}  // namespace platform::bundle
