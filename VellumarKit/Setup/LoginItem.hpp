#pragma once
// The application's login item: registered once on the first launch, carried across a rename of the bundle,
// toggled by the user, with the last registration error remembered for the menu line. It reaches the system
// and the stored settings only through the two interfaces below.

#include <optional>
#include <string>
#include <string_view>

namespace vellumar::kit {

enum class LoginItemStatus { enabled, notRegistered, requiresApproval, notFound };

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual LoginItemStatus status() const = 0;
    // Both throw the system's error (std::exception; its what() is the description).
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

class LoginItemStore {
public:
    virtual ~LoginItemStore() = default;
    virtual std::optional<std::string> string(std::string_view key) const = 0;
    // Stores the text, or removes the key when given none.
    virtual void set(const std::optional<std::string>& value, std::string_view key) = 0;
};

class LoginItem {
public:
    static constexpr std::string_view attemptedKey = "loginItem.attempted";
    static constexpr std::string_view renamedKey = "loginItem.renamed";
    static constexpr std::string_view errorKey = "loginItem.error";

    // Both must outlive the controller.
    LoginItem(LoginItemService& service, LoginItemStore& store) : service_(service), store_(store) {}

    bool isOn() const;
    bool needsApproval() const;
    std::optional<std::string> lastError() const;

    // At every start: registers after a rename, or once on the very first launch.
    void launched();
    // Before the bundle's name changes: an enabled item is unregistered and marked for registering again.
    void prepareForRename();
    // After a failed rename: the item unregistered for it is registered again.
    void renameFailed();
    void toggle();

    std::string menuLine() const;
    std::string toggleTitle() const;

private:
    enum class Operation { registerItem, unregisterItem };
    void attempt(Operation operation);

    LoginItemService& service_;
    LoginItemStore& store_;
};

}  // namespace vellumar::kit
