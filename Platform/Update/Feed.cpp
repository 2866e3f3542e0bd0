/*
 * Turns the feed's XML into UpdateItem values and picks the one worth installing. Parsing is all
 * or nothing: one incomplete release or a syntax error throws, and the releases read so far are
 * dropped. The chosen release comes from a single pass over that list, with versions compared by
 * walking both strings in step, one dot-separated piece at a time. No state is kept between calls.
 */
#include "Platform/Update/Feed.hpp"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>
#include <charconv>

namespace platform::update {

std::vector<UpdateItem> parseFeed(std::string_view xml) {
    QXmlStreamReader reader(QByteArray(xml.data(), static_cast<qsizetype>(xml.size())));
    std::vector<UpdateItem> releases;
    std::optional<UpdateItem> release;
    bool archive = false;
    // A missing attribute reads as an empty string, so the checks at the closing tag catch absent
    // and blank fields alike.
    auto attribute = [&](const char* name) { return reader.attributes().value(name).toString().toStdString(); };
    while (!reader.atEnd()) {
        auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (reader.name() == QStringLiteral("release")) {
                release = UpdateItem{attribute("version"), attribute("displayVersion"), {}, 0, {}};
                archive = false;
            } else if (reader.name() == QStringLiteral("archive") && release) {
                release->archiveURL = attribute("url");
                release->signature = attribute("signature");
                const std::string length = attribute("length");
                // The whole text must be digits: "12kb" stops after two of its four characters and
                // is refused, as are an empty text and a number beyond 64 bits.
                auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), release->length);
                if (ec != std::errc() || end != length.data() + length.size()) {
                    throw UpdateError("the update feed has an archive length that is not a number: " + length);
                }
                archive = true;
            }
        } else if (token == QXmlStreamReader::EndElement && reader.name() == QStringLiteral("release") && release) {
            if (release->version.empty() || !archive || release->archiveURL.empty() || release->signature.empty()) {
                throw UpdateError("the update feed has a release without a version or an archive");
            }
            if (release->displayVersion.empty()) release->displayVersion = release->version;
            releases.push_back(std::move(*release));
            release.reset();
        }
    }
    if (reader.hasError()) {
        throw UpdateError("the update feed is not valid XML: " + reader.errorString().toStdString());
    }
    return releases;
}

namespace {

// Returns the piece that starts at `at` and moves `at` past the dot: "1.10" gives "1" and leaves
// 2, then gives "10" and leaves 5. Past the end the piece is empty.
std::string_view part(std::string_view version, std::size_t& at) {
    if (at >= version.size()) return {};
    std::size_t dot = version.find('.', at);
    if (dot == std::string_view::npos) dot = version.size();
    std::string_view piece = version.substr(at, dot - at);
    at = dot + 1;
    return piece;
}

// At most 18 digits, so std::stoll can't overflow on what passes.
bool numeric(std::string_view s) {
    return !s.empty() && s.size() < 19 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        std::string_view x = part(a, i), y = part(b, j);
        // A missing part becomes 0 only against a number: "2" equals "2.0", but sorts before
        // "2.beta", where the empty text is compared.
        if (x.empty() && numeric(y)) x = "0";
        if (y.empty() && numeric(x)) y = "0";
        if (numeric(x) && numeric(y)) {
            long long p = std::stoll(std::string(x)), q = std::stoll(std::string(y));
            if (p != q) return p < q ? -1 : 1;
        } else if (int c = x.compare(y); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    return 0;
}

std::optional<UpdateItem> newestRelease(const std::vector<UpdateItem>& releases, std::string_view current) {
    std::optional<UpdateItem> newest;
    for (const UpdateItem& release : releases) {
        // Both tests are strict, so the running version is not offered again and the earlier of
        // two equal releases wins. With current "200", a feed of 190, 210, 205 yields 210.
        if (compareVersions(release.version, current) > 0 &&
            (!newest || compareVersions(release.version, newest->version) > 0)) {
            newest = release;
        }
    }
    return newest;
}

}  // namespace platform::update
