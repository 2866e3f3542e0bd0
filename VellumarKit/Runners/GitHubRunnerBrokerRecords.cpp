/*
 * Converts the broker's records from and to JSON and derives values that a caller leaves out when
 * constructing them. Reading passes through small helpers that check presence first and type
 * second, and throw a GitHubRunnerRecordError that names the key. The from_json and to_json
 * overloads are found by nlohmann through argument-dependent lookup, so nested records convert
 * with the same rules. Writing uses ordered JSON, which keeps members in the order of assignment,
 * and leaves absent optional values out.
 */
#include "VellumarKit/Runners/GitHubRunnerBrokerRecords.hpp"

#include "Platform/Files/Iso8601.hpp"
#include "VellumarKit/Account/JsonSupport.hpp"
#include "VellumarKit/Runners/CodeHost.hpp"
#include "VellumarKit/Runners/GitHubRunnerConfig.hpp"
#include "VellumarKit/Runners/RunnerText.hpp"

namespace vellumar::kit {

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using Date = std::chrono::system_clock::time_point;

constexpr std::string_view orgPrefix = "org:";

// Removes one prefix, matching case exactly: "org:acme" gives "acme", while "acme/app" and
// "Org:acme" stay as they are.
std::string withoutOrgPrefix(std::string_view target) {
    return std::string(target.starts_with(orgPrefix) ? target.substr(orgPrefix.size()) : target);
}

// Declared noreturn, so the helpers can use the value straight after their check without another
// branch.
[[noreturn]] void fail(const char* key, const char* problem) {
    throw GitHubRunnerRecordError("\"" + std::string(key) + "\" " + problem);
}

// Must come before the member lookups: a lookup in a non-object finds nothing, and the error would
// then blame a missing member. The result is the argument itself, so it lives as long as the
// document.
const json& object(const json& value, const char* record) {
    if (!value.is_object()) throw GitHubRunnerRecordError(std::string(record) + " is not a JSON object");
    return value;
}

// The member, or none when it is missing or null.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    // The pointer leads into the object and is valid while that object exists unchanged.
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

const json& required(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) fail(key, "is missing");
    return *value;
}

// Checked before get, so that the error names the key, which nlohmann's own type error would not
// do.
std::string text(const json& value, const char* key) {
    if (!value.is_string()) fail(key, "is not a string");
    return value.get<std::string>();
}

bool flag(const json& value, const char* key) {
    if (!value.is_boolean()) fail(key, "is not a Boolean");
    return value.get<bool>();
}

std::int64_t integer(const json& value, const char* key) {
    auto number = detail::int64Of(value);
    if (!number) fail(key, "is not a 64-bit integer");
    return *number;
}

// One element that is not a string rejects the whole list, and the error names the list's key. An
// empty list is accepted.
std::vector<std::string> texts(const json& value, const char* key) {
    if (!value.is_array()) fail(key, "is not a list");
    std::vector<std::string> out;
    for (const auto& element : value) out.push_back(text(element, key));
    return out;
}

Date date(const json& value, const char* key) {
    auto parsed = platform::files::parseIso8601(text(value, key));
    if (!parsed) fail(key, "is an invalid ISO8601 date");
    return *parsed;
}

// Leniency covers absence alone: a missing or null member gives none, but one of the wrong type
// still throws through read.
template <class T, class Read>
std::optional<T> optionalMember(const json& object, const char* key, Read read) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    return read(*value, key);
}

// T has to be spelled out where the fallback is {}, from which nothing can be deduced.
template <class T, class Read>
T orDefault(const json& object, const char* key, T fallback, Read read) {
    const json* value = member(object, key);
    return value ? read(*value, key) : std::move(fallback);
}

// Whole seconds when the date has no fraction, else milliseconds.
std::string formatted(Date value) {
    // Rounding down to seconds leaves a whole-second date unchanged: 12:00:05 compares equal,
    // 12:00:05.250 does not and keeps its milliseconds.
    return std::chrono::floor<std::chrono::seconds>(value) == value ? platform::files::formatIso8601(value)
                                                                      : platform::files::formatIso8601Milliseconds(value);
}

template <class T>
void putOptional(ordered& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}

// Overload resolution prefers this non-template to the template above, so dates are written as ISO
// 8601 text.
void putOptional(ordered& out, const char* key, const std::optional<Date>& value) {
    if (value) out[key] = formatted(*value);
}

}  // namespace

GitHubRunnerTarget::GitHubRunnerTarget(std::string target_, std::optional<std::string> kind_,
                                       std::optional<std::string> url_, bool isPrivate_)
    : target(std::move(target_)), isPrivate(isPrivate_) {
    kind = kind_ ? std::move(*kind_) : std::string(target.starts_with(orgPrefix) ? "org" : "repo");
    url = url_ && !url_->empty() ? std::move(*url_) : CodeHost::url(withoutOrgPrefix(target));
}

// Ignores case, so "Acme/App" and "acme/app" have the same id although their targets differ.
std::string GitHubRunnerTarget::id() const { return detail::lowercased(target); }

// Either sign is enough, since a decoded target carries whatever kind the broker sent.
bool GitHubRunnerTarget::isOrg() const { return kind == "org" || target.starts_with(orgPrefix); }

// Goes by the prefix and not by kind: "org:acme" shows as "acme (org)", and a target without the
// prefix shows unchanged.
std::string GitHubRunnerTarget::displayName() const {
    return target.starts_with(orgPrefix) ? withoutOrgPrefix(target) + " (org)" : target;
}

// Targets, tokens and jobs all take their slug from targetSlug, so equal target strings lead to
// the same slug whichever record is at hand.
std::string GitHubRunnerTarget::slug() const { return GitHubRunnerConfig::targetSlug(target); }

std::string GitHubRunnerToken::slug() const { return GitHubRunnerConfig::targetSlug(repo); }

std::string GitHubRunnerToken::repositoryURL() const {
    return url && !url->empty() ? *url : CodeHost::url(withoutOrgPrefix(repo));
}

// The token itself is left out, so a log line built from this text does not disclose it.
std::string GitHubRunnerToken::description() const { return "GitHubRunnerToken(repo: " + repo + ")"; }

// A missing repository falls back to the target with its prefix, so "org:acme" is kept whole
// there, while the derived URL drops it. The URL comes from the target even when a repository is
// given.
ClaimedRunnerJob::ClaimedRunnerJob(std::int64_t jobId_, std::int64_t runId_, std::string target_,
                                   std::optional<std::string> repository_, std::optional<std::string> url_,
                                   RunnerPlatform platform_, std::string jobName_, std::vector<std::string> labels_,
                                   std::optional<Date> queuedAt_, std::string registrationToken_,
                                   std::optional<Date> expiresAt_)
    : jobId(jobId_),
      runId(runId_),
      target(std::move(target_)),
      platform(platform_),
      jobName(std::move(jobName_)),
      labels(std::move(labels_)),
      queuedAt(queuedAt_),
      registrationToken(std::move(registrationToken_)),
      expiresAt(expiresAt_) {
    repository = repository_ ? std::move(*repository_) : target;
    url = url_ ? std::move(*url_) : CodeHost::url(withoutOrgPrefix(target));
}

std::string ClaimedRunnerJob::slug() const { return GitHubRunnerConfig::targetSlug(target); }

// Filled by position: the target takes the place of repo, so for an organisation's job the token's
// repo reads "org:acme".
GitHubRunnerToken ClaimedRunnerJob::token() const { return {target, url, registrationToken, expiresAt}; }

// The registration token is left out here too.
std::string ClaimedRunnerJob::description() const {
    return "ClaimedRunnerJob(jobId: " + std::to_string(jobId) + ", target: " + target +
           ", platform: " + std::string(rawValue(platform)) + ", jobName: " + jobName + ")";
}

// Stricter than the constructor: kind and url must be present and are not derived from the target.
void from_json(const json& value, GitHubRunnerTarget& out) {
    const json& o = object(value, "a target");
    out.target = text(required(o, "target"), "target");
    out.kind = text(required(o, "kind"), "kind");
    out.url = text(required(o, "url"), "url");
    out.isPrivate = flag(required(o, "private"), "private");
}

// Just "enabled" and "configured" are required. The rest fall back to false, 0 or empty, so a
// shorter reply still decodes.
void from_json(const json& value, GitHubRunnerBrokerConfig& out) {
    const json& o = object(value, "the broker status");
    out.enabled = flag(required(o, "enabled"), "enabled");
    out.configured = flag(required(o, "configured"), "configured");
    out.allowAll = orDefault(o, "allowAll", false, flag);
    out.webhookConfigured = orDefault(o, "webhookConfigured", false, flag);
    // The type is given explicitly because the literal 0 would make it int, too narrow for the
    // 64-bit count.
    out.queuedJobs = orDefault<std::int64_t>(o, "queuedJobs", 0, integer);
    out.repos = orDefault<std::vector<std::string>>(o, "repos", {}, texts);
    out.defaultRepo = orDefault<std::string>(o, "defaultRepo", {}, text);
    out.targets = member(o, "targets") ? decodeRecordList<GitHubRunnerTarget>(o, "targets")
                                       : std::vector<GitHubRunnerTarget>();
    out.discoveryError = optionalMember<std::string>(o, "discoveryError", text);
}

void from_json(const json& value, GitHubRunnerToken& out) {
    const json& o = object(value, "a token");
    out.repo = text(required(o, "repo"), "repo");
    out.url = optionalMember<std::string>(o, "url", text);
    out.token = text(required(o, "token"), "token");
    out.expiresAt = optionalMember<Date>(o, "expiresAt", date);
}

void from_json(const json& value, ClaimedRunnerJob& out) {
    const json& o = object(value, "a job");
    out.jobId = integer(required(o, "jobId"), "jobId");
    out.runId = integer(required(o, "runId"), "runId");
    out.target = text(required(o, "target"), "target");
    out.repository = text(required(o, "repository"), "repository");
    out.url = text(required(o, "url"), "url");
    auto platform = runnerPlatformFrom(text(required(o, "platform"), "platform"));
    // An unknown platform rejects the whole job, since no value of RunnerPlatform could stand for
    // it.
    if (!platform) fail("platform", "is neither \"linux\" nor \"macos\"");
    out.platform = *platform;
    out.jobName = text(required(o, "jobName"), "jobName");
    out.labels = texts(required(o, "labels"), "labels");
    out.queuedAt = optionalMember<Date>(o, "queuedAt", date);
    out.registrationToken = text(required(o, "registrationToken"), "registrationToken");
    out.expiresAt = optionalMember<Date>(o, "expiresAt", date);
}

// The operating system and status stay plain text, so a value unknown here does not make the
// runner undecodable.
void from_json(const json& value, RemoteGitHubRunner& out) {
    const json& o = object(value, "a runner");
    out.id = integer(required(o, "id"), "id");
    out.name = text(required(o, "name"), "name");
    out.os = text(required(o, "os"), "os");
    out.status = text(required(o, "status"), "status");
    out.busy = flag(required(o, "busy"), "busy");
    out.labels = texts(required(o, "labels"), "labels");
}

// Assigning an empty object first discards whatever out held before.
void to_json(ordered& out, const GitHubRunnerTarget& v) {
    out = ordered::object();
    out["target"] = v.target;
    out["kind"] = v.kind;
    out["url"] = v.url;
    out["private"] = v.isPrivate;
}

void to_json(ordered& out, const GitHubRunnerBrokerConfig& v) {
    out = ordered::object();
    out["enabled"] = v.enabled;
    out["configured"] = v.configured;
    out["allowAll"] = v.allowAll;
    out["webhookConfigured"] = v.webhookConfigured;
    out["queuedJobs"] = v.queuedJobs;
    out["repos"] = v.repos;
    out["defaultRepo"] = v.defaultRepo;
    // Set before the loop, so that a configuration without targets writes [] and not null.
    out["targets"] = ordered::array();
    for (const auto& target : v.targets) out["targets"].push_back(target);
    putOptional(out, "discoveryError", v.discoveryError);
}

// Unlike description, this writes the token in full, so the output has to be handled as a secret.
void to_json(ordered& out, const GitHubRunnerToken& v) {
    out = ordered::object();
    out["repo"] = v.repo;
    putOptional(out, "url", v.url);
    out["token"] = v.token;
    putOptional(out, "expiresAt", v.expiresAt);
}

// Includes the registration token, which description omits; the two dates are left out when
// absent.
void to_json(ordered& out, const ClaimedRunnerJob& v) {
    out = ordered::object();
    out["jobId"] = v.jobId;
    out["runId"] = v.runId;
    out["target"] = v.target;
    out["repository"] = v.repository;
    out["url"] = v.url;
    out["platform"] = rawValue(v.platform);
    out["jobName"] = v.jobName;
    out["labels"] = v.labels;
    putOptional(out, "queuedAt", v.queuedAt);
    out["registrationToken"] = v.registrationToken;
    putOptional(out, "expiresAt", v.expiresAt);
}

void to_json(ordered& out, const RemoteGitHubRunner& v) {
    out = ordered::object();
    out["id"] = v.id;
    out["name"] = v.name;
    out["os"] = v.os;
    out["status"] = v.status;
    out["busy"] = v.busy;
    out["labels"] = v.labels;
}

namespace detail {

// Checks syntax alone: a body of null or 5 passes and is refused later by the record that expects
// an object.
nlohmann::json parseRecordBody(std::string_view body) {
    auto value = json::parse(body, nullptr, false);
    if (value.is_discarded()) throw GitHubRunnerRecordError("the reply is not JSON");
    return value;
}

// Returns a reference into value, so the caller must keep the document alive while it walks the
// list. An empty list passes.
const nlohmann::json& requiredRecordArray(const nlohmann::json& value, const char* key) {
    const json& list = required(object(value, "the reply"), key);
    if (!list.is_array()) fail(key, "is not a list");
    return list;
}

}  // namespace detail

}  // namespace vellumar::kit

// Equal targets must hash equally, so a field may be mixed in here just when equality compares it
// too. The target is hashed as spelled, not by its lowercased id, so "Acme/App" and "acme/app" are
// hashed as different strings.
std::size_t std::hash<vellumar::kit::GitHubRunnerTarget>::operator()(
    const vellumar::kit::GitHubRunnerTarget& t) const noexcept {
    std::size_t seed = 0;
    // Each step folds in the shifted seed, so the order of the calls matters and swapping the
    // texts of kind and url generally changes the result.
    auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::string>{}(t.target));
    mix(std::hash<std::string>{}(t.kind));
    mix(std::hash<std::string>{}(t.url));
    mix(std::hash<bool>{}(t.isPrivate));
    return seed;
}
