#pragma once
// The application's one model of the AI-account pools, on the main queue. It keeps `snapshot` current by
// asking the shown provider's router every 4 s (the vl tool's "accounts ls" when no router answers), offers
// one operation per user command (router first, the tool's matching command when no router answers), runs the
// tool's add-account, sign-in-again, set-up and link commands, and posts a notification for each event of the
// notification diff. Socket exchanges and tool runs block, so they run on a global queue while a main-queue
// task awaits them; only their results touch the store.
//
// Polls are single-flight: a refresh while one is in flight marks one more, run when it ends. Every snapshot
// source takes a number (polls and actions when they start, the add, sign-in-again and set-up runs when
// their tool has exited); a snapshot whose number is not above the last applied one is dropped, so a late
// answer never undoes a newer one.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Bundle/Bundle.hpp"
#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Dispatch/Task.hpp"
#include "Platform/Notify/Notify.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/UI/Node.hpp"
#include "Platform/UI/Observable.hpp"
#include "VellumarKit/Pools/BrowserProfile.hpp"
#include "VellumarKit/Pools/PoolModels.hpp"
#include "VellumarKit/Pools/PoolNotificationDiff.hpp"
#include "VellumarKit/Pools/PoolProcess.hpp"
#include "VellumarKit/Pools/PoolSocketClient.hpp"

namespace vellumar::kit {

// The colour names offered when an account is added or renamed.
inline constexpr std::array<std::string_view, 6> poolColorChoices{"blue", "emerald", "violet", "amber", "rose", "cyan"};
// The display colour of an account's colour name, in any letter case; the accent colour for any other name.
platform::ui::Color poolColor(std::string_view name);
// The accounts by ascending priority; accounts of equal priority keep their order.
std::vector<PoolAccountSnapshot> priorityOrder(const std::vector<PoolAccountSnapshot>& accounts);

class PoolStore {
public:
    using CLIPathProvider = std::function<std::optional<std::string>()>;
    // Clears the pasteboard, then puts the text on it.
    using PasteboardWriter = std::function<void(const std::string&)>;

    // environment: the process's, given to the tool (with HOME set to realHome) and searched for it.
    // configHome: the XDG config folder under which the browsers keep their profiles. notifications may be
    // null (nothing is posted). Detects the browser profiles and sets the notification categories.
    PoolStore(platform::dispatch::Dispatcher& dispatcher, CLIPathProvider cliPathProvider,
              platform::process::Environment environment, std::string realHome, std::filesystem::path configHome,
              platform::bundle::Bundle bundle, std::shared_ptr<platform::notify::NotificationCenter> notifications,
              PasteboardWriter pasteboard);
    ~PoolStore();
    PoolStore(const PoolStore&) = delete;
    PoolStore& operator=(const PoolStore&) = delete;

    platform::ui::Observable observable;
    platform::ui::Published<PoolProvider> provider{observable, PoolProvider::claude};
    platform::ui::Published<PoolSnapshot> snapshot{observable, PoolSnapshot::empty(PoolProvider::claude)};
    platform::ui::Published<std::vector<BrowserProfile>> browserProfiles{observable, {}};
    platform::ui::Published<bool> busy{observable, false};
    platform::ui::Published<std::optional<std::string>> errorMessage{observable, std::nullopt};
    platform::ui::Published<bool> copiedLink{observable, false};
    platform::ui::Published<bool> showOnboarding{observable, false};
    platform::ui::Published<bool> showAddAccount{observable, false};
    platform::ui::Published<bool> addAccountWaiting{observable, false};
    platform::ui::Published<bool> addAccountUsedClipboard{observable, false};
    platform::ui::Published<std::optional<std::string>> addAccountError{observable, std::nullopt};
    platform::ui::Published<std::optional<std::string>> addAccountDuplicateHint{observable, std::nullopt};
    platform::ui::Published<std::optional<PoolAccountSnapshot>> reauthTarget{observable, std::nullopt};
    platform::ui::Published<bool> reauthWaiting{observable, false};
    platform::ui::Published<bool> reauthUsedClipboard{observable, false};
    platform::ui::Published<std::optional<std::string>> reauthError{observable, std::nullopt};

    // --- polling ---
    // Replaces an old poll timer with a repeating 4 s one and refreshes at once.
    void start();
    // Asks for the shown provider's snapshot (or marks one more poll when one is in flight).
    void refresh();
    // Cancels the poll timer when there is one, and a poll marked to follow the one in flight.
    void stopPolling();
    bool polling() const { return static_cast<bool>(pollTimer_); }
    // Diffs the snapshot against the previous one, stores and publishes it, and posts the events.
    void apply(const PoolSnapshot& snapshot);

    // --- actions: the router request, or the tool's command when no router answers ---
    void perform(PoolSocketClient::Request request, std::vector<std::string> fallback);
    void setAccountState(const std::string& accountId, PoolAccountState state);
    void setUseForInference(const std::string& accountId, bool enabled);
    void setPolicy(PoolRoutingPolicy policy, std::optional<std::uint8_t> softThreshold);
    void switchSession(const std::string& sessionId, const std::optional<std::string>& accountId);
    void renameAccount(const std::string& accountId, const std::string& label, const std::string& color);
    // Exchanges the account with the one `offset` places away in priority order; nothing when either is missing.
    void moveAccount(const std::string& accountId, int offset);
    void removeAccount(const std::string& accountId);
    void setExposeLegacyEnvs(bool enabled);

    // --- sign-in, set-up and link flows ---
    void beginAddAccount();
    void addAccount(const std::optional<std::string>& name, const std::string& color, bool incognito,
                    const std::optional<std::string>& browserId, const std::optional<BrowserProfile>& profile,
                    bool printLink);
    void cancelAddAccount();
    void beginReauth(const PoolAccountSnapshot& account);
    void reauthenticate(const std::string& accountId, bool incognito, const std::optional<std::string>& browserId,
                        const std::optional<BrowserProfile>& profile, bool printLink);
    void cancelReauth();
    void runSetup(const std::string& workspace);
    void copyRemoteControlLink();

    // --- notifications ---
    void registerNotificationCategories();
    void postNotification(const PoolNotificationEvent& event);

    // --- the tool and the router (these block; any thread) ---
    // Resources/cli/vl of the bundle, when it is there.
    std::optional<std::string> bundledCLIPath() const;
    // Runs "accounts" with the arguments: the preferred tool, the bundle's, then the search folders' copies;
    // its standard output. Throws what the resolver throws.
    std::string runAccounts(const std::vector<std::string>& args, const std::optional<std::string>& preferredCLI,
                            const std::shared_ptr<PoolProcessHandle>& handle) const;
    PoolSnapshot fetchSnapshot(PoolProvider provider, const std::optional<std::string>& preferredCLI) const;
    PoolSnapshot executeAction(const PoolSocketClient::Request& request, const std::vector<std::string>& fallback,
                               PoolProvider provider, const std::optional<std::string>& preferredCLI) const;

    // The dispatcher's wall clock in whole Unix seconds: the time of the views and the diff.
    std::uint64_t now() const;
    // Whether a poll, an action, a flow or a link reset that the store started is still running.
    bool hasWorkInFlight() const { return inFlight_ > 0; }

    // The tool's arguments of the two sign-in flows (after "accounts").
    static std::vector<std::string> addAccountArguments(PoolProvider provider, const std::optional<std::string>& name,
                                                        const std::string& color, bool incognito,
                                                        const std::optional<std::string>& browserId,
                                                        const std::optional<BrowserProfile>& profile, bool printLink);
    static std::vector<std::string> reauthArguments(PoolProvider provider, const std::string& accountId, bool incognito,
                                                    const std::optional<std::string>& browserId,
                                                    const std::optional<BrowserProfile>& profile, bool printLink);

    struct Tools;  // what the blocking work needs; shared with it
    struct Numbered;

private:
    using Weak = std::weak_ptr<PoolStore*>;
    using Task = platform::dispatch::Task<void>;

    // What a task takes along: the store (weakly), the blocking work's tools and the queue it runs on.
    struct Context {
        Weak store;
        std::shared_ptr<Tools> tools;
        platform::dispatch::QueuePtr worker;
    };
    Context context() const;
    // Runs the task on the main queue, counted in hasWorkInFlight.
    void launch(Task task);
    static Task counted(Weak weak, Task body);
    // Applies the snapshot when its number is above the last applied one.
    void apply(const PoolSnapshot& snapshot, std::uint64_t number);
    std::uint64_t takeNumber();
    void rediscoverBrowsers();
    void copied(const std::string& link);

    static Task poll(Context context, std::uint64_t number, PoolProvider provider, std::optional<std::string> cli);
    static Task act(Context context, std::uint64_t number, PoolSocketClient::Request request, std::vector<std::string> fallback,
                    PoolProvider provider, std::optional<std::string> cli);
    static Task signIn(Context context, bool reauth, std::int64_t generation, std::vector<std::string> args,
                       std::optional<std::string> cli, std::shared_ptr<PoolProcessHandle> handle);
    static Task setup(Context context, std::vector<std::string> args, std::optional<std::string> cli);
    static Task link(Context context, std::vector<std::string> args, std::optional<std::string> cli);
    static Task resetCopiedLink(Weak weak);

    void finishAddAccount(std::int64_t generation);
    void finishReauth(std::int64_t generation);

    platform::dispatch::Dispatcher& dispatcher_;
    platform::dispatch::QueuePtr main_;
    CLIPathProvider cliPathProvider_;
    std::filesystem::path configHome_;
    std::shared_ptr<platform::notify::NotificationCenter> notifications_;
    PasteboardWriter pasteboard_;
    std::shared_ptr<Tools> tools_;

    std::optional<PoolSnapshot> previousSnapshot_;
    platform::dispatch::Cancellable pollTimer_;
    std::shared_ptr<PoolProcessHandle> addAccountHandle_;
    std::int64_t addAccountGeneration_ = 0;
    std::shared_ptr<PoolProcessHandle> reauthHandle_;
    std::int64_t reauthGeneration_ = 0;

    bool pollInFlight_ = false;
    bool pollAgain_ = false;
    std::uint64_t lastApplied_ = 0;
    int inFlight_ = 0;
    platform::dispatch::CancellationToken lifetime_;  // cancelled when the store goes: ends the link resets' sleeps
    std::shared_ptr<PoolStore*> self_ = std::make_shared<PoolStore*>(this);  // held weakly by queued work
};

}  // namespace vellumar::kit
