#pragma once
// The failure of a SyncEngine operation: the engine's own one-line text, or one of the wrapper's texts.

#include <stdexcept>
#include <string>

namespace vellumar::kit {

class SyncEngineError : public std::runtime_error {
public:
    explicit SyncEngineError(std::string message) : std::runtime_error(message), message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    bool operator==(const SyncEngineError& other) const { return message_ == other.message_; }

    static constexpr const char* unknown = "unknown engine error";
    static constexpr const char* unreadablePrefix = "unreadable engine output: ";

private:
    std::string message_;
};

}  // namespace vellumar::kit
