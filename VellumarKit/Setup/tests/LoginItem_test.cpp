/*
 * Checks when the app registers itself to start at login and what its menu says about it.
 * LoginItem acts on a service and remembers flags in a store; both are replaced by in-memory
 * fakes, which the fixture builds anew for each test. The tests set the service's status or a
 * stored flag, call LoginItem, then compare the recorded calls and the stored values.
 */
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Log/Logger.hpp"
#include "VellumarKit/Setup/LoginItem.hpp"

using namespace vellumar::kit;

namespace {

// Records a call before it may fail, and changes the status only on success, so after a failed
// register the item still reads as it did before.
class FakeService : public LoginItemService {
public:
    LoginItemStatus current = LoginItemStatus::notRegistered;
    // While set, both register and unregister throw with this text; it stays in force until reset.
    std::optional<std::string> failWith;
    std::vector<std::string> calls;

    LoginItemStatus status() const override { return current; }
    void registerItem() override {
        calls.push_back("register");
        if (failWith) throw std::runtime_error(*failWith);
        current = LoginItemStatus::enabled;
    }
    void unregisterItem() override {
        calls.push_back("unregister");
        if (failWith) throw std::runtime_error(*failWith);
        current = LoginItemStatus::notRegistered;
    }
};

class MemoryStore : public LoginItemStore {
public:
    // The transparent comparator lets `find` take a string_view without building a string.
    std::map<std::string, std::string, std::less<>> values;
    std::optional<std::string> string(std::string_view key) const override {
        auto found = values.find(key);
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
    void set(const std::optional<std::string>& value, std::string_view key) override {
        if (value) {
            values.insert_or_assign(std::string(key), *value);
        } else {
            // Storing nullopt deletes the key, so a cleared flag leaves the map empty instead of
            // holding an empty value.
            values.erase(std::string(key));
        }
    }
};

using Calls = std::vector<std::string>;
using Values = std::map<std::string, std::string, std::less<>>;

// `item` is built from the two fakes, so it has to be declared after them.
struct LoginItemTest : ::testing::Test {
    FakeService service;
    MemoryStore store;
    LoginItem item{service, store};
};

}  // namespace

// The stored "attempted" flag, not the current status, decides about registering. Without it, the
// second launch would turn on again what the user had switched off.
TEST_F(LoginItemTest, FirstLaunchRegistersOnceOnly) {
    item.launched();
    EXPECT_EQ(store.values, (Values{{"loginItem.attempted", "1"}}));
    EXPECT_EQ(service.calls, Calls{"register"});
    service.current = LoginItemStatus::notRegistered;  // the user turned it off
    item.launched();
    EXPECT_EQ(service.calls, Calls{"register"});
}

// The rename flag leads to a registration and is used up by it: afterwards only "attempted" is
// left.
TEST_F(LoginItemTest, LaunchAfterRenameRegistersAgain) {
    store.values = {{"loginItem.renamed", "1"}};
    item.launched();
    EXPECT_EQ(store.values, (Values{{"loginItem.attempted", "1"}}));
    EXPECT_EQ(service.calls, Calls{"register"});
}

// Only an enabled item is unregistered and flagged, so a rename can't switch on an item that was
// off. If the rename fails, the flag leads to one register call and is cleared, which makes a
// second `renameFailed` do nothing.
TEST_F(LoginItemTest, RenameUnregistersOnlyAnEnabledItem) {
    for (auto status : {LoginItemStatus::requiresApproval, LoginItemStatus::notRegistered, LoginItemStatus::notFound}) {
        service.current = status;
        item.prepareForRename();
        EXPECT_TRUE(store.values.empty());
        EXPECT_TRUE(service.calls.empty());
    }
    service.current = LoginItemStatus::enabled;
    item.prepareForRename();
    EXPECT_EQ(store.values, (Values{{"loginItem.renamed", "1"}}));
    EXPECT_EQ(service.calls, Calls{"unregister"});

    item.renameFailed();
    EXPECT_TRUE(store.values.empty());
    EXPECT_EQ(service.calls, (Calls{"unregister", "register"}));
    item.renameFailed();  // flag gone: nothing more
    EXPECT_EQ(service.calls, (Calls{"unregister", "register"}));
}

TEST_F(LoginItemTest, FailureIsStoredShownAndClearedByTheNextSuccess) {
    platform::log::CaptureLogs logs;
    service.failWith = "Operation not permitted";
    item.toggle();
    EXPECT_EQ(item.lastError(), "couldn't register: Operation not permitted");
    EXPECT_EQ(item.menuLine(), "Starts at login: off (couldn't register: Operation not permitted)");
    EXPECT_EQ(logs->messages("login-item"), Calls{"login item: couldn't register: Operation not permitted"});

    // The failed toggle left the status at notRegistered, so this one registers again, and its
    // success clears the stored error from the menu line.
    service.failWith.reset();
    item.toggle();
    EXPECT_EQ(item.lastError(), std::nullopt);
    EXPECT_EQ(item.menuLine(), "Starts at login: on");
    EXPECT_EQ(logs->messages("login-item").back(), "login item: register succeeded");
}

TEST_F(LoginItemTest, ToggleMenuLineAndTitlePerStatus) {
    struct Case {
        LoginItemStatus status;
        const char* call;
        const char* line;
        const char* title;
        bool on, approval;
    };
    // Waiting for approval counts as not on, so toggling registers again instead of unregistering.
    // A status of notFound reads and acts just like notRegistered.
    const std::vector<Case> cases{
        {LoginItemStatus::enabled, "unregister", "Starts at login: on", "Don't start at login", true, false},
        {LoginItemStatus::notRegistered, "register", "Starts at login: off", "Start at login", false, false},
        {LoginItemStatus::requiresApproval, "register",
         "Starts at login: needs approval in System Settings \u2192 Login Items", "Start at login", false, true},
        {LoginItemStatus::notFound, "register", "Starts at login: off", "Start at login", false, false},
    };
    for (const Case& c : cases) {
        // Set for each case because the previous toggle moved the fake to another status.
        service.current = c.status;
        service.calls.clear();
        EXPECT_EQ(item.menuLine(), c.line);
        EXPECT_EQ(item.toggleTitle(), c.title);
        EXPECT_EQ(item.isOn(), c.on);
        EXPECT_EQ(item.needsApproval(), c.approval);
        item.toggle();
        EXPECT_EQ(service.calls, Calls{c.call});
    }
}
