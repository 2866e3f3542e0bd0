/*
 * Stores small JSON records of a sequence number and a time, one file per name, and reads them
 * back. Writing checks the name before any path is built from it, then replaces the file in one
 * step. Reading turns every failure into "no hint", so a damaged poll token counts as absent and
 * poll() starts again from 1.
 */
#include "VellumarKit/Push/PushHints.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "Platform/Files/Iso8601.hpp"
#include "Platform/Files/SharedFile.hpp"

namespace vellumar::kit {

namespace files = platform::files;
using nlohmann::json;

std::string PushHint::encode() const {
    // Keys in sorted order, no whitespace.
    return "{\"at\":\"" + files::formatIso8601(at) + "\",\"seq\":" + std::to_string(seq) + "}";
}

std::optional<PushHint> PushHint::decode(std::string_view bytes) {
    // With exceptions off, bad JSON gives a discarded value, which isn't an object and so ends at
    // the next check.
    json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto seq = j.find("seq");
    auto at = j.find("at");
    // A negative or fractional seq, such as -1 or 1.5, is refused here instead of being converted
    // to another number.
    if (seq == j.end() || !seq->is_number_unsigned() || at == j.end() || !at->is_string()) return std::nullopt;
    auto date = files::parseIso8601Strict(at->get_ref<const std::string&>());
    if (!date) return std::nullopt;
    return PushHint{seq->get<std::uint64_t>(), *date};
}

PushHints::PushHints(AppGroupLayout layout) : layout_(std::move(layout)) {}

void PushHints::write(std::string_view name, std::uint64_t seq, PushHint::Date at) const {
    // The name becomes a path: only the names the link may write reach the file system.
    if (name != "me" && name != pollName && !isValidOrgNamespace(name)) throw PushHintNameError(std::string(name));
    Path file = layout_.hint(name);
    files::createDirectories(file.parent_path());
    files::writeAtomically(file, PushHint{seq, at}.encode());
}

std::optional<PushHint> PushHints::read(std::string_view ns) const {
    try {
        auto bytes = files::readRegularFile(layout_.hint(ns), maxHintBytes);
        if (!bytes) return std::nullopt;
        return PushHint::decode(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<PushHint> PushHints::readPoll() const { return read(pollName); }

std::uint64_t PushHints::nextPoll(const std::optional<PushHint>& current) {
    if (!current || current->seq == std::numeric_limits<std::uint64_t>::max()) return 1;
    return current->seq + 1;
}

void PushHints::poll(PushHint::Date at) const { write(pollName, nextPoll(readPoll()), at); }

}  // namespace vellumar::kit
