/*
 * Fetches the account's organizations from the API and keeps a list of them in a file. Both the
 * server's answer and the stored file pass through normalize, so the lists they yield hold valid
 * slugs, sorted and without duplicates. The two readers differ in strictness: fetch skips a single
 * entry without a usable slug, while the file's decoder gives up the whole list. save writes the
 * members as they are and leaves normalizing to the next load.
 */
#include "VellumarKit/Account/Orgs.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Platform/Files/Iso8601.hpp"
#include "Platform/Files/Json.hpp"
#include "VellumarKit/Account/ApiRequest.hpp"

namespace vellumar::kit {

namespace files = platform::files;
namespace net = platform::net;

bool Orgs::isValidSlug(std::string_view slug) {
    // The range tests are on bytes, so capitals, dots, slashes and non-ASCII letters all fail:
    // "acme-2" passes, "Acme" does not.
    return !slug.empty() && slug.size() <= 64 && std::all_of(slug.begin(), slug.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    });
}

std::vector<Org> Orgs::normalize(std::vector<Org> orgs) {
    std::erase_if(orgs, [](const Org& org) { return !isValidSlug(org.slug); });
    // std::unique drops only neighbours, so sorting must come first, and a stable sort lets the
    // entry received first win: b, a named X, a named Y becomes a named X, b.
    std::stable_sort(orgs.begin(), orgs.end(), [](const Org& a, const Org& b) { return a.slug < b.slug; });
    orgs.erase(std::unique(orgs.begin(), orgs.end(), [](const Org& a, const Org& b) { return a.slug == b.slug; }),
               orgs.end());
    return orgs;
}

// The parameters are taken by value so that they live in the coroutine frame across the wait for
// the answer.
platform::dispatch::Task<std::vector<Org>> Orgs::fetch(std::string apiURL, std::string cliToken,
                                                       std::shared_ptr<net::Agent> session) {
    net::Request request;
    request.url = detail::appendingPathComponent(apiURL, "orgs");
    request.headers = {{"Authorization", "Bearer " + cliToken}, {"Accept", "application/json"}};
    net::Response response = co_await detail::send(std::move(session), std::move(request));
    if (response.status != 200) throw OrgsError::failed("HTTP " + std::to_string(response.status));
    auto body = nlohmann::json::parse(response.text(), nullptr, false);
    // end() stands for both "not an object" and "no such key", so the test below needs one
    // comparison before it may look at the list.
    auto list = body.is_object() ? body.find("orgs") : body.end();
    if (list == body.end() || !list->is_array() ||
        !std::all_of(list->begin(), list->end(), [](const nlohmann::json& e) { return e.is_object(); })) {
        // The status was fine but the body was not, and the error still carries only the status.
        throw OrgsError::failed("HTTP 200");
    }
    std::vector<Org> orgs;
    for (const auto& entry : *list) {
        auto slug = entry.find("slug");
        if (slug == entry.end() || !slug->is_string()) continue;
        auto name = entry.find("name");
        // An empty name is stored as none, so callers can fall back on one condition.
        bool named = name != entry.end() && name->is_string() && !name->get_ref<const std::string&>().empty();
        orgs.push_back(Org{slug->get<std::string>(), named ? std::optional(name->get<std::string>()) : std::nullopt});
    }
    co_return normalize(std::move(orgs));
}

namespace {

// A text member: absent (or null) gives none; another kind fails the decoding.
bool optionalText(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

std::optional<OrgList> decode(std::string_view bytes) {
    auto value = nlohmann::json::parse(bytes, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    auto list = value.find("orgs");
    if (list == value.end() || !list->is_array()) return std::nullopt;
    OrgList out;
    for (const auto& entry : *list) {
        if (!entry.is_object()) return std::nullopt;
        auto slug = entry.find("slug");
        // One bad entry makes the whole file count as absent, unlike an answer from the server.
        if (slug == entry.end() || !slug->is_string()) return std::nullopt;
        Org org{slug->get<std::string>(), std::nullopt};
        if (!optionalText(entry, "name", org.name)) return std::nullopt;
        out.orgs.push_back(std::move(org));
    }
    std::optional<std::string> fetchedAt;
    if (!optionalText(value, "fetchedAt", fetchedAt)) return std::nullopt;
    if (fetchedAt) {
        out.fetchedAt = files::parseIso8601(*fetchedAt);
        // A missing time is accepted, but one that does not parse rejects the list.
        if (!out.fetchedAt) return std::nullopt;
    }
    out.orgs = Orgs::normalize(std::move(out.orgs));
    return out;
}

}  // namespace

std::optional<OrgList> OrgList::load(const Path& file) {
    try {
        auto bytes = files::readFile(file);
        return bytes ? decode(*bytes) : std::nullopt;
    } catch (const files::FileError&) {
        // An unreadable file gives the same none as a missing or malformed one, so the caller
        // can't tell them apart.
        return std::nullopt;
    }
}

void OrgList::save(const Path& file) const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& org : orgs) {
        nlohmann::json entry{{"slug", org.slug}};
        // A missing name or time is left out of the file instead of being written as null; the
        // decoder accepts either form.
        if (org.name) entry["name"] = *org.name;
        list.push_back(std::move(entry));
    }
    nlohmann::json value{{"orgs", std::move(list)}};
    if (fetchedAt) value["fetchedAt"] = files::formatIso8601(*fetchedAt);
    // The folder has to exist before the file can be written into it.
    files::createDirectories(file.parent_path());
    files::writeJsonAtomically(file, value);
}

}  // namespace vellumar::kit
