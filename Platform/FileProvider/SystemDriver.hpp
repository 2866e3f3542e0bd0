#pragma once
// The File Provider system of one domain driven by paths, as its file system would drive it, without mounting
// anything: for tests of extensions and of the system core.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileProvider/System.hpp"

namespace platform::fileprovider::testing {

class SystemDriver {
public:
    // Starts the system (its first enumeration included) and waits until it is idle.
    SystemDriver(std::filesystem::path folder, std::shared_ptr<Extension> extension);

    System& system() { return system_; }
    // Signals the enumerator and waits until the changes are applied.
    void sync();

    // Paths are relative to the domain's root ("" is the root), "/"-separated. Unknown paths fail with
    // noSuchItem; the other errors are the extension's.
    std::optional<StoredItem> itemAt(const std::string& path);
    std::vector<std::string> list(const std::string& path);
    std::string read(const std::string& path);
    // Creates the file, or replaces its content.
    StoredItem write(const std::string& path, std::string_view bytes);
    StoredItem mkdir(const std::string& path);
    StoredItem rename(const std::string& from, const std::string& to);
    void remove(const std::string& path);

private:
    StoredItem existing(const std::string& path);
    std::pair<ItemIdentifier, std::string> parentAndName(const std::string& path);

    System system_;
};

}  // namespace platform::fileprovider::testing
