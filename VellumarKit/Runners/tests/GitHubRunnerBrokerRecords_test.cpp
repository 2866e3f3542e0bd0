/*
 * Checks how the broker's records are read from JSON, written back and turned into derived values
 * such as slugs and URLs. Small builder functions each return a fresh, valid JSON object, and the
 * tests break or trim a copy of it, so a failure can be traced to the one key that was changed.
 * The tables hold inputs beside expected results, and the loops name the case in their messages.
 * No server or file is involved.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "Platform/Files/Iso8601.hpp"
#include "VellumarKit/Runners/GitHubRunnerBrokerRecords.hpp"

using namespace vellumar::kit;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The instant most samples are built around, so that expected times can be written as distances
// from it.
const auto t0 = *platform::files::parseIso8601("2026-03-01T12:00:05Z");

template <class Record>
Record decode(const json& value) {
    return value.get<Record>();
}

// The record encoded and decoded again.
template <class Record>
Record roundTrip(const Record& record) {
    // The ordered kind of JSON keeps keys in the order they were written, which the exact text
    // comparisons below need.
    nlohmann::ordered_json encoded = record;
    // Goes through the text and not just the JSON value, so that dates and numbers must survive
    // being printed and parsed.
    return json::parse(encoded.dump()).get<Record>();
}

// Has every key of a claimed job, the optional ones too. The two dates differ on purpose: one is
// in whole seconds, the other has a fraction.
json job() {
    return {{"jobId", 42},
            {"runId", 7},
            {"target", "org:acme"},
            {"repository", "acme/widget"},
            {"url", "https://github.com/acme"},
            {"platform", "linux"},
            {"jobName", "build"},
            {"labels", {"self-hosted", "linux"}},
            {"queuedAt", "2026-03-01T12:00:05Z"},
            {"registrationToken", "AABBCCregtoken"},
            {"expiresAt", "2026-03-01T13:00:05.250Z"}};
}

json target() { return {{"target", "acme/widget"}, {"kind", "repo"}, {"url", "https://github.com/acme/widget"}, {"private", true}}; }
json token() { return {{"repo", "acme/widget"}, {"url", "https://github.com/acme/widget"}, {"token", "AABBCCtok"}, {"expiresAt", "2026-03-01T13:00:05+02:00"}}; }
json runner() { return {{"id", 5}, {"name", "box-linux"}, {"os", "Linux"}, {"status", "online"}, {"busy", false}, {"labels", {"self-hosted"}}}; }
// Only the keys a status must have; the tests add the others where they need them.
json config() { return {{"enabled", true}, {"configured", true}}; }

}  // namespace

// Decodes full samples, sends them through text and back, then fixes the exact text that encoding
// gives.
TEST(GitHubRunnerBrokerRecords, DecodeAndEncodeRoundTrips) {
    ClaimedRunnerJob claimed = decode<ClaimedRunnerJob>(job());
    EXPECT_EQ(claimed.jobId, 42);
    EXPECT_EQ(claimed.platform, RunnerPlatform::linux);
    EXPECT_EQ(claimed.queuedAt, t0);
    // 13:00:05.250 is one hour and 250 ms after 12:00:05.
    EXPECT_EQ(claimed.expiresAt, t0 + 1h + 250ms);
    EXPECT_EQ(roundTrip(claimed), claimed);

    GitHubRunnerToken tok = decode<GitHubRunnerToken>(token());
    // 13:00:05 at +02:00 is 11:00:05 in UTC, one hour before t0.
    EXPECT_EQ(tok.expiresAt, t0 + 1h - 2h);  // the offset is honoured
    EXPECT_EQ(roundTrip(tok), tok);

    // The key "unknown" belongs to no field and must be passed over, so that a server may send
    // more than the client knows.
    GitHubRunnerBrokerConfig full = decode<GitHubRunnerBrokerConfig>(
        {{"enabled", true}, {"configured", false}, {"allowAll", true}, {"webhookConfigured", true}, {"queuedJobs", 3},
         {"repos", {"acme/widget"}}, {"defaultRepo", "acme/widget"}, {"targets", {target()}},
         {"discoveryError", "no installation"}, {"unknown", 1}});
    EXPECT_EQ(full.targets, std::vector<GitHubRunnerTarget>{decode<GitHubRunnerTarget>(target())});
    EXPECT_EQ(full.discoveryError, "no installation");
    EXPECT_EQ(roundTrip(full), full);
    EXPECT_EQ(roundTrip(decode<RemoteGitHubRunner>(runner())), decode<RemoteGitHubRunner>(runner()));

    // Keys in field order; absent optionals left out rather than null.
    nlohmann::ordered_json encoded = GitHubRunnerToken{"org:acme", std::nullopt, "AABBCCtok", std::nullopt};
    EXPECT_EQ(encoded.dump(), R"({"repo":"org:acme","token":"AABBCCtok"})");
    encoded = decode<ClaimedRunnerJob>(job());
    // The fraction is written only where there is one: the first date has none and the second
    // keeps its .250.
    EXPECT_EQ(encoded.dump(),
              R"({"jobId":42,"runId":7,"target":"org:acme","repository":"acme/widget","url":"https://github.com/acme",)"
              R"("platform":"linux","jobName":"build","labels":["self-hosted","linux"],"queuedAt":"2026-03-01T12:00:05Z",)"
              R"("registrationToken":"AABBCCregtoken","expiresAt":"2026-03-01T13:00:05.250Z"})");
    encoded = decode<GitHubRunnerTarget>(target());
    EXPECT_EQ(encoded.dump(), R"({"target":"acme/widget","kind":"repo","url":"https://github.com/acme/widget","private":true})");
    // A default status still writes its false, 0 and empty values; only the absent discovery error
    // is left out.
    encoded = GitHubRunnerBrokerConfig{};
    EXPECT_EQ(encoded.dump(),
              R"({"enabled":false,"configured":false,"allowAll":false,"webhookConfigured":false,"queuedJobs":0,)"
              R"("repos":[],"defaultRepo":"","targets":[]})");
}

// Takes each required key in turn and breaks it in three ways. A second table then covers values
// that are wrong in finer ways, optional keys included.
TEST(GitHubRunnerBrokerRecords, RequiredKeysMissingNullOrMistypedFail) {
    // The record's type is hidden behind a function that decodes and drops the result, so one loop
    // can serve five different types.
    struct Record {
        const char* name;
        std::function<json()> valid;
        std::vector<std::string> required;
        std::function<void(const json&)> decode;
    } records[] = {
        {"target", target, {"target", "kind", "url", "private"}, [](const json& j) { j.get<GitHubRunnerTarget>(); }},
        {"config", config, {"enabled", "configured"}, [](const json& j) { j.get<GitHubRunnerBrokerConfig>(); }},
        {"job", job,
         {"jobId", "runId", "target", "repository", "url", "platform", "jobName", "labels", "registrationToken"},
         [](const json& j) { j.get<ClaimedRunnerJob>(); }},
        {"token", token, {"repo", "token"}, [](const json& j) { j.get<GitHubRunnerToken>(); }},
        {"runner", runner, {"id", "name", "os", "status", "busy", "labels"},
         [](const json& j) { j.get<RemoteGitHubRunner>(); }},
    };
    for (const Record& r : records) {
        // The untouched sample has to decode, or the failures expected below would prove nothing
        // about the changed key.
        EXPECT_NO_THROW(r.decode(r.valid())) << r.name;
        EXPECT_THROW(r.decode(json::array()), GitHubRunnerRecordError) << r.name;
        EXPECT_THROW(r.decode("text"), GitHubRunnerRecordError) << r.name;
        for (const auto& key : r.required) {
            // Three separate copies, so that each failure has a single cause.
            json missing = r.valid(), null = r.valid(), mistyped = r.valid();
            missing.erase(key);
            null[key] = nullptr;
            // Each required key gets a value of another kind (a number for texts, lists and Booleans, a
            // text for numbers).
            mistyped[key] = mistyped[key].is_number() ? json("1") : json(1);
            EXPECT_THROW(r.decode(missing), GitHubRunnerRecordError) << r.name << " without " << key;
            EXPECT_THROW(r.decode(null), GitHubRunnerRecordError) << r.name << " with null " << key;
            EXPECT_THROW(r.decode(mistyped), GitHubRunnerRecordError) << r.name << " with mistyped " << key;
        }
    }

    // Values near to valid ones must fail rather than be bent to fit: 4.5 is not cut to 4, the
    // largest unsigned 64-bit number does not wrap to a negative id, "Linux" is not taken for
    // "linux", and a date without a zone is not assumed to be UTC. An optional key may be missing,
    // but if it is there its kind must be right.
    struct Bad {
        const char* name;
        std::function<void()> decode;
    } bad[] = {
        {"platform windows", [] { json j = job(); j["platform"] = "windows"; j.get<ClaimedRunnerJob>(); }},
        {"platform in capitals", [] { json j = job(); j["platform"] = "Linux"; j.get<ClaimedRunnerJob>(); }},
        {"a bad date", [] { json j = job(); j["queuedAt"] = "yesterday"; j.get<ClaimedRunnerJob>(); }},
        {"a date without a zone", [] { json j = token(); j["expiresAt"] = "2026-03-01T12:00:05"; j.get<GitHubRunnerToken>(); }},
        {"a date as a number", [] { json j = token(); j["expiresAt"] = 1767225600; j.get<GitHubRunnerToken>(); }},
        {"a job id beyond 64 bits", [] { json j = job(); j["jobId"] = std::numeric_limits<std::uint64_t>::max(); j.get<ClaimedRunnerJob>(); }},
        {"a fractional job id", [] { json j = job(); j["jobId"] = 4.5; j.get<ClaimedRunnerJob>(); }},
        {"a label that is not text", [] { json j = job(); j["labels"] = {"linux", 3}; j.get<ClaimedRunnerJob>(); }},
        {"a default of another kind", [] { json j = config(); j["allowAll"] = "yes"; j.get<GitHubRunnerBrokerConfig>(); }},
        {"queued jobs as text", [] { json j = config(); j["queuedJobs"] = "3"; j.get<GitHubRunnerBrokerConfig>(); }},
        {"repos not a list", [] { json j = config(); j["repos"] = "acme/widget"; j.get<GitHubRunnerBrokerConfig>(); }},
        {"a broken target in the list", [] { json j = config(); j["targets"] = json::array({json{{"target", "x"}}}); j.get<GitHubRunnerBrokerConfig>(); }},
        {"a discovery error of another kind", [] { json j = config(); j["discoveryError"] = 1; j.get<GitHubRunnerBrokerConfig>(); }},
        {"a token URL of another kind", [] { json j = token(); j["url"] = false; j.get<GitHubRunnerToken>(); }},
    };
    for (const Bad& b : bad) EXPECT_THROW(b.decode(), GitHubRunnerRecordError) << b.name;
}

// For an optional key null means the same as leaving it out, which sets it apart from a required
// one.
TEST(GitHubRunnerBrokerRecords, DefaultsWhenMissingOrNull) {
    GitHubRunnerBrokerConfig minimal = decode<GitHubRunnerBrokerConfig>(config());
    EXPECT_EQ(minimal, (GitHubRunnerBrokerConfig{true, true, false, false, 0, {}, "", {}, std::nullopt}));
    json nulls = config();
    for (const char* key : {"allowAll", "webhookConfigured", "queuedJobs", "repos", "defaultRepo", "targets", "discoveryError"})
        nulls[key] = nullptr;
    // Nulls in all seven optional keys give the same record as a status that never mentions them.
    EXPECT_EQ(decode<GitHubRunnerBrokerConfig>(nulls), minimal);

    json bare = job();
    // One date is removed and the other set to null, so that both ways of being absent are tried
    // on one record.
    bare.erase("queuedAt");
    bare["expiresAt"] = nullptr;
    ClaimedRunnerJob claimed = decode<ClaimedRunnerJob>(bare);
    EXPECT_EQ(claimed.queuedAt, std::nullopt);
    EXPECT_EQ(claimed.expiresAt, std::nullopt);

    GitHubRunnerToken tok = decode<GitHubRunnerToken>({{"repo", "acme/widget"}, {"token", "t"}, {"url", nullptr}});
    EXPECT_EQ(tok, (GitHubRunnerToken{"acme/widget", std::nullopt, "t", std::nullopt}));

    // Dates with and without a fraction, in UTC or with an offset.
    struct Date {
        // The digits are a fraction of a second, so ".5" is 500 ms and not 5. 13:30:05 at +01:30
        // comes back to 12:00:05 in UTC, and "-00:00" counts as UTC.
        const char* text;
        std::chrono::system_clock::time_point at;
    } dates[] = {
        {"2026-03-01T12:00:05Z", t0},
        {"2026-03-01T12:00:05.5Z", t0 + 500ms},
        {"2026-03-01T12:00:05.123456Z", t0 + 123456us},
        {"2026-03-01T13:30:05+01:30", t0},
        {"2026-03-01T12:00:05.250-00:00", t0 + 250ms},
    };
    for (const Date& d : dates) {
        json j = token();
        j["expiresAt"] = d.text;
        EXPECT_EQ(decode<GitHubRunnerToken>(j).expiresAt, d.at) << d.text;
    }
}

// Covers what the records work out for themselves: kinds, URLs, ids, names and slugs, and where
// empty text differs from an absent value.
TEST(GitHubRunnerBrokerRecords, DerivedValues) {
    struct Target {
        const char* name;
        GitHubRunnerTarget target;
        // If no kind is given it follows from the prefix "org:", which counts in lower case only:
        // "ORG:acme" becomes a repository.
        const char* kind;
        // An absent or empty URL is built from the target with a lower-case "org:" taken off and
        // the other letters kept as they are. That happens in the constructor, so a decoded empty
        // URL stays empty.
        const char* url;
        const char* id;
        // Either the kind "org" or the prefix is enough: the decoded target has kind "repo" and
        // still counts as an organisation.
        bool isOrg;
        const char* displayName;
        // Made from the lower-cased target, so "ORG:acme" gives "org-acme" although isOrg() is
        // false for it. Other targets start with "repo-" and turn "/" into "__", and an empty one
        // becomes "repo-default".
        const char* slug;
    } targets[] = {
        {"organisation, no kind or URL", GitHubRunnerTarget("org:Acme"), "org", "https://github.com/Acme", "org:acme", true,
         "Acme (org)", "org-acme"},
        {"repository, empty URL", GitHubRunnerTarget("Acme/Widget", std::nullopt, ""), "repo",
         "https://github.com/Acme/Widget", "acme/widget", false, "Acme/Widget", "repo-acme__widget"},
        {"kind org without the prefix", GitHubRunnerTarget("acme", "org"), "org", "https://github.com/acme", "acme", true,
         "acme", "repo-acme"},
        {"the prefix in capitals", GitHubRunnerTarget("ORG:acme"), "repo", "https://github.com/ORG:acme", "org:acme", false,
         "ORG:acme", "org-acme"},
        {"a given URL", GitHubRunnerTarget("acme/widget", "repo", "https://example.com/w", true), "repo",
         "https://example.com/w", "acme/widget", false, "acme/widget", "repo-acme__widget"},
        {"decoded with an empty URL", decode<GitHubRunnerTarget>({{"target", "org:acme"}, {"kind", "repo"}, {"url", ""}, {"private", false}}),
         "repo", "", "org:acme", true, "acme (org)", "org-acme"},
        {"empty", GitHubRunnerTarget(""), "repo", "https://github.com/", "", false, "", "repo-default"},
    };
    for (const Target& t : targets) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(t.target.kind, t.kind);
        EXPECT_EQ(t.target.url, t.url);
        EXPECT_EQ(t.target.id(), t.id);
        EXPECT_EQ(t.target.isOrg(), t.isOrg);
        EXPECT_EQ(t.target.displayName(), t.displayName);
        EXPECT_EQ(t.target.slug(), t.slug);
    }
    // Both spell out the same target, once derived and once given in full, so they must fall into
    // the same hash bucket.
    EXPECT_EQ(std::hash<GitHubRunnerTarget>{}(GitHubRunnerTarget("org:acme")),
              std::hash<GitHubRunnerTarget>{}(GitHubRunnerTarget("org:acme", "org", "https://github.com/acme")));

    struct Token {
        const char* name;
        GitHubRunnerToken token;
        // A URL that is not empty is used as given; otherwise it is built from the repository
        // text.
        const char* repositoryURL;
    } tokens[] = {
        {"organisation without a URL", {"org:acme", std::nullopt, "t", std::nullopt}, "https://github.com/acme"},
        {"organisation with an empty URL", {"org:acme", "", "t", std::nullopt}, "https://github.com/acme"},
        {"repository with a URL", {"acme/widget", "https://example.com/w", "t", std::nullopt}, "https://example.com/w"},
        {"ORG: is a repository text", {"ORG:acme", std::nullopt, "t", std::nullopt}, "https://github.com/ORG:acme"},
    };
    for (const Token& t : tokens) EXPECT_EQ(t.token.repositoryURL(), t.repositoryURL) << t.name;

    // The initialiser fills in an absent repository and URL, not empty ones.
    ClaimedRunnerJob filled(1, 2, "org:acme", std::nullopt, std::nullopt, RunnerPlatform::macos, "build", {}, std::nullopt,
                            "tok", std::nullopt);
    // With nullopt given, the repository takes the whole target text, prefix included, while the
    // URL leaves the prefix out.
    EXPECT_EQ(filled.repository, "org:acme");
    EXPECT_EQ(filled.url, "https://github.com/acme");
    EXPECT_EQ(filled.slug(), "org-acme");
    ClaimedRunnerJob empty(1, 2, "acme/widget", "", "", RunnerPlatform::linux, "build", {}, std::nullopt, "tok", t0);
    EXPECT_EQ(empty.repository, "");
    EXPECT_EQ(empty.url, "");
    // The token carries the job's target as its repository and passes on the empty URL unchanged;
    // only repositoryURL() fills it in.
    EXPECT_EQ(empty.token(), (GitHubRunnerToken{"acme/widget", "", "tok", t0}));
    EXPECT_EQ(empty.token().repositoryURL(), "https://github.com/acme/widget");
    EXPECT_EQ(empty.token().slug(), "repo-acme__widget");
}

// Descriptions may end up in logs, so they are held to an exact text and searched for pieces of
// the values they must leave out.
TEST(GitHubRunnerBrokerRecords, DescriptionsShowNoSecretsAddressesLabelsOrDates) {
    ClaimedRunnerJob claimed = decode<ClaimedRunnerJob>(job());
    EXPECT_EQ(claimed.description(), "ClaimedRunnerJob(jobId: 42, target: org:acme, platform: linux, jobName: build)");
    EXPECT_EQ(claimed.token().description(), "GitHubRunnerToken(repo: org:acme)");
    GitHubRunnerToken tok = decode<GitHubRunnerToken>(token());
    EXPECT_EQ(tok.description(), "GitHubRunnerToken(repo: acme/widget)");
    for (const std::string& text : {claimed.description(), claimed.token().description(), tok.description()}) {
        // "AABBCC" begins the token texts of the samples, and "2026" their dates.
        for (const char* secret : {"AABBCC", "https://", "self-hosted", "2026"})
            EXPECT_EQ(text.find(secret), std::string::npos) << text << " shows " << secret;
    }
    // Nor do decoding failures show the values they met.
    json bad = job();
    // Two fields are broken, and either may be the one that stops the decoding. The platform text
    // carries the marker, so a message quoting the value it met would be caught.
    bad["registrationToken"] = 12345;
    bad["platform"] = "AABBCCplatform";
    try {
        bad.get<ClaimedRunnerJob>();
        ADD_FAILURE() << "decoded";
    } catch (const GitHubRunnerRecordError& e) {
        EXPECT_EQ(std::string(e.what()).find("AABBCC"), std::string::npos) << e.what();
    }
}

// An empty list is a valid reply, but a missing, null or wrongly typed one is an error, so a
// broken reply is not taken for "no runners".
TEST(GitHubRunnerBrokerRecords, ReplyLists) {
    json reply = {{"targets", {target(), target()}}};
    EXPECT_EQ(decodeRecordList<GitHubRunnerTarget>(reply, "targets").size(), 2u);
    EXPECT_TRUE(decodeRecordList<RemoteGitHubRunner>(json{{"runners", json::array()}}, "runners").empty());
    // In the last case the first runner is whole and the second is not: one bad element fails the
    // entire list instead of being skipped.
    for (const json& bad : {json::object(), json{{"runners", nullptr}}, json{{"runners", runner()}}, json::array(),
                            json{{"runners", {runner(), json{{"id", "x"}}}}}})
        EXPECT_THROW(decodeRecordList<RemoteGitHubRunner>(bad, "runners"), GitHubRunnerRecordError) << bad.dump();
    // Text that is not JSON gives the same error type as a bad record, so a caller has one type to
    // catch; an empty body counts as such text too.
    EXPECT_THROW(detail::parseRecordBody("{not json"), GitHubRunnerRecordError);
    EXPECT_THROW(detail::parseRecordBody(""), GitHubRunnerRecordError);
    EXPECT_EQ(detail::parseRecordBody(R"({"a":1})"), (json{{"a", 1}}));
}
