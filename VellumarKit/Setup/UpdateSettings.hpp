#pragma once
// Whether updates may run at all, decided once at launch from the bundle's information dictionary: only a
// release build with the built-in feed and a usable update key turns them on. Also the schedule settings that
// differ from what the product expects, and the update state the menu shows.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumar::kit {

class UpdateStatus {
public:
    enum class Kind { off, ready, idle };

    static UpdateStatus off(std::string reason) { return {Kind::off, std::move(reason)}; }
    static UpdateStatus ready(std::string version) { return {Kind::ready, std::move(version)}; }
    static UpdateStatus idle() { return {Kind::idle, {}}; }

    Kind kind() const { return kind_; }
    // The reason for off, the display version for ready, empty for idle.
    const std::string& text() const { return text_; }

    // The reason; "Vellumar <version> is ready. It installs when Vellumar quits."; none when idle.
    std::optional<std::string> note() const;
    // "Restart to Update" when ready.
    std::optional<std::string> installTitle() const;
    // ready becomes idle; off and idle stay as they are.
    UpdateStatus aborted() const;
    bool canCheck(bool updaterAllows) const;

    bool operator==(const UpdateStatus&) const = default;

private:
    UpdateStatus(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

struct UpdateSettings {
    UpdateStatus status = UpdateStatus::idle();  // off or idle
    std::vector<std::string> problems;           // schedule settings that differ from the expected ones

    explicit UpdateSettings(const nlohmann::json& info);

    // Standard Base64 of exactly 32 bytes.
    static bool validPublicKey(const std::string& text);
    // The product's feed: https://<update host>/macos/appcast.xml, or the address the environment variable
    // VL_UPDATE_FEED_URL gives. A bundle must carry the same address for updates to run, and what the feed
    // offers is checked with the bundle's own key either way.
    static std::string feed();
    static constexpr const char* feedVariable = "VL_UPDATE_FEED_URL";
};

}  // namespace vellumar::kit
