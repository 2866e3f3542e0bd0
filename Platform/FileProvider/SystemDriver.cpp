/*
 * Resolves slash-separated paths to item identifiers one component at a time, then hands those
 * identifiers to the wrapped system. itemAt does the walk; existing turns a miss into an
 * exception, and parentAndName uses existing for the folder that will hold a new or moved item.
 * Nothing is cached between calls, so a path is resolved afresh against the system's current
 * state.
 */
#include "Platform/FileProvider/SystemDriver.hpp"

#include "Platform/Files/SharedFile.hpp"
#include "Platform/FileProvider/ProviderError.hpp"

namespace platform::fileprovider::testing {

SystemDriver::SystemDriver(std::filesystem::path folder, std::shared_ptr<Extension> extension)
    : system_(std::move(folder), std::move(extension)) {
    system_.start();
    system_.waitUntilIdle();
}

void SystemDriver::sync() {
    system_.signal();
    system_.waitUntilIdle();
}

std::optional<StoredItem> SystemDriver::itemAt(const std::string& path) {
    // The root is built here, not looked up, so for "" the caller gets an item with just its
    // identifier and type filled in.
    StoredItem current;
    current.identifier = rootContainer;
    current.type = ContentType::folder().identifier();
    std::size_t start = 0;
    while (start < path.size()) {
        // For "a/bc" the first pass has start 0 and end 1 and looks up "a"; the next has start 2
        // and end 4 and looks up "bc". The min turns npos into the path's length for the last
        // component.
        const std::size_t end = std::min(path.find('/', start), path.size());
        auto next = system_.lookup(current.identifier, path.substr(start, end - start));
        if (!next) return std::nullopt;
        current = *next;
        start = end + 1;
    }
    return current;
}

StoredItem SystemDriver::existing(const std::string& path) {
    auto item = itemAt(path);
    if (!item) throw ProviderError::fileProvider(ProviderError::noSuchItem, "no item at \"" + path + "\"");
    return *item;
}

std::pair<ItemIdentifier, std::string> SystemDriver::parentAndName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // Without a slash the parent is the root; "a/b/c" gives the identifier of "a/b" and the name
    // "c", and throws if "a/b" is missing.
    if (slash == std::string::npos) return {rootContainer, path};
    return {existing(path.substr(0, slash)).identifier, path.substr(slash + 1)};
}

std::vector<std::string> SystemDriver::list(const std::string& path) {
    std::vector<std::string> names;
    for (const StoredItem& item : system_.children(existing(path).identifier)) names.push_back(item.name);
    return names;
}

std::string SystemDriver::read(const std::string& path) {
    return files::readFile(system_.contents(existing(path).identifier)).value_or("");
}

StoredItem SystemDriver::write(const std::string& path, std::string_view bytes) {
    const auto staged = system_.stagingFile();
    files::writeAtomically(staged, bytes, 0600);
    // An existing item is written through its identifier and so keeps it; only an unknown path
    // needs its parent resolved and a new item created.
    if (auto item = itemAt(path)) return system_.write(item->identifier, staged);
    auto [parent, name] = parentAndName(path);
    return system_.create(parent, name, false, staged);
}

StoredItem SystemDriver::mkdir(const std::string& path) {
    auto [parent, name] = parentAndName(path);
    return system_.create(parent, name, true, std::nullopt);
}

StoredItem SystemDriver::rename(const std::string& from, const std::string& to) {
    const StoredItem item = existing(from);
    auto [parent, name] = parentAndName(to);
    return system_.move(item.identifier, parent, name);
}

void SystemDriver::remove(const std::string& path) { system_.remove(existing(path).identifier); }

}  // namespace platform::fileprovider::testing
