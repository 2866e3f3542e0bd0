/*
 * Holds the observable state of the account pools and refreshes it by polling, by account actions
 * and by runs of the vl tool. Blocking work goes through the shared Tools object on a worker,
 * while coroutines launched on the main queue wait for it and then write the outcome to the store.
 * Snapshots from these sources can arrive out of order, so each carries a number and apply drops
 * one that is not newer than the last applied. Tasks hold the store only weakly and lock it again
 * after waiting; sign-in flows also carry a generation that marks a cancelled run as outdated.
 */
#include "VellumarKit/Pools/PoolStore.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>

#include <nlohmann/json.hpp>

#include "VellumarKit/Account/FileSupport.hpp"
#include "VellumarKit/Pools/PoolCLI.hpp"
#include "VellumarKit/Pools/PoolError.hpp"
#include "VellumarKit/Pools/PoolJson.hpp"
#include "VellumarKit/Runners/RunnerText.hpp"
#include "VellumarKit/Setup/CLIDetector.hpp"

namespace vellumar::kit {

namespace dispatch = platform::dispatch;
namespace notify = platform::notify;
using Request = PoolSocketClient::Request;

// A tool run's snapshot and the number it took when the tool had exited.
struct PoolStore::Numbered {
    PoolSnapshot snapshot;
    std::uint64_t number = 0;
};

// The blocking half of the store. Tasks share ownership of it, so work still running on the worker
// keeps valid data after the store is destroyed. Nothing here writes the environment, home or
// bundle after construction, which lets several runs read them at once; the counter is atomic
// because both sides advance it.
struct PoolStore::Tools {
    Tools(platform::process::Environment environment, std::string realHome, platform::bundle::Bundle bundle)
        : environment(std::move(environment)), realHome(std::move(realHome)), bundle(std::move(bundle)) {}

    platform::process::Environment environment;
    std::string realHome;
    platform::bundle::Bundle bundle;
    // Numbers the snapshot sources; taken on the main queue (polls, actions) and by the blocking work (the
    // tool runs whose snapshot the store applies, as soon as the tool has exited).
    std::atomic<std::uint64_t> sequence{0};

    std::filesystem::path socketURL(PoolProvider provider) const {
        return PoolSocketClient::defaultSocketURL(provider, environment, realHome);
    }

    std::optional<std::string> bundledCLIPath() const {
        auto path = bundle.resource("vl", "cli");
        if (!path) return std::nullopt;
        return path->string();
    }

    std::string runAccounts(const std::vector<std::string>& args, const std::optional<std::string>& preferredCLI,
                            const std::shared_ptr<PoolProcessHandle>& handle) const {
        // HOME is overridden in a copy, so the tool works from the same home that socketURL uses
        // and the shared environment stays unchanged for concurrent runs.
        platform::process::Environment toolEnvironment = environment;
        toolEnvironment["HOME"] = realHome;
        return PoolCLIResolver::runAccounts(args, preferredCLI, bundledCLIPath(),
                                            CLIDetector::candidatePaths(environment, realHome), toolEnvironment, handle,
                                            PoolCLIResolver::timeLimit(args));
    }

    // A run that prints a snapshot, numbered as soon as the tool has exited.
    Numbered numberedRun(const std::vector<std::string>& args, const std::optional<std::string>& preferredCLI,
                         const std::shared_ptr<PoolProcessHandle>& handle) {
        std::string out = runAccounts(args, preferredCLI, handle);
        // Taken before decoding, so the number marks the moment the tool exited. If a poll took 7
        // while a sign-in was running, the sign-in gets 8 and the older poll cannot overwrite it.
        // A decoding failure merely leaves a gap in the numbers.
        const std::uint64_t number = ++sequence;
        return Numbered{PoolSnapshot::decode(out), number};
    }

    // The provider and the JSON flag precede the subcommand words: {"ls"} becomes --provider, the
    // provider's raw value, --json, ls.
    static std::vector<std::string> accountsArguments(PoolProvider provider, const std::vector<std::string>& words) {
        std::vector<std::string> args{"--provider", std::string(rawValue(provider)), "--json"};
        args.insert(args.end(), words.begin(), words.end());
        return args;
    }

    PoolSnapshot fetchSnapshot(PoolProvider provider, const std::optional<std::string>& preferredCLI) const {
        std::optional<PoolSocketClient::Reply> reply = PoolSocketClient::send(PoolRequest::snapshot(), socketURL(provider));
        // Reading twice does no harm, so a refusal or a reply without a snapshot also falls
        // through to the tool, just as no reply does. executeAction is stricter.
        if (reply && reply->ok && reply->snapshot) return *reply->snapshot;
        return PoolSnapshot::decode(runAccounts(accountsArguments(provider, {"ls"}), preferredCLI, nullptr));
    }

    PoolSnapshot executeAction(const Request& request, const std::vector<std::string>& fallback, PoolProvider provider,
                               const std::optional<std::string>& preferredCLI) const {
        std::optional<PoolSocketClient::Reply> reply = PoolSocketClient::send(request, socketURL(provider));
        // The tool is a fallback only when no reply came. Once a reply exists, the action is not
        // repeated through the tool: a refusal, or success without a snapshot, is thrown as an
        // error instead.
        if (!reply) return PoolSnapshot::decode(runAccounts(accountsArguments(provider, fallback), preferredCLI, nullptr));
        if (reply->ok && reply->snapshot) return *reply->snapshot;
        throw PoolError(2, reply->error.value_or("Pool action failed"));
    }
};

namespace {

// Turns a stored exception into display text by rethrowing it. The pointer must not be null;
// callers reach this only when the awaited work gave no result, which means their catch has filled
// it.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Pool action failed";
    }
}

using dispatch::isCancellation;

// The browser and print-link words that both sign-in flows end with.
void appendSignInOptions(std::vector<std::string>& args, bool incognito, const std::optional<std::string>& browserId,
                         const std::optional<BrowserProfile>& profile, bool printLink) {
    if (incognito) args.push_back("--incognito");
    // A profile takes precedence and brings its own browser, so a separate browserId is then
    // ignored. An empty browserId counts as no choice, and neither flag is added.
    if (profile) {
        args.insert(args.end(), {"--browser", profile->browserId, "--profile", profile->profileDir});
    } else if (browserId && !browserId->empty()) {
        args.insert(args.end(), {"--browser", *browserId});
    }
    if (printLink) args.push_back("--print-url");
}

// Whole minutes, rounded down but at least 1, so the text does not say "0m": 45 gives 1, 119 gives
// 1 and 150 gives 2.
std::string minutesUntil(std::uint64_t seconds) { return std::to_string(seconds < 60 ? 1 : seconds / 60); }

}  // namespace

platform::ui::Color poolColor(std::string_view name) {
    std::string lower(name);
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char holding a non-ASCII byte can have.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    using platform::ui::Color;
    if (lower == "emerald") return Color::green;
    if (lower == "violet") return Color::purple;
    if (lower == "amber") return Color::orange;
    if (lower == "rose") return Color::pink;
    if (lower == "cyan") return Color::cyan;
    return Color::accent;
}

// Sorts a copy with the lowest priority number first. The stable sort keeps accounts of equal
// priority in snapshot order, so priorities 2, 1, 1 for A, B, C give B, C, A on every call.
std::vector<PoolAccountSnapshot> priorityOrder(const std::vector<PoolAccountSnapshot>& accounts) {
    std::vector<PoolAccountSnapshot> ordered = accounts;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const PoolAccountSnapshot& a, const PoolAccountSnapshot& b) { return a.priority < b.priority; });
    return ordered;
}

PoolStore::PoolStore(dispatch::Dispatcher& dispatcher, CLIPathProvider cliPathProvider,
                     platform::process::Environment environment, std::string realHome, std::filesystem::path configHome,
                     platform::bundle::Bundle bundle, std::shared_ptr<notify::NotificationCenter> notifications,
                     PasteboardWriter pasteboard)
    : observable(dispatcher.main()),
      dispatcher_(dispatcher),
      main_(dispatcher.main()),
      cliPathProvider_(std::move(cliPathProvider)),
      configHome_(std::move(configHome)),
      notifications_(std::move(notifications)),
      pasteboard_(std::move(pasteboard)),
      tools_(std::make_shared<Tools>(std::move(environment), std::move(realHome), std::move(bundle))) {
    rediscoverBrowsers();
    registerNotificationCategories();
}

// Stops new ticks first, then cancels the launched tasks through the parent of their cancellation
// tokens. A task that resumes later finds its weak handle expired and leaves without touching the
// store.
PoolStore::~PoolStore() {
    stopPolling();
    lifetime_.cancel();
}

std::uint64_t PoolStore::now() const {
    const auto since = dispatcher_.now().time_since_epoch();
    // Clamped before the conversion to unsigned, since a clock set before the epoch would
    // otherwise turn into a huge number of seconds.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count()));
}

// --- tasks ---

void PoolStore::launch(Task task) {
    // Counted before spawning; counted takes the task off again when its body ends. Its child
    // token ties the task to lifetime_, which the destructor cancels.
    ++inFlight_;
    dispatch::spawn(main_, counted(self_, std::move(task)), lifetime_.child());
}

// Static and given a weak handle, because the wrapped body can outlive the store. An exception
// escaping the body would skip the decrement, hence the rule that bodies handle their own
// failures.
PoolStore::Task PoolStore::counted(Weak weak, Task body) {
    co_await std::move(body);  // every body catches its own failures
    if (auto self = weak.lock()) --(**self).inFlight_;
}

// Gathers what a task may use without the store: the weak handle, shared ownership of the tools,
// and the worker queue for blocking calls.
PoolStore::Context PoolStore::context() const { return {self_, tools_, dispatcher_.global()}; }

std::uint64_t PoolStore::takeNumber() { return ++tools_->sequence; }

// --- polling ---

void PoolStore::start() {
    // Drops an earlier timer, so calling start twice restarts polling instead of doubling it.
    stopPolling();
    Weak weak = self_;
    pollTimer_ = main_->every(std::chrono::seconds(4), [weak] {
        if (auto self = weak.lock()) (*self)->refresh();
    });
    // Fetches now rather than relying on the timer. If a poll from before the restart is still
    // running, this only requests another one after it.
    refresh();
}

void PoolStore::stopPolling() {
    pollTimer_.cancel();
    pollTimer_ = {};
    pollAgain_ = false;  // a poll still in flight is the last one
}

// Keeps at most one poll in flight and folds requests made meanwhile into a single follow-up. If a
// poll takes 9 seconds, the ticks at 4 and 8 seconds both set pollAgain_, and one further poll
// starts when the first ends.
void PoolStore::refresh() {
    if (pollInFlight_) {
        pollAgain_ = true;
        return;
    }
    pollInFlight_ = true;
    launch(poll(context(), takeNumber(), provider.get(), cliPathProvider_()));
}

// Runs one fetch on the worker and applies it. Its number was taken before the fetch began, so
// anything applied under a later number wins over this possibly older picture.
PoolStore::Task PoolStore::poll(Context context, std::uint64_t number, PoolProvider provider, std::optional<std::string> cli) {
    std::optional<PoolSnapshot> fetched;
    try {
        std::function<PoolSnapshot()> work = [tools = context.tools, provider, cli] { return tools->fetchSnapshot(provider, cli); };
        fetched = co_await dispatch::offload(context.worker, std::move(work));
    } catch (...) {
        // A failed poll changes nothing; the next tick tries again.
    }
    // The store may have been destroyed during the wait, so it is reached only through a fresh
    // lock, and no member is touched before that succeeds.
    auto self = context.store.lock();
    if (!self) co_return;
    PoolStore& store = **self;
    if (fetched) store.apply(*fetched, number);
    // Must be cleared before the refresh below, which would otherwise see a poll in flight, set
    // pollAgain_ again and start nothing. The exchange consumes the request so that it causes one
    // poll, not an endless chain.
    store.pollInFlight_ = false;
    if (std::exchange(store.pollAgain_, false)) store.refresh();
}

// For a snapshot without a number of its own: it takes the next one and so ranks above every
// source numbered earlier.
void PoolStore::apply(const PoolSnapshot& next) { apply(next, takeNumber()); }

void PoolStore::apply(const PoolSnapshot& next, std::uint64_t number) {
    // Equal or lower numbers are ignored entirely, notifications included. If a poll holds 5 and
    // an action holds 6 and the action finishes first, lastApplied_ becomes 6 and the poll's late
    // result is dropped.
    if (number <= lastApplied_) return;
    lastApplied_ = number;
    // The comparison needs the old snapshot, so it runs before previousSnapshot_ is replaced. The
    // events are posted last, when the store already shows the new state.
    std::vector<PoolNotificationEvent> events = PoolNotificationDiff::transitions(previousSnapshot_, next, now());
    previousSnapshot_ = next;
    snapshot = next;
    for (const PoolNotificationEvent& event : events) postNotification(event);
}

// --- actions ---

void PoolStore::perform(Request request, std::vector<std::string> fallback) {
    // Shared entry of the account actions. The request goes to the socket, while fallback holds
    // the equivalent tool words for when nothing answers; the two must describe the same change.
    // busy stays set until act finishes, and an earlier error is cleared at once.
    busy = true;
    errorMessage = std::nullopt;
    launch(act(context(), takeNumber(), std::move(request), std::move(fallback), provider.get(), cliPathProvider_()));
}

PoolStore::Task PoolStore::act(Context context, std::uint64_t number, Request request, std::vector<std::string> fallback,
                               PoolProvider provider, std::optional<std::string> cli) {
    std::optional<PoolSnapshot> result;
    std::exception_ptr failure;
    try {
        std::function<PoolSnapshot()> work = [tools = context.tools, request = std::move(request), fallback = std::move(fallback),
                                              provider, cli] {
            return tools->executeAction(request, fallback, provider, cli);
        };
        result = co_await dispatch::offload(context.worker, std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    auto self = context.store.lock();
    if (!self) co_return;
    PoolStore& store = **self;
    // A result goes through the number check, so it may be ignored when something newer was
    // applied, yet busy is cleared below in either case. On failure the snapshot stays as it was
    // and only the message changes.
    if (result) {
        store.apply(*result, number);
    } else {
        store.errorMessage = describe(failure);
    }
    store.busy = false;
}

void PoolStore::setAccountState(const std::string& accountId, PoolAccountState state) {
    // Only active and draining are tested; any other state becomes "pause" for the tool.
    const char* word = state == PoolAccountState::active ? "enable" : state == PoolAccountState::draining ? "drain" : "pause";
    perform(PoolRequest::setAccountState(accountId, state), {word, accountId});
}

void PoolStore::setUseForInference(const std::string& accountId, bool enabled) {
    perform(PoolRequest::setUseForInference(accountId, enabled), {"hub-inference", enabled ? "on" : "off"});
}

void PoolStore::setPolicy(PoolRoutingPolicy policy, std::optional<std::uint8_t> softThreshold) {
    std::vector<std::string> fallback{"policy", std::string(rawValue(policy))};
    if (softThreshold) fallback.insert(fallback.end(), {"--soft-threshold", std::to_string(*softThreshold)});
    perform(PoolRequest::setPolicy(policy, softThreshold), std::move(fallback));
}

void PoolStore::switchSession(const std::string& sessionId, const std::optional<std::string>& accountId) {
    // Without an account the request carries the empty optional, while the tool needs a word in
    // that position and gets "auto".
    perform(PoolRequest::switchSession(sessionId, accountId), {"switch", sessionId, accountId.value_or("auto")});
}

void PoolStore::renameAccount(const std::string& accountId, const std::string& label, const std::string& color) {
    perform(PoolRequest::renameAccount(accountId, label, color), {"rename", accountId, label, "--color", color});
}

// Swaps the account with the one offset places away in priority order and sends the complete new
// order. From A, B, C, D, moving A by 2 gives C, B, A, D: the accounts between keep their places.
// An unknown id or a target outside the list sends nothing.
void PoolStore::moveAccount(const std::string& accountId, int offset) {
    const std::vector<PoolAccountSnapshot> ordered = priorityOrder(snapshot->accounts);
    auto found = std::find_if(ordered.begin(), ordered.end(), [&](const auto& a) { return a.id == accountId; });
    if (found == ordered.end()) return;
    const long index = found - ordered.begin();
    // Signed arithmetic, so moving the first account up gives -1 and is caught by the range test
    // instead of wrapping round.
    const long target = index + offset;
    if (target < 0 || target >= static_cast<long>(ordered.size())) return;
    std::vector<std::string> order;
    for (const auto& account : ordered) order.push_back(account.id);
    std::swap(order[static_cast<std::size_t>(index)], order[static_cast<std::size_t>(target)]);
    std::vector<std::string> fallback{"reorder"};
    fallback.insert(fallback.end(), order.begin(), order.end());
    perform(PoolRequest::reorderAccounts(order), std::move(fallback));
}

void PoolStore::removeAccount(const std::string& accountId) {
    perform(PoolRequest::removeAccount(accountId), {"remove", accountId});
}

void PoolStore::setExposeLegacyEnvs(bool enabled) {
    perform(PoolRequest::setExposeLegacyEnvs(enabled), {"expose-legacy", enabled ? "on" : "off"});
}

// --- sign-in flows ---

std::vector<std::string> PoolStore::addAccountArguments(PoolProvider provider, const std::optional<std::string>& name,
                                                        const std::string& color, bool incognito,
                                                        const std::optional<std::string>& browserId,
                                                        const std::optional<BrowserProfile>& profile, bool printLink) {
    std::vector<std::string> args = Tools::accountsArguments(provider, {"add", "--color", color});
    if (name) {
        // A name of blanks only is treated like no name, and the option is left out.
        const std::string trimmedName = trimmed(*name);
        if (!trimmedName.empty()) args.insert(args.end(), {"--name", trimmedName});
    }
    appendSignInOptions(args, incognito, browserId, profile, printLink);
    return args;
}

std::vector<std::string> PoolStore::reauthArguments(PoolProvider provider, const std::string& accountId, bool incognito,
                                                    const std::optional<std::string>& browserId,
                                                    const std::optional<BrowserProfile>& profile, bool printLink) {
    std::vector<std::string> args = Tools::accountsArguments(provider, {"reauth", accountId});
    appendSignInOptions(args, incognito, browserId, profile, printLink);
    return args;
}

void PoolStore::rediscoverBrowsers() { browserProfiles = BrowserProfileDetector::discover(configHome_); }

void PoolStore::beginAddAccount() {
    // Clears the error, hint and waiting state of a previous attempt before the sheet is shown
    // again.
    cancelAddAccount();
    rediscoverBrowsers();
    showAddAccount = true;
}

void PoolStore::cancelAddAccount() {
    // Raising the generation is what disowns a running sign-in: cancelling its handle only asks
    // the process to end, and its task may still resume later with a result or an error. The flags
    // are reset here because that task's finishAddAccount will see an old generation and return.
    ++addAccountGeneration_;
    if (addAccountHandle_) addAccountHandle_->cancel();
    addAccountHandle_.reset();
    addAccountWaiting = false;
    addAccountUsedClipboard = false;
    addAccountError = std::nullopt;
    addAccountDuplicateHint = std::nullopt;
}

void PoolStore::addAccount(const std::optional<std::string>& name, const std::string& color, bool incognito,
                           const std::optional<std::string>& browserId, const std::optional<BrowserProfile>& profile,
                           bool printLink) {
    cancelAddAccount();
    // Read after cancelAddAccount, which has just raised it; a value read earlier would make this
    // run outdated from the start.
    const std::int64_t generation = addAccountGeneration_;
    // A new handle for each run, shared by the store, which cancels through it, and the task,
    // which passes it to the tool.
    addAccountHandle_ = std::make_shared<PoolProcessHandle>();
    addAccountWaiting = true;
    addAccountUsedClipboard = printLink;
    addAccountError = std::nullopt;
    addAccountDuplicateHint = std::nullopt;
    std::optional<std::string> cli = cliPathProvider_();
    launch(signIn(context(), false, generation,
                  addAccountArguments(provider.get(), name, color, incognito, browserId, profile, printLink), std::move(cli),
                  addAccountHandle_));
}

void PoolStore::beginReauth(const PoolAccountSnapshot& account) {
    cancelReauth();
    rediscoverBrowsers();
    reauthTarget = account;
}

void PoolStore::cancelReauth() {
    // The same scheme as for adding an account, with its own counter, so cancelling one flow does
    // not outdate the other. busy is reset too, since reauthenticate sets it and an outdated run
    // returns from finishReauth before clearing it.
    ++reauthGeneration_;
    if (reauthHandle_) reauthHandle_->cancel();
    reauthHandle_.reset();
    reauthWaiting = false;
    reauthUsedClipboard = false;
    busy = false;
    reauthError = std::nullopt;
}

void PoolStore::reauthenticate(const std::string& accountId, bool incognito, const std::optional<std::string>& browserId,
                               const std::optional<BrowserProfile>& profile, bool printLink) {
    cancelReauth();
    const std::int64_t generation = reauthGeneration_;
    reauthHandle_ = std::make_shared<PoolProcessHandle>();
    reauthWaiting = true;
    reauthUsedClipboard = printLink;
    reauthError = std::nullopt;
    busy = true;
    errorMessage = std::nullopt;
    std::optional<std::string> cli = cliPathProvider_();
    launch(signIn(context(), true, generation,
                  reauthArguments(provider.get(), accountId, incognito, browserId, profile, printLink), std::move(cli),
                  reauthHandle_));
}

// Common body of both sign-in flows; reauth selects which counter, error fields and sheet it works
// with. The snapshot is numbered when the tool exits, because a sign-in waits for the user and
// many polls may be numbered in between.
PoolStore::Task PoolStore::signIn(Context context, bool reauth, std::int64_t generation, std::vector<std::string> args,
                                  std::optional<std::string> cli, std::shared_ptr<PoolProcessHandle> handle) {
    std::optional<Numbered> result;
    std::exception_ptr failure;
    try {
        std::function<Numbered()> work = [tools = context.tools, args = std::move(args), cli, handle] {
            return tools->numberedRun(args, cli, handle);
        };
        result = co_await dispatch::offload(context.worker, std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    auto self = context.store.lock();
    if (!self) co_return;
    PoolStore& store = **self;
    // Compared after the wait, since the user may have cancelled or started again meanwhile. With
    // a run of generation 3 and a counter now at 4, neither its snapshot nor its error reaches the
    // store.
    const bool current = generation == (reauth ? store.reauthGeneration_ : store.addAccountGeneration_);
    if (current && result) {
        store.apply(result->snapshot, result->number);
        if (reauth) {
            store.reauthTarget = std::nullopt;
        } else {
            store.showAddAccount = false;
        }
    } else if (current && !isCancellation(failure)) {
        const std::string text = describe(failure);
        if (reauth) {
            store.reauthError = text;
            store.errorMessage = text;
        } else if (detail::lowercased(text).find("already connected") != std::string::npos) {
            store.addAccountDuplicateHint = text;
        } else {
            store.addAccountError = text;
        }
    }
    // Reached after success, failure and cancellation alike, so a current run does not stay marked
    // as waiting. The finish methods repeat the generation test and leave a newer run's handle and
    // flags alone.
    if (reauth) {
        store.finishReauth(generation);
    } else {
        store.finishAddAccount(generation);
    }
}

void PoolStore::finishAddAccount(std::int64_t generation) {
    if (generation != addAccountGeneration_) return;
    addAccountHandle_.reset();
    addAccountWaiting = false;
    addAccountUsedClipboard = false;
}

void PoolStore::finishReauth(std::int64_t generation) {
    if (generation != reauthGeneration_) return;
    reauthHandle_.reset();
    busy = false;
    reauthWaiting = false;
    reauthUsedClipboard = false;
}

// --- set-up and link ---

void PoolStore::runSetup(const std::string& workspace) {
    busy = true;
    errorMessage = std::nullopt;
    // No number is taken here, unlike perform: numberedRun takes it when the tool exits, so polls
    // begun during the set-up rank below its result.
    launch(setup(context(), Tools::accountsArguments(provider.get(), {"setup", "--workspace", workspace}), cliPathProvider_()));
}

PoolStore::Task PoolStore::setup(Context context, std::vector<std::string> args, std::optional<std::string> cli) {
    std::optional<Numbered> result;
    std::exception_ptr failure;
    try {
        std::function<Numbered()> work = [tools = context.tools, args = std::move(args), cli] {
            return tools->numberedRun(args, cli, nullptr);
        };
        result = co_await dispatch::offload(context.worker, std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    auto self = context.store.lock();
    if (!self) co_return;
    PoolStore& store = **self;
    if (result) {
        store.apply(result->snapshot, result->number);
        // Onboarding closes only on success; after a failure it stays as it was and errorMessage
        // holds the reason.
        store.showOnboarding = false;
    } else {
        store.errorMessage = describe(failure);
    }
    store.busy = false;
}

void PoolStore::copyRemoteControlLink() {
    const std::optional<std::string>& link = snapshot->remoteControlUrl;
    // A link already in the snapshot is copied directly; only a missing or empty one costs a tool
    // run.
    if (link && !link->empty()) {
        copied(*link);
        return;
    }
    // The class name is needed because the local variable link hides the method.
    launch(PoolStore::link(context(), Tools::accountsArguments(provider.get(), {"link", "--copy"}), cliPathProvider_()));
}

PoolStore::Task PoolStore::link(Context context, std::vector<std::string> args, std::optional<std::string> cli) {
    std::optional<std::string> out;
    std::exception_ptr failure;
    try {
        std::function<std::string()> work = [tools = context.tools, args = std::move(args), cli] {
            return tools->runAccounts(args, cli, nullptr);
        };
        out = co_await dispatch::offload(context.worker, std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    auto self = context.store.lock();
    if (!self) co_return;
    PoolStore& store = **self;
    if (!out) {
        store.errorMessage = describe(failure);
        co_return;
    }
    // With exceptions switched off, malformed output gives a discarded value that is not an
    // object. Output without a string "url" is therefore ignored, and no parse error escapes the
    // task body.
    const nlohmann::json parsed = nlohmann::json::parse(*out, nullptr, false);
    if (parsed.is_object() && parsed.contains("url") && parsed["url"].is_string()) store.copied(parsed["url"].get<std::string>());
}

void PoolStore::copied(const std::string& link) {
    if (pasteboard_) pasteboard_(link);
    // The flag is set even without a pasteboard writer, and a task clears it after two seconds.
    copiedLink = true;
    launch(resetCopiedLink(self_));
}

PoolStore::Task PoolStore::resetCopiedLink(Weak weak) {
    try {
        co_await dispatch::sleep(std::chrono::seconds(2));
    } catch (const dispatch::CancellationError&) {
    }
    if (auto self = weak.lock()) (**self).copiedLink = false;
}

// --- notifications ---

void PoolStore::registerNotificationCategories() {
    if (!notifications_) return;
    // These category names must match the ones postNotification assigns, since they connect a
    // notification with its button.
    notifications_->setCategories({
        {"POOL_AUTH", {{"POOL_REAUTH", "Sign in again", true}}},
        {"POOL_LIMIT", {{"POOL_ADD", "Add Account", true}}},
    });
}

// Turns one event into a notification, or does nothing without a notification centre. The "ready
// again" case sets no category and so offers no button.
void PoolStore::postNotification(const PoolNotificationEvent& event) {
    if (!notifications_) return;
    notify::Request request;
    request.identifier = detail::uuidString();
    if (const auto* auth = std::get_if<PoolNotificationEvent::AuthNeeded>(&event.value)) {
        request.title = auth->label + " needs sign-in";
        request.body = "OAuth login expired";
        if (!auth->email.empty()) request.body += " (" + auth->email + ")";
        request.body += ". Active chats were moved safely to healthy accounts.";
        request.categoryIdentifier = "POOL_AUTH";
    } else if (const auto* full = std::get_if<PoolNotificationEvent::AllAccountsExhausted>(&event.value)) {
        request.title = "All " + std::string(displayName(full->provider)) + " accounts at capacity";
        // The time is named only when known: 5400 seconds reads "resets in 90m".
        request.body = full->nextResetSecs ? "Next quota window resets in " + minutesUntil(*full->nextResetSecs) +
                                                 "m. Add another account to expand capacity."
                                           : "Add another account or wait for the next quota reset.";
        request.categoryIdentifier = "POOL_LIMIT";
    } else if (const auto* ready = std::get_if<PoolNotificationEvent::PoolUnlocked>(&event.value)) {
        request.title = std::string(displayName(ready->provider)) + " pool ready again";
        request.body = "Quota reset — unified routing has resumed.";
    }
    notifications_->add(std::move(request));
}

// --- the tool and the router ---

std::optional<std::string> PoolStore::bundledCLIPath() const { return tools_->bundledCLIPath(); }

// Runs on the calling thread and returns only when the tool is done. The store's own tasks call
// Tools on the worker instead, which keeps the main queue free.
std::string PoolStore::runAccounts(const std::vector<std::string>& args, const std::optional<std::string>& preferredCLI,
                                   const std::shared_ptr<PoolProcessHandle>& handle) const {
    return tools_->runAccounts(args, preferredCLI, handle);
}

PoolSnapshot PoolStore::fetchSnapshot(PoolProvider provider, const std::optional<std::string>& preferredCLI) const {
    return tools_->fetchSnapshot(provider, preferredCLI);
}

PoolSnapshot PoolStore::executeAction(const Request& request, const std::vector<std::string>& fallback,
                                      PoolProvider provider, const std::optional<std::string>& preferredCLI) const {
    return tools_->executeAction(request, fallback, provider, preferredCLI);
}

}  // namespace vellumar::kit
