#pragma once
// Hint files: how the application tells the extension that a namespace has newer changes on the server
// (fileprovider/hints/<ns>.json in the data folder), and the poll token that asks it to look at every
// namespace again (hints/_poll.json). One writer (the push link); files are replaced atomically, so a reader in another
// process sees a whole record or the one before it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "VellumarKit/Account/AppGroupLayout.hpp"

namespace vellumar::kit {

struct PushHint {
    using Date = std::chrono::system_clock::time_point;
    std::uint64_t seq = 0;
    Date at;  // kept in whole seconds on disk
    bool operator==(const PushHint&) const = default;

    // {"at":"YYYY-MM-DDTHH:MM:SSZ","seq":N}; decode takes exactly that date form and an unsigned seq.
    std::string encode() const;
    static std::optional<PushHint> decode(std::string_view bytes);
};

// write() was given a name that is neither "me", an organisation namespace nor "_poll".
class PushHintNameError : public std::invalid_argument {
public:
    explicit PushHintNameError(const std::string& name)
        : std::invalid_argument("\"" + name + "\" is not a namespace to write a hint for") {}
};

class PushHints {
public:
    using Path = std::filesystem::path;
    static constexpr const char* pollName = "_poll";

    explicit PushHints(AppGroupLayout layout);
    const AppGroupLayout& layout() const { return layout_; }

    // Replaces <name>.json with {seq, at}, whatever it held. Refuses other names than "me", an organisation
    // namespace and "_poll", writing nothing. Throws PushHintNameError or platform::files::FileError.
    void write(std::string_view name, std::uint64_t seq, PushHint::Date at) const;
    // A hint is some 50 bytes; a larger file is not one.
    static constexpr std::size_t maxHintBytes = 4096;

    // None when the file is missing, not a regular file, larger than maxHintBytes, unreadable or does not
    // decode. The read never waits (a FIFO in its place is no hint).
    std::optional<PushHint> read(std::string_view ns) const;
    std::optional<PushHint> readPoll() const;
    // Bumps the poll token: seq + 1, or 1 when there is none; a token already at the largest value also goes
    // to 1, since readers act on any change and a counter that stays put would stop their polling.
    void poll(PushHint::Date at) const;
    // The value poll() writes after `current`.
    static std::uint64_t nextPoll(const std::optional<PushHint>& current);

private:
    AppGroupLayout layout_;
};

}  // namespace vellumar::kit
