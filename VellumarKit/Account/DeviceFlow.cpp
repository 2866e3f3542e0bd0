/*
 * Runs a sign-in as two coroutines: one request that yields a device code, then a loop of sleeps
 * and polls that ends in credentials or an error. The code returned by begin supplies the page for
 * the browser and is then passed to poll, which takes its pace and its time limit from it. Server
 * answers are parsed without exceptions and checked by type, so a malformed body becomes a sign-in
 * failure. Errors thrown by the sleep or the transport pass through unchanged.
 */
#include "VellumarKit/Account/DeviceFlow.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "Platform/Net/Url.hpp"
#include "VellumarKit/Account/ApiRequest.hpp"
#include "VellumarKit/Account/JsonSupport.hpp"

namespace vellumar::kit {

namespace dispatch = platform::dispatch;
namespace net = platform::net;
using json = nlohmann::json;

namespace {

// Waits and elapsed times near the integer limit stay there instead of overflowing.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        // Overflow needs two operands of the same sign, so the sign of b alone tells which limit
        // was crossed.
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

bool usableInBrowser(const std::string& text) {
    auto url = net::Url::parse(text);
    return url && (url->scheme == "https" || (url->scheme == "http" && net::isLoopbackHost(url->host)));
}

net::Request postJson(const std::string& apiURL, std::string_view path, const json& body) {
    net::Request request;
    request.method = "POST";
    request.url = detail::appendingPathComponent(apiURL, path);
    request.headers = {{"Content-Type", "application/json"}};
    // dump throws on text that is not valid UTF-8, so a host name has to be valid UTF-8 before it
    // gets here.
    std::string text = body.dump();
    request.body.assign(text.begin(), text.end());
    return request;
}

std::string textMember(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Copies of the flow and the code live in the coroutine frames, so a task outlives the flow it came from.
dispatch::Task<DeviceCode> beginWith(DeviceFlow flow, std::string hostname) {
    json body{{"clientName", "Vellumar.app"}, {"hostname", std::move(hostname)}, {"os", "linux"}};
    net::Response response = co_await detail::send(flow.session, postJson(flow.apiURL, "/auth/device/code", body));
    std::optional<DeviceCode> code;
    // A 200 whose body does not decode leaves the code empty and fails below like any other
    // status, with "HTTP 200" in the message.
    if (response.status == 200) code = DeviceCode::decode(response.text());
    if (!code) {
        throw DeviceFlowError::failed("can't start sign-in (HTTP " + std::to_string(response.status) + ")");
    }
    co_return std::move(*code);
}

dispatch::Task<Credentials> pollWith(DeviceFlow flow, DeviceCode code) {
    // The loop sleeps before it checks the time, so a code with no lifetime has to be turned away
    // before the first wait.
    if (code.expiresIn < 1) throw DeviceFlowError::expired();
    // An interval of zero or less would make the loop poll without pause and keep elapsed from
    // growing.
    std::int64_t wait = std::max<std::int64_t>(code.interval, 1);
    std::int64_t elapsed = 0;
    json body{{"deviceCode", code.deviceCode}};
    for (;;) {
        co_await flow.sleep(wait);
        // Only the sleeps are counted, not the time the requests take, so the real wait can be
        // longer than expiresIn.
        elapsed = saturatingAdd(elapsed, wait);
        net::Response response =
            co_await detail::send(flow.session, postJson(flow.apiURL, "/auth/device/token", body));
        json answer = json::parse(response.text(), nullptr, false);
        // A body that is not an object, such as a proxy's HTML page, becomes an empty one: the
        // lookups below then find nothing and the status decides the message.
        if (!answer.is_object()) answer = json::object();
        if (response.status == 200) {
            std::string token = textMember(answer, "token");
            if (!token.starts_with("vlc_")) throw DeviceFlowError::failed("the API sent no CLI token");
            auto user = answer.find("user");
            json none = json::object();
            // Both choices are named objects, so the reference binds without a copy; a missing or
            // mistyped user gives empty uid and e-mail, not a failure.
            const json& who = user != answer.end() && user->is_object() ? *user : none;
            co_return Credentials{token, flow.apiURL, textMember(who, "uid"), textMember(who, "email")};
        }
        std::string error = textMember(answer, "error");
        if (error == "authorization_pending" || error == "slow_down") {
            if (error == "slow_down") wait = saturatingAdd(wait, 5);
            // Checked after the poll, so the last poll may come after the limit: with interval 5
            // and expiresIn 12 the polls come at 5, 10 and 15 seconds, and a pending answer at 15
            // ends in expired. A slow_down at 5 makes the next wait 10, so that poll is at 15 too.
            if (elapsed < code.expiresIn) continue;
            throw DeviceFlowError::expired();
        }
        if (error == "expired_token") throw DeviceFlowError::expired();
        if (error == "access_denied") throw DeviceFlowError::denied();
        // Anything else ends the sign-in at once; a 503 without a known error text is not retried.
        throw DeviceFlowError::failed("HTTP " + std::to_string(response.status));
    }
}

}  // namespace

std::optional<DeviceCode> DeviceCode::decode(std::string_view text) {
    json value = json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    DeviceCode code;
    for (auto [key, into] : {std::pair{"deviceCode", &code.deviceCode}, std::pair{"userCode", &code.userCode},
                             std::pair{"verificationUri", &code.verificationUri}}) {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        *into = it->get<std::string>();
    }
    for (auto [key, into] : {std::pair{"expiresIn", &code.expiresIn}, std::pair{"interval", &code.interval}}) {
        auto it = value.find(key);
        auto number = it == value.end() ? std::nullopt : detail::int64Of(*it);
        if (!number) return std::nullopt;
        *into = *number;
    }
    // A null counts as missing here, while any other kind that is not a text rejects the whole
    // code.
    if (auto it = value.find("verificationUriComplete"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        code.verificationUriComplete = it->get<std::string>();
    }
    return code;
}

std::optional<std::string> DeviceCode::browserURL() const {
    if (verificationUriComplete && usableInBrowser(*verificationUriComplete)) return verificationUriComplete;
    if (usableInBrowser(verificationUri)) return verificationUri;
    return std::nullopt;
}

DeviceFlowError DeviceFlowError::failed(const std::string& message) {
    return DeviceFlowError(Kind::failed, message, "Sign-in failed: " + message);
}
DeviceFlowError DeviceFlowError::expired() {
    return DeviceFlowError(Kind::expired, {}, "The sign-in code expired; sign in again.");
}
DeviceFlowError DeviceFlowError::denied() { return DeviceFlowError(Kind::denied, {}, "Sign-in was denied."); }

DeviceFlow::Sleep DeviceFlow::taskSleep() {
    return [](std::int64_t seconds) -> dispatch::Task<void> {
        co_await dispatch::sleep(dispatch::Seconds(static_cast<double>(seconds)));
    };
}

dispatch::Task<DeviceCode> DeviceFlow::begin(std::string hostname) const {
    // The coroutine takes the flow by value; one that used this would dangle once a temporary
    // DeviceFlow was gone.
    return beginWith(*this, std::move(hostname));
}

dispatch::Task<Credentials> DeviceFlow::poll(DeviceCode code) const {
    return pollWith(*this, std::move(code));
}

}  // namespace vellumar::kit
