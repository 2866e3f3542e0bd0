/*
 * Finds browser profiles on disk and converts a single profile to and from JSON. discover goes
 * through the browser table, reads each state file under the configuration folder and passes its
 * text to parseLocalState, which extracts the profiles and sorts them. Both skip what they can't
 * use, so bad input only shortens the list, whereas decode throws. encode and decode have to agree
 * on the key names, or a written profile can't be read back.
 */
#include "VellumarKit/Pools/BrowserProfile.hpp"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "VellumarKit/Pools/PoolJson.hpp"
#include "fsutil/files.hpp"
#include "json/write.hpp"

namespace vellumar::kit {

BrowserProfile BrowserProfile::decode(std::string_view text) {
    // Only emailHint may be missing, which matches encode: it omits the key when there is no hint.
    static constexpr ::json::Field<BrowserProfile> fields[] = {
        ::json::required<&BrowserProfile::browser>("browser"),
        ::json::required<&BrowserProfile::browserId>("browserId"),
        ::json::required<&BrowserProfile::profileDir>("profileDir"),
        ::json::required<&BrowserProfile::displayName>("displayName"),
        ::json::field<&BrowserProfile::emailHint>("emailHint"),
    };
    BrowserProfile profile;
    decoded(::json::read_record(parsedJSON(text), profile, ::json::Path(), ::json::RecordShape{"BrowserProfile", false},
                                fields));
    return profile;
}

std::string BrowserProfile::encode() const {
    std::string out;
    ::json::ObjectWriter o(out);
    ::json::write_entry_string(o, "browser", browser);
    ::json::write_entry_string(o, "browserId", browserId);
    ::json::write_entry_string(o, "profileDir", profileDir);
    ::json::write_entry_string(o, "displayName", displayName);
    if (emailHint) ::json::write_entry_string(o, "emailHint", *emailHint);
    // Closes the object in out, so it has to run before out is returned.
    o.end();
    return out;
}

std::vector<BrowserProfile> BrowserProfileDetector::discover(const std::filesystem::path& configHome) {
    std::vector<BrowserProfile> profiles;
    for (const BrowserSpec& spec : specs) {
        if (!spec.relativePath) continue;
        std::optional<std::string> data = fsutil::read_regular_file(configHome / std::string(*spec.relativePath));
        if (!data) continue;
        std::vector<BrowserProfile> found = parseLocalState(spec.id, spec.name, *data);
        // Each browser's profiles arrive already sorted and are appended as a block, so names are
        // not merged across browsers.
        profiles.insert(profiles.end(), found.begin(), found.end());
    }
    return profiles;
}

std::vector<BrowserProfile> BrowserProfileDetector::parseLocalState(std::string_view browserID,
                                                                    std::string_view browserName,
                                                                    std::string_view data) {
    std::vector<BrowserProfile> profiles;
    // With exceptions turned off, broken text gives a discarded value. That is no object, so it
    // leaves by the same check as valid JSON of the wrong shape.
    const nlohmann::json state = nlohmann::json::parse(data, nullptr, false);
    if (!state.is_object()) return profiles;
    auto profile = state.find("profile");
    if (profile == state.end() || !profile->is_object()) return profiles;
    auto cache = profile->find("info_cache");
    if (cache == profile->end() || !cache->is_object()) return profiles;
    for (auto entry = cache->begin(); entry != cache->end(); ++entry) {
        if (!entry->is_object()) continue;
        std::string name;
        if (auto n = entry->find("name"); n != entry->end() && n->is_string()) name = trimmed(n->get<std::string>());
        // A missing, non-text or blank name falls back to the folder: an entry "Profile 2" whose
        // name is two spaces is shown as "Profile 2".
        if (name.empty()) name = entry.key();
        std::optional<std::string> email;
        if (auto u = entry->find("user_name"); u != entry->end() && u->is_string()) {
            std::string text = trimmed(u->get<std::string>());
            // A user name without "@" can't be an address, so the hint stays unset.
            if (text.find('@') != std::string::npos) email = std::move(text);
        }
        profiles.push_back({std::string(browserName), std::string(browserID), entry.key(), std::move(name),
                            std::move(email)});
    }
    // The POSIX locale (LANG=C) collates by code point, capitals first: no user's order, so the root
    // order stands in for it.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getRoot();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    // Without a collator the profiles keep the order of the JSON object, which nlohmann sorts by
    // key.
    if (U_SUCCESS(status) && collator) {
        // Secondary strength ignores case but not accents: "work" and "Work" are equal, "resume"
        // and "résumé" are not. The stable sort then leaves equal names in the order of their
        // folder keys.
        collator->setStrength(icu::Collator::SECONDARY);
        std::stable_sort(profiles.begin(), profiles.end(), [&](const BrowserProfile& a, const BrowserProfile& b) {
            // Each comparison gets a fresh status, because ICU functions do nothing when they are
            // handed one that already holds an error.
            UErrorCode s = U_ZERO_ERROR;
            return collator->compareUTF8(a.displayName, b.displayName, s) == UCOL_LESS;
        });
    }
    return profiles;
}

}  // namespace vellumar::kit
