#pragma once
// The login item as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<application identifier>.desktop,
// whose Exec line starts the running executable. Also the Exec-line quoting and parsing of desktop entries.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VellumarKit/Setup/LoginItem.hpp"

namespace vellumar::app {

struct DesktopExec {
    // The Exec value that starts exactly this program: the path in double quotes with '"', '`', '$' and '\'
    // escaped and '%' doubled, then escaped as a desktop-entry string value.
    static std::string quote(const std::filesystem::path& program);
    // The argument vector of an Exec value as a desktop reads it (string escapes first, then quoting; field
    // codes such as %f are dropped, %% is '%'). None when the quoting is broken.
    static std::optional<std::vector<std::string>> arguments(std::string_view value);
};

class MainAppLoginService final : public kit::LoginItemService {
public:
    // The entry of the application identifier in <configHome>/autostart/, starting `program`. Defaults: the
    // user's XDG config folder, the bundle's identifier and the running executable.
    explicit MainAppLoginService(std::optional<std::filesystem::path> configHome = std::nullopt,
                                 std::optional<std::string> identifier = std::nullopt,
                                 std::optional<std::filesystem::path> program = std::nullopt);

    const std::filesystem::path& entry() const { return entry_; }

    // enabled: the entry exists, is not switched off (Hidden=true, X-GNOME-Autostart-enabled=false) and starts
    // an existing executable; notFound: it names a program that no longer exists; else notRegistered.
    kit::LoginItemStatus status() const override;
    // Writes the entry through a temporary file and a rename. Throws platform::files::FileError.
    void registerItem() override;
    // Removes the entry (an absent one is success). Throws platform::files::FileError.
    void unregisterItem() override;

private:
    std::filesystem::path entry_;
    std::filesystem::path program_;
};

}  // namespace vellumar::app
